/*
 * Answers three read-only commands about the backend's game servers. Each builds its GET through
 * catalogue_request, which sets the label and the retry policy. The list and the details then go
 * through signed_if_possible, which may wait for a token refresh, while the rules skip that step.
 * endpoint supplies the address for all three.
 */
#include "servers_catalog/servers_catalog.hpp"

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "platform/text.hpp"
#include "profile/wrenfold_profile.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::servers_catalog {
namespace {

using ipc::Arg;
using ipc::OptArg;
using util::http::ApiRequest;
using util::http::Credential;

template <class T>
using awaitable = boost::asio::awaitable<T>;

ApiRequest catalogue_request(std::string url, std::string_view label) {
    ApiRequest request("GET", std::move(url));
    request.context = std::string(label);
    // A GET changes nothing on the service, so it can be repeated after a failure.
    request.retry = util::http::RetryPolicy::remote_read();
    return request;
}

// The user's token when signed in. Over plain http to another host it is
// left out and the request goes anonymously, as it does signed out.
awaitable<ApiRequest> signed_if_possible(ApiRequest request) {
    const auto token = co_await profile::wrenfold_profile::access_token();
    // Signed out and a failed refresh look the same here: the request still goes out, without a
    // token.
    if (!token) co_return request;
    co_return std::move(request).credential_header("Authorization", "Bearer " + *token, Credential::Optional);
}

awaitable<ServerPage> servers_catalog(std::optional<std::uint32_t> page, std::optional<std::uint32_t> size) {
    // With neither argument given, the query is "?page=0&size=20".
    const std::string url = fmt::format("{}?page={}&size={}", endpoint("catalog"), page.value_or(0), size.value_or(20));
    ApiRequest request = co_await signed_if_possible(catalogue_request(url, "servers: catalogue"));
    co_return co_await std::move(request).json<ServerPage>();
}

awaitable<json::Value> server_details(std::string id) {
    // The id is percent-encoded before it joins the path, so that a character such as "?" stays
    // part of the id instead of starting a query.
    ApiRequest request =
        co_await signed_if_possible(catalogue_request(endpoint("catalog/" + text::percent_encode(id)), "servers: details"));
    co_return co_await std::move(request).json<json::Value>();
}

// Rules are public: never with a token.
awaitable<std::vector<json::Value>> server_rules(std::string id) {
    ApiRequest request = catalogue_request(endpoint("catalog/" + text::percent_encode(id) + "/rules"), "servers: rules");
    co_return co_await std::move(request).json<std::vector<json::Value>>();
}

}  // namespace

std::string endpoint(std::string_view path) {
    // The "/" is added here, so `path` comes without one in front: "catalog" gives the base
    // followed by "/catalog".
    return config::common_config::get_servers_base_url() + "/" + std::string(path);
}

void register_commands(ipc::CommandTable& t) {
    t.task("servers_catalog", &servers_catalog, OptArg<std::uint32_t>{"page"}, OptArg<std::uint32_t>{"size"});
    t.task("server_details", &server_details, Arg<std::string>{"id"});
    t.task("server_rules", &server_rules, Arg<std::string>{"id"});
}

}  // namespace wrenfold::servers_catalog
