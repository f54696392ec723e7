#include "coop/deep_link.hpp"

#include "coop/events.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "util/window/window.hpp"

namespace wrenfold::coop {

sync::Guarded<std::optional<std::string>> PENDING_DEEP_LINK;

namespace {

using text::is_space;

using text::hex_value;

// application/x-www-form-urlencoded decoding of one name or value.
std::string form_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

using text::ascii_lower;

struct UrlParts {
    std::string scheme;  // lower case
    std::string host;
    std::string_view path;
    std::optional<std::string_view> query;
};

// Just enough of URL syntax for links of a scheme with an authority.
std::optional<UrlParts> split_url(std::string_view url) {
    while (!url.empty() && is_space(url.front())) url.remove_prefix(1);
    while (!url.empty() && is_space(url.back())) url.remove_suffix(1);
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    UrlParts p;
    p.scheme = ascii_lower(url.substr(0, colon));
    for (char c : p.scheme)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))
            return std::nullopt;
    std::string_view rest = url.substr(colon + 1);
    if (auto hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    const auto authority_end = rest.find_first_of("/?");
    std::string_view authority = rest.substr(0, authority_end);
    rest = authority_end == std::string_view::npos ? std::string_view{} : rest.substr(authority_end);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    if (auto port = authority.rfind(':'); port != std::string_view::npos)
        authority = authority.substr(0, port);
    p.host = std::string(authority);
    const auto q = rest.find('?');
    p.path = rest.substr(0, q);
    if (q != std::string_view::npos) p.query = rest.substr(q + 1);
    return p;
}

std::optional<std::string> first_query_value(std::string_view query, std::string_view name) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        if (!pair.empty()) {
            const auto eq = pair.find('=');
            if (form_decode(pair.substr(0, eq)) == name)
                return eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace

std::optional<std::string> normalize_session_id(std::string_view candidate) {
    while (!candidate.empty() && is_space(candidate.front())) candidate.remove_prefix(1);
    while (!candidate.empty() && is_space(candidate.back())) candidate.remove_suffix(1);
    if (candidate.size() < 10 || candidate.size() > 64) return std::nullopt;
    std::string id = ascii_lower(candidate);
    for (char c : id)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    return id;
}

std::optional<std::string> parse_join_url(std::string_view url) {
    const auto parts = split_url(url);
    if (!parts || parts->scheme != "wrenfold" || parts->host != "join") return std::nullopt;
    std::string_view path = parts->path;
    if (path.starts_with('/')) path.remove_prefix(1);
    const std::string_view segment = path.substr(0, path.find('/'));
    if (!segment.empty()) return normalize_session_id(segment);
    if (!parts->query) return std::nullopt;
    const auto value = first_query_value(*parts->query, "session");
    if (!value) return std::nullopt;
    return normalize_session_id(*value);
}

void handle_deep_link(const std::string& session_id) {
    log::get("coop")->info("Received co-op join deep link");
    PENDING_DEEP_LINK.replace(session_id);
    if (util::window::IS_LAUNCHER_STARTED.load()) emit_event("coop:deep_link", session_id);
}

}  // namespace wrenfold::coop
