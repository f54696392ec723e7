#pragma once

// What killed operations of the launcher left in its own folders, removed at
// a start: the part files of game downloads (libraries, assets, versions,
// Java runtimes of the shared game folder and of each installation's launch
// folder) and of content downloads (each installation's mods, resource packs
// and shader packs), and the launcher's own temporary folders (an archive import's
// extraction). Only what is provably the launcher's goes: its own temporary
// names, in its own folders, made before this process started and held by no
// writer (each holds a flock while it works). Never a player's file.

#include <chrono>
#include <cstdint>
#include <filesystem>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::installation {

// Marks this run as going on; true when the run before did not end cleanly
// (it never said mark_clean_end), so it may have left part files.
bool begin_run();

// Blocking; never throws (what cannot be removed is logged and stays). The
// game folders are walked only when `walk_game_folders`; the temporary folder
// every time.
void remove_leftovers(std::chrono::system_clock::time_point started, bool walk_game_folders);

// Said by a run that ends cleanly: the next start need not walk the game
// folders for part files.
void mark_clean_end();

// begin_run, then remove_leftovers on the blocking pool, for the start-up
// task; the game folders only after a run that did not end cleanly.
boost::asio::awaitable<void> sweep_leftovers(std::chrono::system_clock::time_point started);

// The leftovers in the launcher's temporary folder `root`: the folders made
// before `started` that nobody holds. Gives how many went.
std::uint64_t remove_abandoned_temp_dirs(const std::filesystem::path& root,
                                         std::chrono::system_clock::time_point started);

}  // namespace wrenfold::installation
