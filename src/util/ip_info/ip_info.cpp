/*
 * Fetches the IP record through a once-cell shared by its callers. A caller takes the stored
 * record if there is one, else runs the lookup or waits for the one in progress, and loops to try
 * again when the lookup that failed was not its own.
 */
#include "util/ip_info/ip_info.hpp"

#include <exception>

#include <boost/asio/this_coro.hpp>

#include "config/origins.hpp"
#include "platform/log.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::util::ip_info {

namespace {

boost::asio::awaitable<std::shared_ptr<const IpInfo>> look_up(bool& ran) {
    // Set before anything can throw or suspend, so that ip_info can tell its own failed lookup
    // from another caller's.
    ran = true;
    try {
        auto request = http::ApiRequest("GET", config::origins::require("ip_info") + "/json");
        request.context = "IP info";
        co_return std::make_shared<const IpInfo>(co_await std::move(request).json<IpInfo>());
    } catch (const std::exception& e) {
        log::get("util::ip_info")->warn("Failed to look up the IP country: {}", e.what());
        throw;
    }
}

}  // namespace

boost::asio::awaitable<std::shared_ptr<const IpInfo>> ip_info(IpInfoCell& cell) {
    if (const auto* stored = cell.get()) co_return *stored;
    for (;;) {
        bool ran = false;
        auto init = [&ran] { return look_up(ran); };
        std::exception_ptr error;
        try {
            co_return (co_await cell.get_or_init(init)).get();
        } catch (...) {
            // Carried out of the handler because a co_await, needed below, is not allowed inside a
            // catch block.
            error = std::current_exception();
        }
        // Our own lookup failed, or we were cancelled while waiting.
        const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
        // Without the cancellation test, a caller cancelled while waiting would go round and start
        // a lookup.
        if (ran || cancellation.cancelled() != boost::asio::cancellation_type::none)
            std::rethrow_exception(error);
        // Another caller's lookup failed while we waited: make our own.
    }
}

boost::asio::awaitable<std::shared_ptr<const IpInfo>> ip_info() {
    return ip_info(IP_INFO);
}

}  // namespace wrenfold::util::ip_info
