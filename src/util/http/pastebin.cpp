/*
 * Uploads log text to a paste service and gives back the address of the paste. Control runs from
 * upload_logs_to_pastebin, which refuses blank text, to upload_to_pastebin, which copies the
 * settings, picks a service, passes the text through clean_log_text and hands the result to the
 * uploader for the service's shape. The uploaders send through send_once and read the address from
 * the answer, calling require_success so that an HTTP status is reported in preference to an
 * unreadable body. Redaction comes before sending, so the uploaders receive only the cleaned text.
 */
#include "util/http/pastebin.hpp"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <iconv.h>
#include <unistd.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "config/origins.hpp"
#include "ipc/command.hpp"
#include "platform/excerpt.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "platform/utf16.hpp"
#include "util/http/api_error.hpp"
#include "util/http/client.hpp"

namespace wrenfold::util::http {

using wrenfold::net::awaitable;

namespace {

using config::common_config::COMMON_CONFIG;
using config::common_config::kDefaultPastebinService;
using wrenfold::net::Request;
using wrenfold::net::Response;

// How a service takes the text and answers: LogForm posts a form field and reads a JSON url,
// Document posts the raw text and reads a JSON key, PlainText posts the raw text and reads the
// address from the body itself.
enum class Shape { LogForm, Document, PlainText };

struct PasteService {
    std::string_view id;
    std::string_view origin;  // entry of the origin table
    Shape shape;
};

// Order matters: service_for falls back to the first row for an id that matches none, so an
// unknown id is uploaded in the LogForm shape.
constexpr PasteService kServices[] = {
    {kDefaultPastebinService, "paste_mclogs", Shape::LogForm},
    {"hastebin", "paste_hastebin", Shape::Document},
    {"paste.rs", "paste_pasters", Shape::PlainText},
};

const PasteService& service_for(std::string_view id) {
    for (const auto& s : kServices)
        if (s.id == id) return s;
    return kServices[0];
}

// ---- white space -----------------------------------------------------------

// The length of the Unicode white-space character at the start of `s`, or 0.
std::size_t space_at(std::string_view s) {
    if (s.empty()) return 0;
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    // U+0085 and U+00A0 in their two-byte UTF-8 form.
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
    // The tests below read b(2), so a shorter view has to leave here.
    if (s.size() < 3) return 0;
    if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
    // U+2000..200A, U+2028, U+2029, U+202F
    if (c == 0xE2 && b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
        return 3;
    if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
    if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white-space character that ends `s`, or 0.
std::size_t space_before(std::string_view s) {
    // Tries the last one, two and three bytes and accepts only a character that fills the whole
    // suffix. For a text ending in C2 A0, A0 alone gives 0, then C2 A0 gives 2. For "a x" the
    // suffix " x" gives 1, not 2, so the inner blank is not taken for a trailing one.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

// Returns a view into the argument, so the caller must keep the underlying string alive while it
// uses the result.
std::string_view trim(std::string_view s) {
    while (std::size_t n = space_at(s)) s.remove_prefix(n);
    while (std::size_t n = space_before(s)) s.remove_suffix(n);
    return s;
}

// ---- cleaning ----------------------------------------------------------------

bool ends_token(char c) {
    switch (c) {
        case ' ':
        case '\t':
        case '\n':
        case '\r':
        case '\v':
        case '\f':
        case '"':
        case '\'':
        case ',':
        case ']':
        case ')':
        case '}':
        // The placeholder itself starts with this character, so a second pass over redacted text
        // finds an empty token and leaves it as it is.
        case '<':
        case '>':
            return true;
        default:
            return false;
    }
}

constexpr std::string_view kRedacted = "<redacted>";

// Replaces the token after each `marker` (and any further blanks, unless
// the marker ends in '='), up to a character `ends` says closes it.
void redact_after(std::string& text, std::string_view marker, bool (*ends)(char) = ends_token) {
    // With the marker "--accessToken " the text "--accessToken abc --xuid 1" becomes
    // "--accessToken <redacted> --xuid 1". The marker must not be empty, since its last character
    // is read to decide whether blanks are skipped.
    std::size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string::npos) {
        std::size_t start = pos + marker.size();
        while (marker.back() != '=' && start < text.size() && (text[start] == ' ' || text[start] == '\t')) ++start;
        std::size_t end = start;
        while (end < text.size() && !ends(text[end])) ++end;
        if (end > start) text.replace(start, end - start, kRedacted);
        // Resumes behind the placeholder, or at the end of the blanks when no token was found;
        // either way pos moves past the marker and the search cannot find the same one again.
        pos = start + (end > start ? kRedacted.size() : 0);
    }
}

bool ends_query_value(char c) {
    return c == '&' || c == '#' || ends_token(c);
}

// Also stops at ':', so "token:abc:def" loses only abc and keeps the profile id that follows it.
bool ends_session_token(char c) {
    return c == ':' || ends_token(c);
}

// Replaces the value of each `name=` that begins a query parameter or a
// form field: after '?', '&', a blank, a quote or the start of the text.
void redact_query_value(std::string& text, std::string_view name) {
    const std::string marker = fmt::format("{}=", name);
    std::size_t pos = 0;
    while ((pos = text.find(marker, pos)) != std::string::npos) {
        const std::size_t start = pos + marker.size();
        // The start of the text counts as a blank, so a form body that opens with the name is
        // matched. A longer name is not: in "my_access_token=abc" the character before is '_', and
        // the value stays.
        const char before = pos == 0 ? ' ' : text[pos - 1];
        if (before != '?' && before != '&' && before != ' ' && before != '\t' && before != '\n' && before != '"' &&
            before != '\'') {
            pos = start;
            continue;
        }
        // "?access_token=abc&x=1" becomes "?access_token=<redacted>&x=1": '&' and '#' close the
        // value here besides the usual token ends, so later parameters survive.
        std::size_t end = start;
        while (end < text.size() && !ends_query_value(text[end])) ++end;
        if (end > start) text.replace(start, end - start, kRedacted);
        pos = start + (end > start ? kRedacted.size() : 0);
    }
}

void redact_json_member(std::string& text, std::string_view key) {
    // The quotes are part of the search, so a key that merely contains the name, such as
    // "oldaccessToken", does not match.
    const std::string quoted_key = fmt::format("\"{}\"", key);
    std::size_t pos = 0;
    while ((pos = text.find(quoted_key, pos)) != std::string::npos) {
        std::size_t i = pos + quoted_key.size();
        // Set before the checks below, because their continue statements would otherwise find the
        // same key for ever.
        pos = i;
        while (i < text.size() && space_at(std::string_view(text).substr(i)) == 1) ++i;
        if (i >= text.size() || text[i] != ':') continue;
        ++i;
        while (i < text.size() && space_at(std::string_view(text).substr(i)) == 1) ++i;
        // Only string values are replaced; a number, null or nested object after the colon is left
        // alone.
        if (i >= text.size() || text[i] != '"') continue;
        // Start of the value behind its opening quote. The scan steps over a backslash together
        // with the character after it, so the escaped quote in a\"b does not end the value early.
        const std::size_t start = ++i;
        while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
        // A backslash as the very last character carries i one past the end, hence the clamp. A
        // string that is cut off before its closing quote is redacted to the end of the text.
        const std::size_t end = std::min(i, text.size());
        text.replace(start, end - start, kRedacted);
        pos = start + kRedacted.size();
    }
}

bool is_path_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-' || c == '/';
}

void shorten_home(std::string& text, std::string_view home) {
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    // An empty home would match at every position; a home of "/" also ends up here once its
    // slashes are removed.
    if (home.empty()) return;
    std::size_t pos = 0;
    while ((pos = text.find(home, pos)) != std::string::npos) {
        const std::size_t end = pos + home.size();
        // Only the whole path: not "/home/al" inside "/home/alice" or "/mnt/home/al".
        const bool starts = pos == 0 || !is_path_char(text[pos - 1]);
        // '/' is a path character but may follow the home directory, so it is accepted separately:
        // "/home/al/logs" becomes "~/logs".
        const bool ends = end == text.size() || text[end] == '/' || !is_path_char(text[end]);
        if (starts && ends) {
            text.replace(pos, home.size(), "~");
            pos += 1;
        } else {
            // A rejected match is skipped whole, and the search goes on behind it.
            pos = end;
        }
    }
}

// ---- decoding ----------------------------------------------------------------

constexpr char32_t kReplacement = 0xFFFD;

// Joins byte pairs into UTF-16 units: 41 00 is U+0041 in little-endian order, 00 41 in big-endian.
// An odd last byte cannot form a unit and becomes one replacement character.
std::string decode_utf16(std::string_view bytes, bool little_endian) {
    std::u16string units;
    units.reserve(bytes.size() / 2);
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]), b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(little_endian ? (b << 8 | a) : (a << 8 | b)));
    }
    std::string out;
    text::append_utf16(out, units);
    if (bytes.size() % 2 != 0) text::append_utf8(out, kReplacement);
    return out;
}

