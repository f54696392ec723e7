#pragma once

// The few URL operations the client needs, on libcurl's URL parser.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wrenfold::net {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// An absolute URL taken apart. Only http and https are accepted unless
// `any_scheme` is set; throws net::Error (Phase::Send) otherwise.
class Url {
  public:
    static Url parse(std::string_view text, bool any_scheme = false);

    // The target of a Location header, resolved against this URL.
    Url resolve(std::string_view location) const;

    const std::string& text() const { return text_; }
    const std::string& scheme() const { return scheme_; }  // lower case
    const std::string& host() const { return host_; }      // lower case, IPv6 in brackets
    std::uint16_t port() const { return port_; }           // the scheme's default when none is given
    bool has_user_info() const { return has_user_info_; }
    const std::string& path() const { return path_; }

    // scheme://host:port, the unit of trust for credentials on a redirect.
    std::string origin() const;

  private:
    static Url from_handle(void* handle, std::string_view shown, bool any_scheme);

    std::string text_, scheme_, host_, path_;
    std::uint16_t port_ = 0;
    bool has_user_info_ = false;
};

// application/x-www-form-urlencoded: ASCII letters, digits and "*-._" as
// they are, space as "+", every other byte as %XX.
std::string form_urlencode(std::string_view s);
std::string form_urlencode(const Pairs& pairs);

// `url` with `pairs` appended to its query (after any query it already has,
// before any fragment).
std::string append_query(std::string_view url, const Pairs& pairs);

// `url` without user name and password, for log lines.
std::string redact_url(std::string_view url);

// The host of `url` (lower case), for a failure that names the server it is
// about; empty when `url` does not parse.
std::string host_of(std::string_view url);

}  // namespace wrenfold::net
