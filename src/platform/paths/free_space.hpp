#pragma once

// How much a file system can still take, asked before a large write so that a
// download or an extraction that cannot fit is refused before it starts
// rather than failing half-written with the disk full.

#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace wrenfold::paths {

// There is not room for a write of `needed` bytes under `folder`.
class NoSpaceError : public Error {
  public:
    NoSpaceError(std::string message, std::uint64_t needed, std::uint64_t available)
        : Error(std::move(message)), needed_(needed), available_(available) {}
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

// A byte count for messages: "812 bytes", "3.4 MB", "1.2 GB" (powers of 1000).
std::string size_text(std::uint64_t bytes);

}  // namespace wrenfold::paths
