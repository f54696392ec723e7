#include <gtest/gtest.h>

#include "coop/lan_port.hpp"

namespace wrenfold::coop {
namespace {

TEST(LanPort, ParsesTheFirstAnnouncedPortThatFitsSixteenBits) {
    const std::vector<std::pair<std::string, std::optional<std::uint16_t>>> cases{
        {"[Server thread/INFO]: Started serving on 25565", 25565},
        {"[Render thread/INFO]: [CHAT] Local game hosted on port 4444; Published LAN server on port 41234", 41234},
        {"Started serving on 123456", 12345},  // at most five digits
        {"Started serving on 70000", std::nullopt},
        {"Started serving on  25565", std::nullopt},
        {"Started serving on port", std::nullopt},
        {"Published LAN server on port 1 and Started serving on 2", 1},
        {"Started serving on x, Started serving on 7", 7},
        {"nothing", std::nullopt},
    };
    for (const auto& [line, port] : cases) EXPECT_EQ(parse_lan_port(line), port) << line;
}

}  // namespace
}  // namespace wrenfold::coop