// Through iconv; nothing when it does not know the charset.
std::optional<std::string> decode_with_iconv(std::string_view bytes, const std::string& charset) {
    iconv_t cd = iconv_open("UTF-8", charset.c_str());
    // iconv_open reports an unknown charset with the value -1, not a null pointer; the caller then
    // falls back to UTF-8.
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    std::vector<char> buffer(4096);
    char* in = const_cast<char*>(bytes.data());
    std::size_t in_left = bytes.size();
    while (in_left > 0) {
        char* dst = buffer.data();
        std::size_t dst_left = buffer.size();
        // iconv advances in and in_left itself, so the next round carries on where this one
        // stopped. What it wrote is appended before the result is looked at, because a failing
        // call may already have converted part of the input.
        const std::size_t r = iconv(cd, &in, &in_left, &dst, &dst_left);
        out.append(buffer.data(), dst - buffer.data());
        if (r != static_cast<std::size_t>(-1)) continue;
        // The output buffer is merely full: it has been emptied into out, and no input is lost.
        if (errno == E2BIG) continue;
        // An undecodable or cut-off sequence: one replacement, one byte skipped.
        text::append_utf8(out, kReplacement);
        ++in;
        --in_left;
        // Puts the converter back into its initial shift state, so that the bytes after the bad
        // one are read afresh.
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    // Stateful charsets may hold output back until the end; the call with a null input flushes it
    // into the buffer.
    char* dst = buffer.data();
    std::size_t dst_left = buffer.size();
    iconv(cd, nullptr, nullptr, &dst, &dst_left);
    out.append(buffer.data(), dst - buffer.data());
    iconv_close(cd);
    return out;
}

// Finds the charset parameter of a Content-Type value: from text/plain; Charset="utf-16le" it
// returns utf-16le. The first piece, the media type, is never examined, and without a semicolon
// the result is nothing.
std::optional<std::string> charset_of(std::string_view content_type) {
    std::size_t semi = content_type.find(';');
    while (semi != std::string_view::npos) {
        content_type = content_type.substr(semi + 1);
        semi = content_type.find(';');
        const std::string_view param = trim(content_type.substr(0, semi));
        const std::size_t eq = param.find('=');
        if (eq == std::string_view::npos || !text::iequals(trim(param.substr(0, eq)), "charset")) continue;
        std::string_view value = trim(param.substr(eq + 1));
        // The size test keeps a lone quote, which is both front and back, from being stripped as a
        // pair.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return std::nullopt;
}

// ---- sending -----------------------------------------------------------------

awaitable<Response> send_once(const Client& client, Request request, std::chrono::nanoseconds timeout) {
    auto response = co_await send_within(client, std::move(request), timeout);
    // send_within reports a passed limit as an empty result; here it turns into an error, so the
    // uploaders can rely on having a response.
    if (!response) throw Error(fmt::format("Request timed out after {}", duration_text(timeout)), ErrorKind::Timeout);
    co_return std::move(*response);
}

// An error page (a 503 while the service is down) is the service's status,
// not an answer that does not read: the status goes to the page with it. A
// body that still gives the address is the answer, whatever the status.
void require_success(std::string_view id, const Response& response, std::string_view address = {}) {
    if (response.status >= 200 && response.status <= 299) return;
    throw Error(address.empty() ? fmt::format("{} answered with HTTP status {}", id, response.status)
                                : fmt::format("{} answered with HTTP status {}: {}", id, response.status,
                                              text::excerpt(address, 200)),
                ErrorKind::Http, static_cast<std::uint16_t>(response.status));
}

Request post(std::string url, std::string body, std::optional<std::string> content_type) {
    Request r;
    r.method = "POST";
    r.url = std::move(url);
    // With no content type given, no such header is added here; upload_document relies on that.
    if (content_type) r.headers.push_back({"Content-Type", std::move(*content_type)});
    r.body = std::move(body);
    return r;
}

awaitable<std::string> upload_log_form(std::string_view id, const std::string& base, std::string text,
                                       const Client& client, std::chrono::nanoseconds timeout) {
    wrenfold::net::Pairs form;
    form.emplace_back("content", std::move(text));
    // The path is appended directly, so base has to end in '/'.
    Request request =
        post(base + "1/log", wrenfold::net::form_urlencode(form), "application/x-www-form-urlencoded");
    auto response = co_await send_once(client, std::move(request), timeout);
    // An id other than the default can get here through the fallback in service_for, or by having
    // no row of its own; messages then say "pastebin" instead of repeating it.
    const std::string_view name = id == kDefaultPastebinService ? id : std::string_view("pastebin");
    std::optional<std::string> url;
    try {
        url = json::from_text<LogPasteResponse>(response.body).url;
    } catch (const std::exception&) {
        // A body that does not parse is often an error page, so a status outside 200 to 299 is
        // reported first; the parse error goes on only when the status was a success.
        require_success(name, response);
        throw;
    }
    // Checked before the status, so an address in the answer counts even when the status is not a
    // success.
    if (url) co_return std::move(*url);
    require_success(name, response);
    throw Error(fmt::format("{} did not return a URL", name), ErrorKind::Unreadable);
}

awaitable<std::string> upload_document(const std::string& base, std::string text, const Client& client,
                                       std::chrono::nanoseconds timeout) {
    auto response =
        co_await send_once(client, post(base + "documents", std::move(text), std::nullopt), timeout);
    json::Value answer;
    try {
        answer = json::parse(response.body);
    } catch (const std::exception&) {
        require_success("hastebin", response);
        throw;
    }
    // A JSON answer that is not an object has no members to search, so it is treated like one
    // without a key.
    const json::Value* key = answer.is_object() ? answer.find("key") : nullptr;
    // The service returns only a key; the address is built from the same base the text was posted
    // to.
    if (key && key->is_string()) co_return base + key->as_string();
    require_success("hastebin", response);
    throw Error("hastebin did not return a key", ErrorKind::Unreadable);
}

awaitable<std::string> upload_plain_text(const PasteService& service, const std::string& base,
                                         std::string text, const Client& client,
                                         std::chrono::nanoseconds timeout) {
    auto response = co_await send_once(client, post(base, std::move(text), "text/plain"), timeout);
    const std::string body = decode_body_text(response.body, response.headers.get("Content-Type"));
    // A view into body, which therefore has to stay alive until the address is copied at the end.
    const std::string_view address = trim(body);
    // An error page is not a paste address.
    require_success(service.id, response, address);
    // Comes after the status check, so an empty 503 is reported as a status and only an empty
    // success as a missing address.
    if (address.empty()) throw Error(fmt::format("{} did not return a URL", service.id), ErrorKind::Unreadable);
    co_return std::string(address);
}

}  // namespace

// Works on a copy with a fixed list of patterns: launch options in both their blank and '=' forms,
// bearer tokens, JSON members, query values and session ids. The home path is shortened last. Text
// that matches none of these passes through unchanged.
std::string clean_log_text(std::string_view text, std::string_view home) {
    std::string out(text);
    // The game's own arguments, as a launch line or a crash report lists them.
    for (const std::string_view option : {"--accessToken", "--xuid", "--clientId"}) {
        redact_after(out, fmt::format("{} ", option));
        redact_after(out, fmt::format("{}=", option));
    }
    redact_after(out, "Bearer ");
    redact_json_member(out, "accessToken");
    for (const std::string_view name : {"access_token", "refresh_token"}) {
        redact_query_value(out, name);
    }
    // Older game versions log "(Session ID is token:<token>:<profile id>)".
    redact_after(out, "Session ID is token:", ends_session_token);
    shorten_home(out, home);
    return out;
}

std::string home_directory() {
    return config::folders::home_dir().string();
}

std::string decode_body_text(std::string_view body, std::optional<std::string_view> content_type) {
    // A byte order mark outranks the declared charset and is dropped from the result.
    if (body.starts_with("\xEF\xBB\xBF")) return text::lossy_utf8(body.substr(3));
    if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), true);
    if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), false);
    const auto charset = content_type ? charset_of(*content_type) : std::nullopt;
    if (charset && !text::iequals(*charset, "utf-8") && !text::iequals(*charset, "utf8")) {
        if (text::iequals(*charset, "utf-16le")) return decode_utf16(body, true);
        // Plain "utf-16" names no byte order, and a mark would have been caught above, so
        // big-endian is assumed.
        if (text::iequals(*charset, "utf-16be") || text::iequals(*charset, "utf-16"))
            return decode_utf16(body, false);
        // A charset that iconv does not know falls through to the UTF-8 reading below instead of
        // failing the upload.
        if (auto decoded = decode_with_iconv(body, *charset)) return std::move(*decoded);
    }
    return text::lossy_utf8(body);
}

