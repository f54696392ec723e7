#pragma once

// The main menu's animations, carried inside the program and served to the
// page's video player by a loopback http server.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "ipc/command.hpp"

namespace wrenfold::main {

// The loopback video server's port, bound at the first use and kept for the
// process; nothing when it could not start (never retried).
std::optional<std::uint16_t> video_server_port();

// "http://127.0.0.1:<port>" + path; fails with "video server failed to start".
std::string video_url(std::string_view path);

// The built-in animations, carried inside the program.
std::span<const unsigned char> main_animation();
std::span<const unsigned char> coop_animation();

void register_video_commands(ipc::CommandTable& table);

}  // namespace wrenfold::main
