#pragma once

// The user's public IP address and country, looked up once per process from
// a public IP-information service. A failed lookup is not kept: the next
// caller tries again.

#include <memory>
#include <string>
#include <string_view>
#include <tuple>

#include <boost/asio/awaitable.hpp>

#include "platform/json/codec.hpp"
#include "platform/runtime/async_once_cell.hpp"

namespace wrenfold::util::ip_info {

struct IpInfo {
    std::string ip;
    std::string country;  // two letters, as the service writes it

    static constexpr std::string_view json_name = "IpInfo";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&IpInfo::ip>("ip").required(),
            json::field<&IpInfo::country>("country").required(),
        };
    }
    bool operator==(const IpInfo&) const = default;
};

using IpInfoCell = runtime::AsyncOnceCell<std::shared_ptr<const IpInfo>>;

// Empty until the first successful lookup, then never changed.
inline IpInfoCell IP_INFO;

// The stored record, or one lookup ("IP info", GET <ip_info origin>/json).
// Throws the lookup's ApiError (after logging it) and leaves the cell empty.
// At most one lookup runs at a time; a caller that waited for one that
// failed makes its own.
boost::asio::awaitable<std::shared_ptr<const IpInfo>> ip_info();

// The same over another cell (tests).
boost::asio::awaitable<std::shared_ptr<const IpInfo>> ip_info(IpInfoCell& cell);

}  // namespace wrenfold::util::ip_info
