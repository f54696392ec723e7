#include "coop/lan_port.hpp"

#include <array>

#include "platform/log.hpp"

namespace wrenfold::coop {

std::optional<std::uint16_t> parse_lan_port(std::string_view line) {
    static constexpr std::array<std::string_view, 2> kMarkers{"Started serving on", "Published LAN server on port"};
    // The first match in the line, whichever marker it is.
    std::optional<std::uint16_t> first;
    std::size_t first_at = std::string_view::npos;
    for (const auto marker : kMarkers) {
        for (auto at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
            if (at >= first_at) break;
            auto rest = line.substr(at + marker.size());
            if (rest.empty() || rest.front() != ' ') continue;
            rest.remove_prefix(1);
            std::size_t digits = 0;
            while (digits < rest.size() && digits < 5 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
            if (digits == 0) continue;
            std::uint32_t value = 0;
            for (std::size_t i = 0; i < digits; ++i) value = value * 10 + static_cast<std::uint32_t>(rest[i] - '0');
            first_at = at;
            first = value <= 0xFFFF ? std::optional<std::uint16_t>(static_cast<std::uint16_t>(value)) : std::nullopt;
            break;
        }
    }
    return first;
}

boost::asio::awaitable<void> on_lan_port_detected(std::string installation_id, std::uint16_t port) {
    log::get("coop")->debug("LAN world of installation {} announced on port {}", installation_id, port);
    co_return;
}

}  // namespace wrenfold::coop
