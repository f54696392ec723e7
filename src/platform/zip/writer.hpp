#pragma once

// Writing ZIP archives (jars included) on zlib: new entries deflated or
// stored, directory entries, and raw copies of another archive's entries that
// keep their compressed bytes, CRC, sizes, times and attributes. Sizes and
// offsets past 4 GiB and more than 65,535 entries go through zip64 records.
//
//   zip::Writer out(fd);
//   out.copy_raw(archive, index);
//   out.add_file("install_profile.json", text);
//   out.finish();

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/zip/reader.hpp"

namespace wrenfold::zip {

struct EntryOptions {
    std::uint16_t method = method::deflated;  // or method::stored
    int level = -1;                           // zlib's level; -1 its default
    std::uint32_t permissions = 0644;         // Unix permission bits (0755 for directories)
    std::optional<std::time_t> modified;      // now when absent
};

class Writer {
  public:
    // Writes from the descriptor's current offset on; the descriptor stays
    // the caller's, who syncs and closes it after finish().
    explicit Writer(int fd);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Every call below throws ZipError: for a name already written (names are
    // unique), after finish(), or when writing fails.

    // A directory entry; "/" is appended to the name when it has none.
    void add_directory(std::string name, const EntryOptions& options = {});
    // A file entry with the whole content.
    void add_file(std::string name, std::string_view content, const EntryOptions& options = {});
    // Entry `index` of `from` as it is stored: no inflating, no recompression.
    void copy_raw(const Archive& from, std::size_t index);

    bool contains(std::string_view name) const;
    // Writes the central directory and the end records.
    void finish();

  private:
    struct Central {
        std::string name;
        std::string extra;  // without a zip64 block
        std::uint16_t version_made_by, version_needed, flags, method, dos_time, dos_date, internal_attributes;
        std::uint32_t crc32, external_attributes;
        std::uint64_t compressed_size, uncompressed_size, offset;
    };

    void claim(const std::string& name);
    void put(std::string_view bytes);
    void flush();
    // Local header of `c` (its offset set here), zip64 sizes when needed.
    void write_local(Central& c);

    int fd_;
    bool finished_ = false;
    std::uint64_t offset_ = 0;  // bytes of the archive so far, buffered ones included
    std::string buffer_;
    std::vector<Central> entries_;
    std::unordered_set<std::string> names_;
};

}  // namespace wrenfold::zip
