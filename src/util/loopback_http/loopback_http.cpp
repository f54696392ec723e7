/*
 * Parses the request line and query of a small HTTP request and builds and writes the answer to
 * it. The parsing functions work on views of the caller's text and copy out only the values they
 * return. An answer is formatted whole by response_text and then sent by respond, which leaves
 * closing the socket to its caller. The page and comparison helpers are independent of the socket.
 */
#include "util/loopback_http/loopback_http.hpp"

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/text.hpp"

namespace wrenfold::util::loopback_http {

namespace asio = boost::asio;

namespace {

using text::is_space;

// The next word of `s` from `pos`, skipping white space before it.
std::string_view next_word(std::string_view s, std::size_t& pos) {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    const std::size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    // At the end of the text this is an empty view, which callers take as a missing word.
    return s.substr(start, pos - start);
}

using text::percent_decode;

}  // namespace

bool is_get(std::string_view request, std::string_view path) {
    std::size_t pos = 0;
    if (next_word(request, pos) != "GET") return false;
    const std::string_view target = next_word(request, pos);
    if (target.empty()) return false;
    // For "GET /cb?code=1 HTTP/1.1" the target is "/cb?code=1" and "/cb" is compared; without a
    // '?' find gives npos and substr keeps the whole target.
    return target.substr(0, target.find('?')) == path;
}

Callback parse_query(std::string_view target) {
    Callback out;
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return out;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // Advanced before the piece is examined, so that each continue below still makes progress.
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        const std::size_t eq = piece.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = piece.substr(0, eq), raw = piece.substr(eq + 1);
        // A repeated key overwrites the earlier value: "code=a&code=b" gives "b". Other keys are
        // skipped.
        std::optional<std::string>* field = key == "code" ? &out.code : key == "state" ? &out.state : nullptr;
        if (!field) continue;
        std::string value = percent_decode(raw);
        *field = text::is_valid_utf8(value) ? std::move(value) : std::string(raw);
    }
    return out;
}

std::string response_text(std::string_view status, std::string_view content_type, std::string_view body) {
    // Content-Length counts bytes, as size() does, so Cyrillic text in UTF-8 comes out right.
    return fmt::format("HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                       status, content_type, body.size(), body);
}

asio::awaitable<void> respond(asio::ip::tcp::socket& stream, std::string status, std::string content_type,
                              std::string body) {
    const std::string answer = response_text(status, content_type, body);
    std::size_t written = 0;
    while (written < answer.size()) {
        // One call may take only part of the answer, hence the loop; as_tuple hands back the error
        // as a value instead of throwing it.
        auto [ec, n] =
            co_await stream.async_write_some(asio::buffer(answer.data() + written, answer.size() - written),
                                             asio::as_tuple(asio::use_awaitable));
        if (ec || n == 0) co_return;
        written += n;
    }
}

std::string escape_html(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string sign_in_page(std::string_view message) {
    // The message goes into the markup as it is, so text from outside must pass through
    // escape_html first.
    return fmt::format(
        "<!doctype html><html lang=\"ru\"><head><meta charset=\"utf-8\"><title>Wrenfold</title></head>"
        "<body style=\"font-family:sans-serif;background:#1b1c1e;color:#fff;display:flex;align-items:center;"
        "justify-content:center;height:100vh;margin:0\"><p>{}</p></body></html>",
        message);
}

bool states_match(std::string_view expected, std::string_view received) {
    if (expected.size() != received.size()) return false;
    // Collects the differing bits of all bytes, so it stays 0 only if every pair is equal; the
    // loop runs to the end wherever the first difference lies.
    unsigned char diff = 0;
    for (std::size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i]) ^ static_cast<unsigned char>(received[i]);
    // Keeps the compiler from turning the loop into an early-exit comparison.
    volatile unsigned char result = diff;
    return result == 0;
}

}  // namespace wrenfold::util::loopback_http
