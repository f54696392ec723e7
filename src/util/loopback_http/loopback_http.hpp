#pragma once

// The shared HTTP handling of the loopback listeners (the sign-in redirect
// listeners and the video server): each connection carries one request and
// gets one short answer, then the connection is closed.

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace wrenfold::util::loopback_http {

// The parameters of a sign-in redirect.
struct Callback {
    std::optional<std::string> code;
    std::optional<std::string> state;

    bool operator==(const Callback&) const = default;
};

// True when the request line of `request` is a GET of `path` (any query).
bool is_get(std::string_view request, std::string_view path);

// `code` and `state` from the query of a request target. Values are
// percent-decoded unless that gives bytes that are not UTF-8; keys are not.
// The state is not checked here: callers compare it with states_match.
Callback parse_query(std::string_view target);

// The complete answer `respond` writes.
std::string response_text(std::string_view status, std::string_view content_type, std::string_view body);

// Writes one complete answer ("200 OK", "text/plain; charset=utf-8", body).
// A failed write ends silently; the caller closes the connection.
boost::asio::awaitable<void> respond(boost::asio::ip::tcp::socket& stream, std::string status,
                                     std::string content_type, std::string body);

// `text` with &, <, >, " and ' as character references, for values echoed
// into an HTML answer.
std::string escape_html(std::string_view text);

// The one-line HTML page that a browser sign-in ends on, holding `message`.
std::string sign_in_page(std::string_view message);

// The messages of those pages.
namespace page_text {
inline constexpr std::string_view signed_in = "Вход выполнен. Можно вернуться в лаунчер и закрыть эту вкладку.";
inline constexpr std::string_view mismatch = "Ответ не совпал с запросом лаунчера. Начните вход заново.";
inline constexpr std::string_view not_waiting =
    "Лаунчер не ждёт входа прямо сейчас. Начните вход из лаунчера заново.";
inline constexpr std::string_view cancelled = "Вход отменён — аккаунт не добавлен.";
inline constexpr std::string_view failed = "Не удалось завершить вход. Попробуйте ещё раз.";
}  // namespace page_text

// Equality whose time depends only on the lengths, for the state check.
bool states_match(std::string_view expected, std::string_view received);

}  // namespace wrenfold::util::loopback_http
