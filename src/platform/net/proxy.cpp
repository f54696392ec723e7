/*
 * Turns proxy settings, given as text or found in the environment, into Proxy and NoProxy values
 * and picks the proxy for a URL. EnvironmentProxies::read looks up the variables and hands their
 * values to Proxy::parse and NoProxy::parse; for_url then asks the exclusion list first and the
 * proxies second. Host names are trimmed and lowered both when stored and when matched, so
 * comparisons are plain string equality. Unusable proxy text surfaces as net::Error, which read
 * catches for each variable, so one bad value does not lose the others.
 */
#include "platform/net/proxy.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include <fmt/format.h>

#include "platform/net/error.hpp"
#include "platform/log.hpp"

namespace wrenfold::net {
namespace {

std::string lower_trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Applied to list entries and to the host asked about, so "[::1]" and "::1" compare equal.
std::string_view unbracketed(std::string_view host) {
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
    return host;
}

std::string url_decoded(const std::string& s) {
    int length = 0;
    // The length comes back separately, so a decoded %00 stays inside the string instead of ending
    // it.
    char* decoded = curl_easy_unescape(nullptr, s.c_str(), static_cast<int>(s.size()), &length);
    if (!decoded) return s;
    std::string out(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
    return out;
}

[[noreturn]] void unusable(std::string_view why) {
    throw Error(Error::Phase::Send, std::string(why));
}

}  // namespace

NoProxy NoProxy::parse(std::string_view list) {
    NoProxy out;
    while (!list.empty()) {
        const auto comma = list.find(',');
        std::string entry = lower_trimmed(list.substr(0, comma));
        // After the last comma the view must become empty, or the loop would not end.
        list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
        if (entry == "*") out.all_ = true;
        std::string_view e = unbracketed(entry);
        while (!e.empty() && e.front() == '.') e.remove_prefix(1);
        // Blank entries, as in "a,,b", are dropped here; a stored empty entry would match a host
        // that ends in a dot. Leading dots are already gone, so ".example.com" and "example.com"
        // mean the same.
        if (!e.empty()) out.entries_.emplace_back(e);
    }
    return out;
}

bool NoProxy::matches(std::string_view host) const {
    if (all_) return true;
    const std::string h = lower_trimmed(unbracketed(host));
    for (const auto& e : entries_) {
        if (h == e) return true;
        // The character before the suffix must be a dot. With entry "example.com" (11),
        // "api.example.com" (15) has one at index 3 and matches, while "badexample.com" (14) has
        // "d" at index 2 and does not. The size test keeps the index from wrapping below zero.
        if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.') return true;
    }
    return false;
}

Proxy Proxy::parse(std::string_view text) {
    std::string with_scheme(text);
    if (with_scheme.find("://") == std::string::npos) with_scheme = "http://" + with_scheme;
    std::string scheme = with_scheme.substr(0, with_scheme.find("://"));
    for (char& c : scheme)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    static constexpr std::array<std::string_view, 6> allowed{"http",    "https",  "socks4",
                                                             "socks4a", "socks5", "socks5h"};
    // The scheme is checked here because CURLU_NON_SUPPORT_SCHEME below makes libcurl accept
    // schemes it does not know.
    if (std::find(allowed.begin(), allowed.end(), scheme) == allowed.end())
        unusable(fmt::format("unsupported proxy scheme \"{}\"", scheme));

    CURLU* h = curl_url();
    // The handle is a raw pointer, so this has to run before unusable() throws.
    const auto cleanup = [&] { curl_url_cleanup(h); };
    // c_str() would end at an embedded NUL and libcurl would see only the text before it.
    if (with_scheme.find('\0') != std::string::npos ||
        curl_url_set(h, CURLUPART_URL, with_scheme.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        cleanup();
        unusable("the proxy address is not a valid URL");
    }
    const auto part = [&](CURLUPart p) -> std::optional<std::string> {
        char* v = nullptr;
        if (curl_url_get(h, p, &v, 0) != CURLUE_OK) return std::nullopt;
        std::string s(v);
        curl_free(v);
        return s;
    };
    const auto host = part(CURLUPART_HOST);
    const auto port = part(CURLUPART_PORT);
    const auto path = part(CURLUPART_PATH);
    const auto user = part(CURLUPART_USER);
    const auto password = part(CURLUPART_PASSWORD);
    const bool extra = part(CURLUPART_QUERY).has_value() || part(CURLUPART_FRAGMENT).has_value();
    cleanup();
    if (!host || host->empty()) unusable("the proxy address has no host");
    // A lone "/" passes, since libcurl reports that path for a URL written without one.
    if (extra || (path && !path->empty() && *path != "/")) unusable("the proxy address has a path or query");

    Proxy p;
    p.host_ = lower_trimmed(*host);
    p.url_ = fmt::format("{}://{}{}{}", scheme, p.host_, port ? ":" : "", port.value_or(""));
    // libcurl returns these parts still percent-encoded. A password without a user name is
    // dropped.
    if (user && !user->empty())
        p.credentials_.emplace(url_decoded(*user), url_decoded(password.value_or("")));
    return p;
}

// Replaces credentials that came from the URL. Callable only on an rvalue, whose contents move
// into the result.
Proxy Proxy::basic_auth(std::string login, std::string password) && {
    credentials_.emplace(std::move(login), std::move(password));
    return std::move(*this);
}

Proxy Proxy::bypass(NoProxy hosts) && {
    bypass_ = std::move(hosts);
    return std::move(*this);
}

EnvironmentProxies EnvironmentProxies::read() {
    const auto variable = [](std::string_view name) -> std::optional<std::pair<std::string, std::string>> {
        std::string lower(name), upper(name);
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        // A variable set to nothing counts as unset, so the upper-case name is still tried. The
        // name found is returned too, for the warning.
        for (const auto& n : {lower, upper})
            if (const char* v = std::getenv(n.c_str()); v && *v) return std::pair{n, std::string(v)};
        return std::nullopt;
    };
    const auto proxy = [&](std::string_view name) -> std::optional<Proxy> {
        const auto v = variable(name);
        if (!v) return std::nullopt;
        try {
            return Proxy::parse(v->second);
        } catch (const Error& e) {
            log::get("http")->warn("ignoring the proxy in {}: {}", v->first, e.what());
            return std::nullopt;
        }
    };
    EnvironmentProxies env;
    env.http = proxy("http_proxy");
    env.https = proxy("https_proxy");
    env.all = proxy("all_proxy");
    if (const auto v = variable("no_proxy")) env.no_proxy = NoProxy::parse(v->second);
    return env;
}

// Null means no proxy applies. Otherwise the pointer refers into this object and must not outlive
// it. The scheme's own proxy wins over the general one, which also steps in when the specific
// value was skipped as unusable.
const Proxy* EnvironmentProxies::for_url(const Url& url) const {
    if (no_proxy.matches(url.host())) return nullptr;
    const std::optional<Proxy>& specific = url.scheme() == "https" ? https : http;
    if (specific) return &*specific;
    return all ? &*all : nullptr;
}

}  // namespace wrenfold::net
