#pragma once

// OptiFine beside the launch: the jars it leaves in a mods folder.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::game::downloader::modloader::optifine_downloader {

// Deletes every "Optifine-*.jar" of `dir` other than `keep` (all of them
// without one). A missing or unreadable folder is left alone; each failed
// deletion is logged and the walk goes on. Never fails.
boost::asio::awaitable<void> remove_stale_optifine_jars(std::filesystem::path dir, std::optional<std::string> keep);

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
