#pragma once

// What the loader installers share: Maven coordinates as repository paths,
// the runtime an installer runs on and the file the installers insist on.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "model/maven_path.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader::util {

using model::maven::MavenPath;

// model::maven::maven_path, failing for a coordinate it cannot place.
// Throws ClientDownloaderError (UnknownError "Invalid Maven coordinate: {}")
// for fewer than three pieces. Never touches the disk.
MavenPath maven_coord_to_path(std::string_view coordinate);

// launch_dir/libraries/net/neoforged/neoforge/<version>/neoforge-<version>-installer.jar
std::filesystem::path installer_path(const std::filesystem::path& launch_dir, std::string_view neoforge_version);

// The runtime a loader's installer runs on for a game version: the
// "javaVersion" component of versions/<id>/<id>.json under `launch_dir`, or
// "java-runtime-gamma" (with a warning) when that file does not read or its
// component is not one plain name of letters, digits, ".", "_" and "-"; the
// component becomes a folder name. Never fails.
boost::asio::awaitable<std::string> required_java_component(std::filesystem::path launch_dir,
                                                            std::string game_version);

// The "launcher_profiles.json" that the loaders' installers insist on
// finding in the launch directory, byte for byte.
extern const std::string_view kLauncherProfiles;

// Creates launch_dir/launcher_profiles.json with kLauncherProfiles when
// nothing is there yet; anything already there, file or not, is left alone.
// Blocking. Throws ClientDownloaderError (IO) when it cannot be created or written.
void write_launcher_profiles(const std::filesystem::path& launch_dir);

}  // namespace wrenfold::game::downloader::modloader::forge_downloader::util
