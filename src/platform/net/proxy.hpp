#pragma once

// The proxy settings every HTTP client and WebSocket shares: the proxy, its
// sign-in and the hosts reached without it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/net/url.hpp"

namespace wrenfold::net {

// Hosts that are reached directly, in the form of the NO_PROXY variable: names
// separated by commas; a name also covers its subdomains; "*" covers all.
class NoProxy {
  public:
    NoProxy() = default;
    static NoProxy parse(std::string_view list);

    // `host` as Url::host() gives it (IPv6 in brackets or not).
    bool matches(std::string_view host) const;
    bool empty() const { return !all_ && entries_.empty(); }

  private:
    bool all_ = false;
    std::vector<std::string> entries_;
};

// A forward proxy: its URL (without credentials), optional basic
// authentication and the hosts it is bypassed for.
class Proxy {
  public:
    // Schemes http, https, socks4, socks4a, socks5 and socks5h; a URL without
    // a scheme is taken as http. Credentials in the URL become its basic
    // authentication. Throws net::Error when the URL names no usable proxy.
    static Proxy parse(std::string_view url);

    Proxy basic_auth(std::string login, std::string password) &&;
    Proxy bypass(NoProxy hosts) &&;

    const std::string& url() const { return url_; }
    const std::string& host() const { return host_; }
    bool has_credentials() const { return credentials_.has_value(); }
    const std::string& login() const { return credentials_->first; }
    const std::string& password() const { return credentials_->second; }
    const NoProxy& bypassed() const { return bypass_; }

  private:
    std::string url_, host_;
    std::optional<std::pair<std::string, std::string>> credentials_;
    NoProxy bypass_;
};

// The proxies the environment names, for a client configured with none.
struct EnvironmentProxies {
    std::optional<Proxy> http, https, all;
    NoProxy no_proxy;

    // http_proxy, https_proxy, all_proxy and no_proxy, each in lower case
    // first, then in upper case. A value that names no usable proxy is
    // skipped with a warning.
    static EnvironmentProxies read();

    const Proxy* for_url(const Url& url) const;
};

}  // namespace wrenfold::net
