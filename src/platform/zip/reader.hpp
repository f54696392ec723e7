#pragma once

// Reading ZIP archives (jars included) through an index of the central
// directory: an entry is found by its position or by its exact stored name
// without walking the local headers, which matters for jars of thousands of
// entries. Stored and deflated entries are inflated with zlib; entries of
// other methods (bzip2, xz, zstd, deflate64 ...) go through libarchive.
//
// An Archive holds its file open and reads with pread only, so one Archive
// may be read from several threads at once; each EntryStream is one reader.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::zip {

// Every failure of this layer: an unreadable file, a file that is not a ZIP
// archive, a corrupt or unsupported entry. what() is the display text. An
// archive that is not a whole ZIP archive is Damaged, an entry the writer
// refuses Invalid, a method we lack Unsupported, a failed read or write the
// kind of its errno.
class ZipError : public Error {
  public:
    explicit ZipError(std::string message, ErrorKind kind = ErrorKind::Damaged) : Error(std::move(message), kind) {}
    // "<what>: <the system's text for err>", of the kind of err.
    static ZipError os(std::string_view what, int err);
};

namespace method {
inline constexpr std::uint16_t stored = 0;
inline constexpr std::uint16_t deflated = 8;
}  // namespace method

// One entry of the central directory.
struct Entry {
    std::string name;                    // as stored, not normalised
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint16_t method = 0;
    std::uint32_t crc32 = 0;
    std::uint16_t flags = 0;             // general purpose bit flags
    std::uint16_t version_made_by = 0;
    std::uint32_t external_attributes = 0;
    std::uint64_t local_header_offset = 0;  // from the start of the archive
    // What a raw copy keeps of the central header as well.
    std::uint16_t version_needed = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;
    std::uint16_t internal_attributes = 0;
    std::string extra;  // the central header's extra fields, as stored

    bool is_encrypted() const { return (flags & 0x0001) != 0; }
    bool is_directory() const;
    // The Unix mode bits (type and permissions) when the entry was written on
    // a Unix system and records them; absent otherwise.
    std::optional<std::uint32_t> unix_mode() const;
};

class Archive;

// The uncompressed content of one entry, read front to back. The CRC and the
// length are checked when the end is reached: a mismatch throws ZipError.
// Limit: a stream never hands out more than the entry's recorded uncompressed
// size; once that much is out, data that would inflate one byte further
// throws ZipError ("content is longer than its recorded size") at once, so a
// lying entry costs no more than its recorded size to read. The recorded
// sizes are what callers add up to refuse an extraction that cannot fit.
class EntryStream {
  public:
    EntryStream(EntryStream&&) noexcept;
    EntryStream& operator=(EntryStream&&) noexcept;
    ~EntryStream();

    // Up to `size` bytes into `out`; 0 only at the end of the content.
    std::size_t read(char* out, std::size_t size);

    class Impl;

  private:
    friend class Archive;
    explicit EntryStream(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

class Archive {
  public:
    // Opens the file read-only and reads its central directory.
    static Archive open(const std::filesystem::path& path);
    // Reads the central directory of an open file; the descriptor is
    // duplicated, so the caller keeps and closes its own.
    static Archive from_fd(int fd);
    // Reads an archive held in memory, with no call to the system; the
    // bytes are copied, so `bytes` need not outlive the Archive.
    static Archive from_memory(std::string_view bytes);

    Archive(Archive&&) noexcept;
    Archive& operator=(Archive&&) noexcept;
    ~Archive();

    std::size_t size() const;
    const std::vector<Entry>& entries() const;
    const Entry& entry(std::size_t index) const;  // throws std::out_of_range
    // The first entry stored under exactly this name.
    std::optional<std::size_t> find(std::string_view name) const;
    // Whether two entries share a stored name.
    bool has_duplicate_names() const;

    EntryStream open_entry(std::size_t index) const;
    // At most the first `max_bytes` bytes of the uncompressed content; a longer
    // entry is cut there (its CRC then goes unchecked).
    std::string read(std::size_t index, std::uint64_t max_bytes) const;
    // The whole content streamed to a descriptor or a stream.
    void copy_to(std::size_t index, int fd) const;
    void copy_to(std::size_t index, std::ostream& out) const;
    // The stored (still compressed) bytes of an entry, front to back, in
    // chunks handed to `sink`; nothing is inflated or checked.
    void read_raw(std::size_t index, const std::function<void(std::string_view)>& sink) const;

    struct State;

  private:
    explicit Archive(std::shared_ptr<const State> state);
    std::shared_ptr<const State> state_;
};

// The recorded uncompressed sizes of the entries that `wanted` picks, added
// up and saturating at the largest value: the most that extracting them can
// write, since no stream yields more than its entry records.
std::uint64_t recorded_total(const Archive& archive, const std::function<bool(std::size_t index)>& wanted);

}  // namespace wrenfold::zip
