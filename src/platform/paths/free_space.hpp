#pragma once

// How much a file system can still take, asked before a large write so that a
// download or an extraction that cannot fit is refused before it starts
// rather than failing half-written with the disk full.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include "platform/error.hpp"

namespace wrenfold::paths {

// There is not room for a write of `needed` bytes under `folder`.
class NoSpaceError : public Error {
  public:
    NoSpaceError(std::string message, std::uint64_t needed, std::uint64_t available)
        : Error(std::move(message), ErrorKind::Disk), needed_(needed), available_(available) {}
    std::uint64_t needed() const { return needed_; }
    std::uint64_t available() const { return available_; }

  private:
    std::uint64_t needed_;
    std::uint64_t available_;
};

// The bytes an unprivileged writer may still add on the file system of
// `path` (statvfs: f_bavail blocks), looked up at the nearest existing
// ancestor; nothing is known (the maximum) when none can be asked.
std::uint64_t available_bytes(const std::filesystem::path& path);

// Throws NoSpaceError ("Not enough free space in <folder>: <what> needs N MB,
// M MB are free") unless `needed` bytes fit under `folder`.
void require_free_space(const std::filesystem::path& folder, std::uint64_t needed, std::string_view what);

// What a write of unknown length leaves free at the least: an endless answer
// stops while the disk still has room for everything else that writes there.
inline constexpr std::uint64_t kUnknownSizeMargin = std::uint64_t{32} << 20;

// Keeps a write of unknown length (a body without Content-Length) from
// filling the file system of `folder`. The file system is asked at the first
// call and again once the write has grown by half of what the last answer
// left above the margin (no sooner than 64 KiB, no later than 64 MiB later),
// so the looks come closer together as the room runs out and cost nothing
// while there is plenty. The caller's own buffers (a few MiB at most) are
// what the margin also absorbs.
class SpaceWatch {
  public:
    SpaceWatch(std::filesystem::path folder, std::string what, std::uint64_t margin = kUnknownSizeMargin)
        : folder_(std::move(folder)), what_(std::move(what)), margin_(margin) {}

    // The write is about to reach `written` bytes in all. Throws
    // NoSpaceError ("Not enough free space in <folder>: <what> of unknown
    // size has reached N MB, and the M MB still free are no more than the K MB
    // kept free") once the free space is down to the margin. Blocks when it
    // asks the file system.
    void require(std::uint64_t written);

  private:
    std::filesystem::path folder_;
    std::string what_;
    std::uint64_t margin_;
    std::uint64_t next_look_ = 0;
};

// What a batch of writes adds per file system, each folder looked at once, so
// that one look at the free space stands for the whole batch, and a batch
// that cannot fit is refused before its first write instead of filling the
// disk on its way to the file that does not fit. Blocking.
class SpaceTally {
  public:
    // Counts `bytes` to be written under `folder`; false when the folder
    // cannot be looked at (the batch then checks file by file).
    bool add(const std::filesystem::path& folder, std::uint64_t bytes);
    // Throws NoSpaceError as require_free_space does ("<what> needs N MB")
    // for the first file system without room for what was counted on it.
    void require(std::string_view what) const;

  private:
    std::map<dev_t, std::pair<std::filesystem::path, std::uint64_t>> needed_;
    std::map<std::filesystem::path, dev_t> device_of_;
};

// A byte count for messages: "812 bytes", "3.4 MB", "1.2 GB" (powers of 1000).
std::string size_text(std::uint64_t bytes);

}  // namespace wrenfold::paths
