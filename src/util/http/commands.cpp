#include "util/http/commands.hpp"

#include "platform/error.hpp"
#include "platform/net/client.hpp"
#include "platform/text.hpp"
#include "util/http/client.hpp"
#include "util/http/pastebin.hpp"

namespace wrenfold::util::http {

boost::asio::awaitable<std::uint16_t> check_proxy_connection(std::string url) {
    // The client of the settings as last saved; unsaved edits are not tried. A
    // proxy setting it could not use is the answer: going direct would test
    // something else.
    auto [client, proxy_problem] = get_checked_http_client();
    if (proxy_problem) throw Error(*proxy_problem, ErrorKind::Invalid);
    const auto timeout = configured_timeout();
    net::Request request;
    request.url = std::move(url);
    // The status is the answer: the body is never read.
    auto response = co_await open_within(client, std::move(request), timeout);
    if (!response)
        throw Error(fmt::format("Request timed out after {}", text::duration_text(timeout)), ErrorKind::Timeout);
    co_return response->status;
}

void register_commands(ipc::CommandTable& t) {
    t.task("check_proxy_connection", &check_proxy_connection, ipc::Arg<std::string>{"url"});
    t.task("upload_logs_to_pastebin", &upload_logs_to_pastebin, ipc::Arg<std::string>{"content"});
}

}  // namespace wrenfold::util::http
