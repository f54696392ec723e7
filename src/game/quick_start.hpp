#pragma once

// The quick start: a game version launched straight from a record the page
// composes, in the shared game directory, with the loader and OptiFine builds
// chosen here. Nothing is stored in the installation registry.

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"

namespace wrenfold::game {

// The command: marks the record's id Downloading, starts the task and keeps
// its handle in JOIN_HANDLES; returns at once.
boost::asio::awaitable<void> start_fast_minecraft(installation::model::Installation record,
                                                  std::optional<bool> with_optifine);
boost::asio::awaitable<void> start_fast_minecraft_task(installation::model::Installation record,
                                                       std::optional<bool> with_optifine);

// The newest installed version folder "<game version>-<loader word>-<build>"
// (with its JSON file) in `versions_dir`; its build, or none.
std::optional<std::string> installed_loader_version_in(const std::filesystem::path& versions_dir,
                                                       installation::model::LoaderType loader,
                                                       std::string_view game_version);
// The same in the shared game directory's "versions".
std::optional<std::string> installed_loader_version(installation::model::LoaderType loader,
                                                    std::string_view game_version);

}  // namespace wrenfold::game
