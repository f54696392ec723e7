#pragma once

// The parts of building the game command that stand on their own: the
// backend account's session, the class path and the "options.txt" line.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/minecraft_version_manifest.hpp"
#include "skins/game_session.hpp"

namespace wrenfold::game::bootstrap::builder {

// The game session of a launcher-backend account for one launch.
using AccountSession = skins::GameSession;

// The name a library is known by on the class path: its coordinate without
// the version (the last part when it holds a digit, else the second-to-last
// when that does), so that of two versions of one library only one is used.
std::string library_key(std::string_view name);

// The class path entries of the libraries that apply here, one per key, the
// last manifest entry first; names of fewer than three parts are left off
// with a warning.
std::vector<std::string> library_classpath(const model::minecraft_version_manifest::MinecraftVersionManifest& manifest,
                                           const std::string& library_directory);

// "options.txt" with every "fullscreen:" line set to `fullscreen`, lines
// joined by "\n" without a final break.
std::string rewrite_fullscreen(std::string_view options, bool fullscreen);

// Whether a game version id counts as newer than 1.5.2 (a weekly snapshot
// does not; an id that does not parse does).
bool newer_than_1_5_2(std::string_view version);

}  // namespace wrenfold::game::bootstrap::builder
