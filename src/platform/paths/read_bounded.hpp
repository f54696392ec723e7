#pragma once

// Reading a whole file that may hold at most so many bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/paths/read_file.hpp"

namespace wrenfold::paths {

// Every byte of a file of at most `limit` bytes, read as read_file does
// (read_file.hpp). Blocking: call from blocking work. Throws ReadError, with
// EFBIG ("File too large") for a file that holds more.
std::vector<std::uint8_t> read_file_bytes(const std::filesystem::path& path, std::size_t limit);

// The same from a file already open for reading, from its current offset;
// the descriptor stays open.
std::vector<std::uint8_t> read_descriptor_bytes(int fd, std::size_t limit);

// The same as text: a file larger than `limit` is refused by its size before
// anything is read (and one that grows past it while it is read, once the
// limit is passed), with EFBIG.
std::string read_file(const std::filesystem::path& path, std::size_t limit);
// The same, with nothing when the file cannot be read or is too large.
std::optional<std::string> try_read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace wrenfold::paths
