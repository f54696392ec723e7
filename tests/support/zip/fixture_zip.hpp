#pragma once

// Fixture archives for tests and benchmarks. write_zip goes through
// libarchive's writer (an independent ZIP writer); write_raw_zip lays out
// the bytes itself for forms libarchive does not write (zip64 records,
// other compression methods, damaged archives).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::testing::zip {

struct FixtureEntry {
    std::string name;
    std::string content;
    std::optional<unsigned> mode = std::nullopt;  // Unix permission bits; a directory when the name ends in "/"
    std::optional<std::string> link_to = std::nullopt;  // a symbolic link to this target instead of a file
};

// Every entry deflated, or every entry stored.
void write_zip(const std::filesystem::path& path, const std::vector<FixtureEntry>& entries, bool deflate = true);

// One entry of a hand-built archive: `data` goes in as it is, with the method,
// CRC and uncompressed size given.
struct RawEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t uncompressed_size = 0;
};

// A stored entry with its CRC filled in.
RawEntry stored(std::string name, std::string content);
// A deflated entry with its CRC and size filled in. Archive bombs start from
// one: a smaller `uncompressed_size` makes data that inflates past what its
// headers record; a huge one (written with `zip64`) declares more than any
// disk holds.
RawEntry deflated(std::string name, const std::string& content);
// A few deflated bytes whose headers record `size` uncompressed bytes: with
// a size past 4 GiB (written with `zip64`), a declared total no disk holds.
RawEntry declaring(std::string name, std::uint64_t size);

// `zip64` writes every size and offset through zip64 extra fields and a zip64
// end record.
void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries, bool zip64 = false);

// A bzip2 stream of `content` (through libarchive's filter).
std::string bzip2(const std::string& content);

}  // namespace wrenfold::testing::zip
