#pragma once

// Content files that arrived whole and checked in a batch that then failed:
// kept in a folder of the launcher's own, named by their digest, so that
// the next try of the same files places them from there instead of fetching
// them again, while the installation that failed is still taken back. A file
// is kept as a hard link to what the batch placed (a copy where the folder
// is on another file system) and checked against its digest again before it
// is taken; one kept for longer than kMaxAge goes at the next keep or take.
// Every call blocks and never throws: a file not kept or not taken is only
// fetched again.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "installation/resource_store/records.hpp"

namespace wrenfold::modification::content::kept {

inline constexpr std::chrono::hours kMaxAge{24};

// <launcher>/cache/kept-downloads.
std::filesystem::path default_folder();

// The name a file of `digest` is kept under: its lowercase hexadecimal
// SHA-1 or SHA-512; none for a text that is neither.
std::optional<std::string> key_of(std::string_view digest);

// Keeps the file at `path`, whose content has `digest`, in `folder`.
void keep(const std::filesystem::path& folder, const std::filesystem::path& path, std::string_view digest);

// When `folder` keeps a file of `digest` (of `size` bytes, unless 0) whose
// content still has that digest: places it at `dest` (through the store
// serving its folder when `domain` is one it takes), lets it go from
// `folder` and answers true. A kept file that does not match goes.
bool take(const std::filesystem::path& folder, std::string_view digest, std::uint64_t size,
          const std::filesystem::path& dest, std::optional<installation::resource_store::Domain> domain);

// Removes what was kept longer than kMaxAge, and copies cut short.
void sweep(const std::filesystem::path& folder);

}  // namespace wrenfold::modification::content::kept
