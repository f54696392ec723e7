/*
 * Forms the URLs, requests and sign-in errors that the social commands share. URLs grow as text
 * from endpoint(), which encodes nothing itself: ids pass through segment() and query values are
 * encoded in with_query. read_request and write_request set the label and retry policy but no
 * token; the caller adds that afterwards.
 */
#include "social/api.hpp"

#include "config/common_config.hpp"
#include "platform/error.hpp"
#include "platform/text.hpp"
#include "profile/wrenfold_profile.hpp"

namespace wrenfold::social {

using util::http::ApiRequest;
using util::http::Credential;
using util::http::RetryPolicy;

std::string endpoint(std::string_view path) {
    return config::common_config::get_social_base_url() + "/" + std::string(path);
}

std::string with_query(std::string_view path, const QueryPairs& pairs) {
    std::string url = endpoint(path);
    char separator = '?';
    for (const auto& [key, value] : pairs) {
        // An absent value is skipped, but a present empty one is sent as "key=". The separator
        // turns to "&" only after a pair was written, so an absent cursor before a limit of 20
        // gives "?limit=20".
        if (!value) continue;
        url += separator;
        url += key;
        url += '=';
        url += text::percent_encode(*value);
        separator = '&';
    }
    return url;
}

std::string segment(std::string_view value) {
    return text::percent_encode(value);
}

std::string report_endpoint(ReportTarget target, std::string_view id) {
    std::string_view kind;
    switch (target) {
        case ReportTarget::Post:
            kind = "posts/";
            break;
        case ReportTarget::Comment:
            kind = "comments/";
            break;
        case ReportTarget::Profile:
            kind = "profiles/";
            break;
    }
    // A post with the id "a/b" gives "posts/a%2Fb/report".
    return endpoint(std::string(kind) + segment(id) + "/report");
}

boost::asio::awaitable<std::string> required_token() {
    if (auto token = co_await profile::wrenfold_profile::access_token()) co_return std::move(*token);
    // Asked only once the token is missing, to tell an account without a usable token from no
    // account at all.
    if (profile::wrenfold_profile::is_signed_in()) throw Error("social.error.accountUnavailable");
    throw Error("social.error.signInRequired");
}

ApiRequest read_request(std::string url, std::string_view label) {
    ApiRequest request("GET", std::move(url));
    request.context = std::string(label);
    request.retry = RetryPolicy::remote_read();
    return request;
}

ApiRequest write_request(std::string method, std::string url, std::string_view label) {
    ApiRequest request(std::move(method), std::move(url));
    request.context = std::string(label);
    request.retry = RetryPolicy::single();
    return request;
}

ApiRequest with_optional_token(ApiRequest request, const std::optional<std::string>& token) {
    // Without a token the request goes out anonymously, which is no error in this mode.
    if (!token) return request;
    return std::move(request).credential_header("Authorization", "Bearer " + *token, Credential::Optional);
}

json::Value empty_object() {
    return json::Value::object();
}

}  // namespace wrenfold::social
