#include "platform/net/url.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "platform/net/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::net {
namespace {

struct UrlFree {
    void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using Handle = std::unique_ptr<CURLU, UrlFree>;


[[noreturn]] void invalid(std::string_view text, CURLUcode rc) {
    throw Error(Error::Phase::Send,
                fmt::format("invalid URL \"{}\": {}", redact_url(text), curl_url_strerror(rc)));
}

bool get_part(CURLU* h, CURLUPart part, std::string& out, unsigned flags = 0) {
    char* value = nullptr;
    if (curl_url_get(h, part, &value, flags) != CURLUE_OK) return false;
    out = value;
    curl_free(value);
    return true;
}

}  // namespace

Url Url::from_handle(void* handle, std::string_view shown, bool any_scheme) {
    auto* h = static_cast<CURLU*>(handle);
    Url u;
    if (!get_part(h, CURLUPART_URL, u.text_) || !get_part(h, CURLUPART_SCHEME, u.scheme_) ||
        !get_part(h, CURLUPART_HOST, u.host_) || u.host_.empty())
        invalid(shown, CURLUE_NO_HOST);
    u.scheme_ = text::ascii_lower(u.scheme_);
    u.host_ = text::ascii_lower(u.host_);
    if (!any_scheme && u.scheme_ != "http" && u.scheme_ != "https")
        throw Error(Error::Phase::Send, fmt::format("URL scheme is not allowed: {}", u.scheme_));
    std::string port, scratch;
    if (get_part(h, CURLUPART_PORT, port, CURLU_DEFAULT_PORT))
        u.port_ = static_cast<std::uint16_t>(std::stoul(port));
    get_part(h, CURLUPART_PATH, u.path_);
    u.has_user_info_ = get_part(h, CURLUPART_USER, scratch) || get_part(h, CURLUPART_PASSWORD, scratch);
    return u;
}

Url Url::parse(std::string_view text, bool any_scheme) {
    Handle h(curl_url());
    const std::string copy(text);
    const unsigned flags = any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0;
    if (copy.find('\0') != std::string::npos) invalid(text, CURLUE_MALFORMED_INPUT);
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, copy.c_str(), flags); rc != CURLUE_OK)
        invalid(text, rc);
    return from_handle(h.get(), text, any_scheme);
}

Url Url::resolve(std::string_view location) const {
    Handle h(curl_url());
    const std::string target(location);
    if (curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), 0) != CURLUE_OK ||
        target.find('\0') != std::string::npos)
        invalid(location, CURLUE_MALFORMED_INPUT);
    // With a URL already set, a relative location resolves against it.
    if (auto rc = curl_url_set(h.get(), CURLUPART_URL, target.c_str(), CURLU_NON_SUPPORT_SCHEME);
        rc != CURLUE_OK)
        invalid(location, rc);
    return from_handle(h.get(), location, false);
}

std::string Url::origin() const {
    return fmt::format("{}://{}:{}", scheme_, host_, port_);
}

std::string form_urlencode(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += ch;
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

std::string form_urlencode(const Pairs& pairs) {
    std::string out;
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        out += form_urlencode(name);
        out += '=';
        out += form_urlencode(value);
    }
    return out;
}

std::string append_query(std::string_view url, const Pairs& pairs) {
    if (pairs.empty()) return std::string(url);
    const auto hash = url.find('#');
    std::string head(url.substr(0, hash));
    const std::string_view fragment = hash == std::string_view::npos ? std::string_view{} : url.substr(hash);
    if (head.find('?') == std::string::npos)
        head += '?';
    else if (head.back() != '?' && head.back() != '&')
        head += '&';
    head += form_urlencode(pairs);
    head += fragment;
    return head;
}

namespace {

// A host name, an IPv4 address or a bracketed IPv6 address, with an optional port.
bool looks_like_host(std::string_view s) {
    if (s.empty()) return false;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_' && c != ':' && c != '[' && c != ']' &&
            c != '%')
            return false;
    }
    return true;
}

}  // namespace

std::string host_of(std::string_view url) {
    try {
        return Url::parse(url).host();
    } catch (const std::exception&) {
        return {};
    }
}

std::string redact_url(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string(url);
    const auto authority = scheme_end + 3;
    const std::string_view rest = url.substr(authority);
    // The usual form: user info ends at the last "@" before the path, query or fragment.
    const auto authority_end = rest.find_first_of("/?#");
    if (const auto at = rest.substr(0, authority_end).rfind('@'); at != std::string_view::npos)
        return std::string(url.substr(0, authority)) + std::string(rest.substr(at + 1));
    if (authority_end == std::string_view::npos) return std::string(url);
    // A password holding "/", "?" or "#" ends the authority early for a parser, but
    // the text still names a credential: "user:pa/ss@host". A later "@" is taken as
    // the end of user info when a ":" stands in the authority, no query pair comes
    // before it, no "/" right before it, and the text after it up to the next
    // delimiter looks like a host. A path or query that merely holds an "@"
    // ("/@scope/pkg", "?mail=a@b") is left alone; in doubt, more is cut, not less.
    const auto colon = rest.find(':');
    if (colon == std::string_view::npos || colon > authority_end) return std::string(url);
    std::optional<std::size_t> end_of_user_info;  // the last such "@": a password may hold "@" too
    for (auto at = rest.find('@', authority_end); at != std::string_view::npos; at = rest.find('@', at + 1)) {
        if (rest.substr(0, at).find_first_of("=&") != std::string_view::npos) break;
        const std::string_view after = rest.substr(at + 1);
        if (rest[at - 1] != '/' && looks_like_host(after.substr(0, after.find_first_of("/?#"))))
            end_of_user_info = at;
    }
    if (end_of_user_info)
        return std::string(url.substr(0, authority)) + std::string(rest.substr(*end_of_user_info + 1));
    return std::string(url);
}

}  // namespace wrenfold::net