awaitable<std::string> upload_to_pastebin(std::string text) {
    // A copy, so the configuration lock is released at the end of this statement and not held
    // across the co_awaits below; id and the optional address refer to this copy.
    config::common_config::NetworkSettings settings = COMMON_CONFIG->lock()->network_settings;
    const std::string& id = settings.pastebin_service;
    const PasteService& service = service_for(id);
    // A configured address replaces the built-in origin but not the shape, which still follows the
    // service id. The slash is added to the origin only; a configured address is used exactly as
    // given.
    const std::string base = settings.pastebin_api_url ? *settings.pastebin_api_url
                                                       : config::origins::require(service.origin) + "/";
    // Held here for the whole upload, because the uploaders take it by reference across their
    // suspensions.
    const Client client = get_http_client();
    const auto timeout = configured_timeout();

    std::string cleaned = clean_log_text(text, home_directory());
    std::string address;
    switch (service.shape) {
        case Shape::LogForm:
            address = co_await upload_log_form(id, base, std::move(cleaned), client, timeout);
            break;
        case Shape::Document:
            address = co_await upload_document(base, std::move(cleaned), client, timeout);
            break;
        case Shape::PlainText:
            address = co_await upload_plain_text(service, base, std::move(cleaned), client, timeout);
            break;
    }
    log::get("util::http::pastebin")->info("Uploaded logs to {} ({})", id, wrenfold::net::redact_url(base));
    co_return address;
}

awaitable<std::string> upload_logs_to_pastebin(std::string content) {
    // trim knows Unicode blanks, so text made only of no-break spaces is refused as well. The
    // trimmed view serves this test alone; the upload gets the content with its white space
    // intact.
    if (trim(content).empty()) throw Error("Нечего выгружать", ErrorClass{.reason = "err.logs.nothingToUpload"});
    co_return co_await upload_to_pastebin(std::move(content));
}

}  // namespace wrenfold::util::http
