#pragma once

// What killed operations of the launcher left in its own folders, removed at
// a start: the part files of game downloads (libraries, assets, versions,
// Java runtimes of the shared game folder and of each installation's launch
// folder) and of content downloads (each installation's mods, resource packs
// and shader packs), and the launcher's own temporary folders (an archive import's
// extraction). Only what is provably the launcher's goes: part files and
// folders of its temporary folder whose names carry the identity of a run
// that did not end cleanly, made before this process started and held by no
// writer (each holds a flock while it works). Never a player's file,
// whatever its name.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::installation {

// What the runs before this one that did not end cleanly left of
// themselves: the identities their part files carry, and their marks,
// forgotten once their leftovers are swept.
class EarlierRuns {
  public:
    EarlierRuns() = default;
    EarlierRuns(std::vector<std::string> identities, std::vector<std::filesystem::path> marks);

    const std::vector<std::string>& identities() const { return identities_; }
    // Removes the marks. Blocking; never throws.
    void forget() const;

  private:
    std::vector<std::string> identities_;
    std::vector<std::filesystem::path> marks_;
};

// Marks this run as going on: a record among the operations' records holding
// download::part_file_identity, taken away by mark_clean_end. Gives the runs
// that did not end cleanly. The record is written and synced on a thread of
// its own, so the start does not wait for the disk; the changes it guards
// (this run's part files and its own temporary folders) wait for it
// instead (wait_for_run_mark). Reads a folder; never throws (a run that
// cannot be marked goes on unmarked).
EarlierRuns begin_run();

// Blocks until this run's mark is durable, or could not be written; at once
// when begin_run was not called. Made before every change the mark guards.
void wait_for_run_mark();

// Blocking; never throws (what cannot be removed is logged and stays). The
// game folders and the temporary folder are walked only for what `earlier`
// runs made. Forgets `earlier` once walked.
void remove_leftovers(std::chrono::system_clock::time_point started, const EarlierRuns& earlier);

// Said by a run that ends cleanly, once its downloads took their part files
// away: its mark goes (once it is written).
void mark_clean_end();

// A seam for tests: while a watch lives, `writing` is called on the thread
// that writes the run's mark, right before it does, and `waiting` on each
// thread about to wait for the mark. One watch at a time.
class RunMarkWatch {
  public:
    RunMarkWatch(std::function<void()> writing, std::function<void()> waiting);
    ~RunMarkWatch();
    RunMarkWatch(const RunMarkWatch&) = delete;
    RunMarkWatch& operator=(const RunMarkWatch&) = delete;
};

// remove_leftovers on the blocking pool, for the start-up task.
boost::asio::awaitable<void> sweep_leftovers(std::chrono::system_clock::time_point started, EarlierRuns earlier);

// How the launcher's own folders in its temporary folder begin: the prefix,
// the run's download::part_file_identity, "-" and six letters or digits.
inline constexpr std::string_view kOwnTempPrefix = "import-";

// A fresh folder of this run's own in `dir` (an archive import's
// extraction). Throws SubjectError naming the cause.
std::filesystem::path create_own_temp_dir(const std::filesystem::path& dir);

// The leftovers in the launcher's temporary folder `root`: the folders that
// the runs of `identities` made, made before `started`, that nobody holds.
// Gives how many went.
std::uint64_t remove_abandoned_temp_dirs(const std::filesystem::path& root,
                                         std::chrono::system_clock::time_point started,
                                         std::span<const std::string> identities);

}  // namespace wrenfold::installation
