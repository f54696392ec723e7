#pragma once

// What the steps of an import share: counts that saturate, the identity of a
// folder that a walk compares to see a link loop, the end of a copy that ran
// out of room, and the placing of mods kept outside the game folder.
// Everything here blocks on the file system.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace wrenfold::installation::import::common {

inline constexpr std::uint32_t kMaxCount = std::numeric_limits<std::uint32_t>::max();

void add_saturating(std::uint32_t& n, std::uint64_t more);

// The files or folders of an import that did not arrive: how many, and the
// first kNamed of them by their path below the source.
struct Missing {
    static constexpr std::size_t kNamed = 20;
    std::uint32_t count = 0;
    std::vector<std::string> names;

    // One that did not arrive.
    void add(const std::filesystem::path& name);
    // `n` that did not arrive, or all of `other`.
    void add(std::uint64_t n);
    void add(const Missing& other);
};

// Whether `inner` lies inside `outer` (or is it), component by component.
bool within(const std::filesystem::path& inner, const std::filesystem::path& outer);

// Ends a copy that ran out of room: the files after it would fail the same
// way, and an import with part of its files is no import.
struct DiskFull : std::exception {
    const char* what() const noexcept override { return "the disk is full"; }
};

// Throws DiskFull when `ec` is a write refused because the file system is
// full (or the quota used up).
void fail_when_full(const std::error_code& ec);

// "Not enough free space in {}: the disk is full".
[[noreturn]] void throw_disk_full(const std::filesystem::path& folder);

struct DirId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const DirId&) const = default;
};

std::optional<DirId> dir_id(const std::filesystem::path& p);

// Places the mods a layout keeps outside the game folder; returns the failures.
Missing place_further_mods(const std::filesystem::path& game_dir,
                                 const std::vector<std::filesystem::path>& further_mod_files);

// A file's size in whole 4 KiB blocks (0 for anything but a regular file),
// and a sum that saturates.
std::uint64_t file_size_in_blocks(const std::filesystem::path& file);
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b);

}  // namespace wrenfold::installation::import::common
