#pragma once

// Content files that arrived whole and checked: kept in a folder of the
// launcher's own, named by their digest, as each passes its check, so that
// the next try of the same files places them from there instead of fetching
// them again, whatever ended the try before (a failed file, a cancel, a kill,
// a power cut), while the installation it filled is still taken back. A file
// is kept as a hard link to what was placed (a copy where the folder is on
// another file system) and checked against its digest again before it is
// taken. A name stays until the operation that placed its file is durable
// and lets it go (let_go), or until the sweep: one kept for longer than
// kMaxAge goes, and the oldest of those that only this folder holds go
// while together they take more than kMaxBytes. The folder is swept at each
// start and at a keep or take at most once every kSweepEvery. Every call
// blocks and never throws: a file not kept or not taken is only fetched
// again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/resource_store/records.hpp"

namespace wrenfold::paths {
class FolderBelow;
}

namespace wrenfold::modification::content::kept {

inline constexpr std::chrono::hours kMaxAge{24};
// Files linked from nowhere else (their installation gone) hold their space
// only within this.
inline constexpr std::uint64_t kMaxBytes = std::uint64_t{2} << 30;
inline constexpr std::chrono::minutes kSweepEvery{10};
// A Batch makes its names durable this many at a time.
inline constexpr std::size_t kGroup = 16;

// <launcher>/cache/kept-downloads.
std::filesystem::path default_folder();

// The name a file of `digest` is kept under: its lowercase hexadecimal
// SHA-1 or SHA-512; none for a text that is neither.
std::optional<std::string> key_of(std::string_view digest);

// Keeps the file at `path`, whose content has `digest`, in `folder`. True
// when the name is there now (made here or kept before). Nothing is synced.
bool keep(const std::filesystem::path& folder, const std::filesystem::path& path, std::string_view digest);

// When `folder` keeps a file of `digest` (of `size` bytes, unless 0) whose
// content still has that digest: places it at `dest` (through the store
// serving its folder when `domain` is one it takes; with `below`, in the
// folder it reaches without following a link) and answers true; the name
// stays until let go. A kept file that does not match goes, and the store
// distrusts a blob it is a name of.
bool take(const std::filesystem::path& folder, std::string_view digest, std::uint64_t size,
          const std::filesystem::path& dest, std::optional<installation::resource_store::Domain> domain,
          const paths::FolderBelow* below = nullptr);

// The file of `digest` is durable where it was placed: its kept name goes.
void let_go(const std::filesystem::path& folder, std::string_view digest);
// let_go of each of `digests`, on a thread of its own: a pack's thousands of
// names do not hold up its answer (one left behind goes with the sweep).
void let_go_later(std::filesystem::path folder, std::vector<std::string> digests);

// Removes what was kept longer than kMaxAge, the oldest files that only
// `folder` holds while they take more than kMaxBytes, and copies cut short
// (no writer holds them), as judged at `now`. Names of other shapes are
// never touched.
void sweep(const std::filesystem::path& folder,
           std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// The files one batch keeps as each passes its check: its name is made at
// once (a link, nothing synced), and each time kGroup more are named the
// folder's file system is synced once on a thread of its own, one sync at a
// time and at most one a second, so that a power cut loses only the names
// made since the last sync.
// keep() may come from several threads at once.
class Batch {
  public:
    explicit Batch(std::filesystem::path folder);
    ~Batch();
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    void keep(const std::filesystem::path& path, std::string_view digest);
    // Everything kept so far is durable: one sync, on the calling thread.
    void settle();

  private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace wrenfold::modification::content::kept
