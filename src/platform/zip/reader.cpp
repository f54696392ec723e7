/*
 * Opens ZIP archives from a path, a descriptor or memory and hands out their entries as checked
 * byte streams. Opening finds the end record near the end of the bytes, loads the whole central
 * directory and indexes it by name; that state is then shared read-only by the archive and its
 * streams, so a stream can outlive the archive it came from. Opening an entry first compares its
 * local header with the central record, then picks zlib for stored and deflated data or libarchive
 * for other methods. Both kinds of stream stop at the recorded size and compare length and CRC
 * only when the end is reached, so a caller has to read until 0 to have the content verified.
 */
#include "platform/zip/reader.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <ostream>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "platform/paths/atomic_file.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/format.hpp"

namespace wrenfold::zip {

// The error number is used twice, for the text and for the kind. It comes in as a parameter, so
// callers pass errno straight from the failed call.
ZipError ZipError::os(std::string_view what, int err) {
    return ZipError(fmt::format("{}: {}", what, std::strerror(err)), kind_of_errno(err));
}

namespace {

using namespace format;
// The step for compressed input, for copying, and for growing a result in memory.
constexpr std::size_t kChunk = 64 * 1024;

// The little-endian readers build values byte by byte, so they work at unaligned addresses and on
// any host byte order: the bytes 34 12 give 0x1234.
std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const unsigned char* p) {
    // Each byte is widened to unsigned before the shift; a plain p[3] << 24 would be done in
    // signed int and could reach the sign bit.
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Where an archive's bytes are read from: its file, or memory that holds them all.
struct Source {
    // Borrowed, not owned: the archive state keeps the descriptor open. It is ignored when
    // `memory` is set.
    int fd = -1;
    const std::string* memory = nullptr;
};

// Reads exactly `size` bytes at `offset`; false at a short file.
bool pread_exact(const Source& source, void* out, std::size_t size, std::uint64_t offset) {
    if (source.memory) {
        const std::string& bytes = *source.memory;
        // Written as a subtraction because offset + size could wrap. With 100 bytes, offset 90 and
        // size 20, 20 > 10 refuses the read.
        if (offset > bytes.size() || size > bytes.size() - offset) return false;
        std::memcpy(out, bytes.data() + offset, size);
        return true;
    }
    const int fd = source.fd;
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
        // pread takes its own offset and leaves the descriptor's position alone, so several
        // streams can read through one descriptor without disturbing each other. It may return
        // less than asked, hence the loop.
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw ZipError::os("cannot read the archive", errno);
        }
        // End of file before `size` bytes were read. This is reported rather than thrown, so that
        // each caller can say which part of the archive was short.
        if (n == 0) return false;
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
    return true;
}

std::string entry_error(const Entry& e, std::string_view what) {
    return fmt::format("ZIP entry \"{}\": {}", e.name, what);
}

// Shared by both kinds of stream, which throw it when a probe past the recorded size still yields
// a byte.
ZipError longer_than_recorded(const Entry& e) {
    return ZipError(entry_error(e, "content is longer than its recorded size"));
}

}  // namespace

// The signs are tried in order: a trailing slash settles it, then the Unix mode if there is one,
// and only without a mode the MS-DOS attribute. An entry with a regular file's Unix mode is
// therefore no directory even if the MS-DOS bit is set.
bool Entry::is_directory() const {
    if (!name.empty() && name.back() == '/') return true;
    if (auto mode = unix_mode()) return S_ISDIR(*mode);
    return (external_attributes & 0x10) != 0;  // MS-DOS directory attribute
}

// The high byte of version_made_by names the host system, and Unix hosts keep the file mode in the
// upper half of the external attributes: 0x81A40000 gives 0x81A4, octal 100644, a regular file. A
// zero mode counts as absent, so is_directory falls back to the MS-DOS attribute.
std::optional<std::uint32_t> Entry::unix_mode() const {
    if ((version_made_by >> 8) != 3) return std::nullopt;  // not made on Unix
    std::uint32_t mode = external_attributes >> 16;
    if (mode == 0) return std::nullopt;
    return mode;
}

// Filled by read_directory and only read afterwards, through pointers to const. `entries` must not
// change once by_name is built: the index keys are views into the entry names, and streams hold
// references to entries.
struct Archive::State {
    UniqueFd fd;
    // The whole archive, when it was read from memory (no file then).
    std::string memory;
    bool in_memory = false;
    std::uint64_t file_size = 0;
    std::vector<Entry> entries;
    std::unordered_map<std::string_view, std::size_t> by_name;  // first occurrence
    bool duplicates = false;
};

namespace {

// cd_offset is what the archive records and cd_position is what find_end_record works out. Their
// difference is the length of any data put before the archive.
struct EndRecord {
    std::uint64_t entries = 0;
    std::uint64_t cd_size = 0;
    std::uint64_t cd_offset = 0;
    std::uint64_t cd_position = 0;  // where the directory really lies in the file
};

// Finds the classic end record by scanning backwards, lets a zip64 record replace its values when
// there is one, and places the directory by counting back from the end record instead of trusting
// the recorded offset.
EndRecord find_end_record(const Source& fd, std::uint64_t file_size) {
    if (file_size < kEocdSize) throw ZipError("not a ZIP archive: the file is too short");
    // The record ends with a comment of at most 65,535 bytes, so it starts within the last 22 +
    // 65,535 = 65,557 bytes.
    const std::uint64_t tail = std::min<std::uint64_t>(file_size, kEocdSize + 0xFFFF);
    std::vector<unsigned char> buf(tail);
    if (!pread_exact(fd, buf.data(), buf.size(), file_size - tail))
        throw ZipError("cannot read the archive: it changed while being read");
    // The end record is the last signature whose comment length reaches the end.
    std::optional<std::size_t> at;
    // The index is decremented in the condition, so the first position tried is size - 22, the
    // last where a whole record fits, and the last one tried is 0. A buffer of exactly 22 bytes
    // gets one try, at 0.
    for (std::size_t i = buf.size() - kEocdSize + 1; i-- > 0;) {
        if (le32(&buf[i]) != kEocdSignature) continue;
        // In a 27-byte file with a 5-byte comment the record at 0 matches, as 0 + 22 + 5 = 27.
        // Signature bytes that merely occur inside a comment would have to pass the same sum.
        if (i + kEocdSize + le16(&buf[i + 20]) == buf.size()) {
            at = i;
            break;
        }
        // Only the candidate nearest the end is kept, and the scan goes on: an exact match found
        // further back replaces it.
        if (!at) at = i;  // tolerate a comment length that overshoots
    }
    if (!at) throw ZipError("not a ZIP archive: no end of central directory record");
    const unsigned char* e = &buf[*at];
    // Turns the index in the tail buffer into a position in the file.
    const std::uint64_t eocd_pos = file_size - tail + *at;
    EndRecord end;
    end.entries = le16(e + 10);
    end.cd_size = le32(e + 12);
    end.cd_offset = le32(e + 16);
    // A count of 0xFFFF alone needs no zip64 record: the directory is read to
    // its size either way.
    bool zip64 = end.cd_size == 0xFFFFFFFF || end.cd_offset == 0xFFFFFFFF;
    // The directory is taken to end where the end record starts, or where the zip64 record starts
    // if one is found below.
    std::uint64_t end_of_cd = eocd_pos;
    if (eocd_pos >= 20) {
        unsigned char loc[20];
        // The zip64 locator is 20 bytes long and sits directly before the classic record. It is
        // looked for even when no field is 0xFFFFFFFF, and a record found through it takes
        // precedence over the classic values.
        if (pread_exact(fd, loc, sizeof loc, eocd_pos - 20) && le32(loc) == kEocd64LocatorSignature) {
            unsigned char rec[56];
            auto record_at = [&](std::uint64_t off) {
                return off + sizeof rec <= file_size && pread_exact(fd, rec, sizeof rec, off) &&
                       le32(rec) == kEocd64Signature;
            };
            // The locator's offset ignores data put before the archive; the
            // record then usually sits right before the locator.
            std::uint64_t rec_off = le64(loc + 8);
            bool found = record_at(rec_off);
            // rec_off is assigned inside the call, so that it names the place where the record was
            // really found when end_of_cd is taken from it.
            if (!found && eocd_pos >= 20 + sizeof rec) found = record_at(rec_off = eocd_pos - 20 - sizeof rec);
            if (found) {
                end.entries = le64(rec + 32);
                end.cd_size = le64(rec + 40);
                end.cd_offset = le64(rec + 48);
                end_of_cd = rec_off;
                // The 64-bit values have replaced the markers, so the check for a missing record
                // below no longer applies.
                zip64 = false;
            }
        }
    }
    if (zip64) throw ZipError("corrupt ZIP archive: the zip64 end record is missing");
    // Keeps the subtraction below from wrapping. It also bounds the directory size by the file
    // size, which read_directory relies on when it allocates.
    if (end.cd_size > end_of_cd) throw ZipError("corrupt ZIP archive: the central directory overruns the file");
    // Data put before the archive (a self-extracting stub) shifts every offset.
    end.cd_position = end_of_cd - end.cd_size;
    // With a 1,000-byte stub in front, a directory recorded at 5,000 is found at 6,000, a shift of
    // 1,000. A position below the recorded offset would make that unsigned shift wrap.
    if (end.cd_position < end.cd_offset) throw ZipError("corrupt ZIP archive: bad central directory offset");
    return end;
}

// Replaces the fields whose 32-bit value was all ones. The zip64 extra holds just those fields, 8
// bytes each, in a fixed order: uncompressed size, compressed size, offset. If only the offset is
// needed, it is therefore the first 8 bytes, and the calls to `take` must keep this order.
void read_zip64_extra(Entry& e, const unsigned char* extra, std::size_t size, bool need_usize, bool need_csize,
                      bool need_offset) {
    std::size_t i = 0;
    while (i + 4 <= size) {
        const std::uint16_t id = le16(extra + i);
        const std::uint16_t len = le16(extra + i + 2);
        // A field that overruns the extra data ends the walk. That is an error only if a 64-bit
        // value was still needed, which the check after the loop decides.
        if (i + 4 + len > size) break;
        if (id == kZip64ExtraId) {
            const unsigned char* p = extra + i + 4;
            std::size_t left = len;
            auto take = [&](std::uint64_t& field) {
                // `left` counts down within this one field, so a short zip64 field cannot take
                // bytes from the field after it.
                if (left < 8) throw ZipError(entry_error(e, "truncated zip64 extra field"));
                field = le64(p);
                p += 8;
                left -= 8;
            };
            if (need_usize) take(e.uncompressed_size);
            if (need_csize) take(e.compressed_size);
            if (need_offset) take(e.local_header_offset);
            return;
        }
        i += 4 + len;
    }
    if (need_usize || need_csize || need_offset) throw ZipError(entry_error(e, "missing zip64 extra field"));
}

// The result borrows the descriptor and points at the state's own string, so it must not outlive
// the state.
Source source_of(const Archive::State& state) {
    return {state.fd.get(), state.in_memory ? &state.memory : nullptr};
}

// Declared ahead because the descriptor overload below ends by calling it.
std::shared_ptr<Archive::State> read_directory(std::shared_ptr<Archive::State> state);

// Takes ownership of the descriptor, which is closed if anything here throws. The size taken now
// is the one that later bounds checks use.
std::shared_ptr<Archive::State> read_directory(UniqueFd fd) {
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        throw ZipError::os("cannot read the archive", errno);
    // The directory is found from the end of the file, which needs a meaningful size and reads at
    // any offset; a pipe or a device offers neither.
    if (!S_ISREG(st.st_mode)) throw ZipError("not a ZIP archive: not a regular file");
    auto state = std::make_shared<Archive::State>();
    state->file_size = static_cast<std::uint64_t>(st.st_size);
    state->fd = std::move(fd);
    return read_directory(std::move(state));
}

// The central directory of the archive `state` reads (its file or memory, and its size, set).
std::shared_ptr<Archive::State> read_directory(std::shared_ptr<Archive::State> state) {
    const Source fd = source_of(*state);
    const EndRecord end = find_end_record(fd, state->file_size);
    // Added to each recorded local header offset below. It is zero when nothing precedes the
    // archive.
    const std::uint64_t shift = end.cd_position - end.cd_offset;

    // find_end_record has made sure that this size fits in the file, so a made-up size cannot ask
    // for more memory than the file has bytes.
    std::vector<unsigned char> cd(end.cd_size);
    if (!pread_exact(fd, cd.data(), cd.size(), end.cd_position))
        throw ZipError("corrupt ZIP archive: the central directory is cut short");
    // An entry takes at least 46 bytes, so the recorded count is capped by what the directory can
    // hold: 460 bytes reserve room for 10 entries at most, whatever count is claimed.
    state->entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(end.entries, cd.size() / kCentralSize)));
    // The directory is read to its recorded size, not for the recorded count:
    // a classic count wraps past 65,535 entries and some writers get it wrong.
    std::size_t pos = 0;
    while (pos < cd.size()) {
        // A digital signature record may close the directory.
        if (pos + 6 <= cd.size() && le32(&cd[pos]) == kDigitalSignature &&
            pos + 6 + le16(&cd[pos + 4]) == cd.size())
            break;
        // The fixed part has to fit before its fields are read; the three lengths in it are then
        // checked against the directory before the name and extra are copied.
        if (pos + kCentralSize > cd.size() || le32(&cd[pos]) != kCentralSignature)
            throw ZipError("corrupt ZIP archive: bad central directory entry");
        const unsigned char* h = &cd[pos];
        const std::size_t name_len = le16(h + 28), extra_len = le16(h + 30), comment_len = le16(h + 32);
        if (pos + kCentralSize + name_len + extra_len + comment_len > cd.size())
            throw ZipError("corrupt ZIP archive: bad central directory entry");
        Entry e;
        e.version_made_by = le16(h + 4);
        e.flags = le16(h + 8);
        e.method = le16(h + 10);
        e.crc32 = le32(h + 16);
        e.compressed_size = le32(h + 20);
        e.uncompressed_size = le32(h + 24);
        e.external_attributes = le32(h + 38);
        e.local_header_offset = le32(h + 42);
        e.version_needed = le16(h + 6);
        e.dos_time = le16(h + 12);
        e.dos_date = le16(h + 14);
        e.internal_attributes = le16(h + 36);
        e.extra.assign(reinterpret_cast<const char*>(h + kCentralSize + name_len), extra_len);
        e.name.assign(reinterpret_cast<const char*>(h + kCentralSize), name_len);
        // Noted before the zip64 values overwrite the fields. The order of values in the extra
        // depends on which of the three were all ones.
        const bool need_usize = e.uncompressed_size == 0xFFFFFFFF;
        const bool need_csize = e.compressed_size == 0xFFFFFFFF;
        const bool need_offset = e.local_header_offset == 0xFFFFFFFF;
        if (need_usize || need_csize || need_offset)
            read_zip64_extra(e, h + kCentralSize + name_len, extra_len, need_usize, need_csize, need_offset);
        // Done after the zip64 values are in, since a 64-bit offset also ignores data put before
        // the archive.
        e.local_header_offset += shift;
        // Local headers come before the central directory, so an offset at or past it cannot be
        // right.
        if (e.local_header_offset >= end.cd_position)
            throw ZipError(entry_error(e, "local header lies outside the archive"));
        state->entries.push_back(std::move(e));
        // Moves on by at least 46 bytes, so the loop always ends.
        pos += kCentralSize + name_len + extra_len + comment_len;
    }
    // More entries than counted is a wrapped classic count or a writer's slip,
    // and the directory holds them all; fewer leaves entries unaccounted for.
    const std::uint64_t found = state->entries.size();
    // 70,000 entries leave a wrapped classic count of 70,000 - 65,536 = 4,464, which passes
    // because more were found than counted.
    if (found < end.entries)
        throw ZipError(fmt::format(
            "corrupt ZIP archive: the end record counts {} entries but the central directory holds {}", end.entries,
            found));
    // Built only once `entries` is complete: growing the vector could move the names that the keys
    // point into.
    state->by_name.reserve(state->entries.size());
    for (std::size_t i = 0; i < state->entries.size(); ++i) {
        // emplace leaves an existing key alone, so the first entry of a name stays in the index
        // and a later one only sets the flag.
        if (!state->by_name.emplace(state->entries[i].name, i).second) state->duplicates = true;
    }
    return state;
}

}  // namespace

// ---- entry streams -----------------------------------------------------------

class EntryStream::Impl {
  public:
    // Streams are deleted through a pointer to this base.
    virtual ~Impl() = default;
    // Returns the number of bytes written to `out`, which may be less than `size`. 0 means the end
    // of the content, or that `size` was 0; failures are thrown.
    virtual std::size_t read(char* out, std::size_t size) = 0;
};

namespace {

// Stored and deflated entries, straight from the file. Checks the length
// against the central directory and the CRC at the end.
class ZlibStream final : public EntryStream::Impl {
  public:
    // `entry` must be an element of state->entries: it is kept by reference, and the shared state
    // keeps it alive. `data_offset` points past the local header.
    ZlibStream(std::shared_ptr<const Archive::State> state, const Entry& entry, std::uint64_t data_offset)
        : state_(std::move(state)), entry_(entry), offset_(data_offset), left_in_(entry.compressed_size) {
        if (entry_.method == method::deflated) {
            std::memset(&z_, 0, sizeof z_);
            // The negative window size selects raw deflate: ZIP entries carry no zlib header or
            // trailer, and the checksum is in the directory.
            if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ZipError(entry_error(entry_, "cannot start inflating"));
            inflating_ = true;
            in_.resize(kChunk);
        }
    }
    ~ZlibStream() override {
        // Stored entries never start zlib, so there is nothing to release for them.
        if (inflating_) inflateEnd(&z_);
    }

    // Hands out at most the recorded size, then verifies it. A 100-byte entry read with a large
    // buffer may give 100 on the first call; the second call finds no room left, probes for a
    // surplus byte, runs the checks and returns 0.
    std::size_t read(char* out, std::size_t size) override {
        if (done_ || size == 0) return 0;
        const std::uint64_t room = entry_.uncompressed_size - produced_;
        if (room == 0) {
            // Everything recorded is out: one byte more is a lie, so inflating
            // stops here rather than at the end of what the data holds.
            char probe;
            if (read_some(&probe, 1) != 0) throw longer_than_recorded(entry_);
            finish();
            return 0;
        }
        const std::size_t n = read_some(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, room)));
        // The data ended with room left, so finish reports content that is too short.
        if (n == 0) {
            finish();
            return 0;
        }
        produced_ += n;
        // The CRC covers just the bytes handed to the caller; the probe byte above is counted
        // neither here nor in produced_.
        crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n));
        return n;
    }

  private:
    std::size_t read_some(char* out, std::size_t size) {
        return entry_.method == method::stored ? read_stored(out, size) : read_deflated(out, size);
    }

    // Copies from the archive until the compressed size is used up. For stored entries open_entry
    // has made sure that it equals the uncompressed size.
    std::size_t read_stored(char* out, std::size_t size) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_in_));
        if (want == 0) return 0;
        if (!pread_exact(source_of(*state_), out, want, offset_))
            throw ZipError(entry_error(entry_, "content is cut short"));
        offset_ += want;
        left_in_ -= want;
        return want;
    }

    // Feeds zlib from in_ and returns as soon as there is some output. Input not yet used stays in
    // z_ between calls, so in_ must not be touched until avail_in is 0.
    std::size_t read_deflated(char* out, std::size_t size) {
        if (stream_end_) return 0;
        z_.next_out = reinterpret_cast<Bytef*>(out);
        z_.avail_out = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
        while (z_.avail_out > 0 && !stream_end_) {
            if (z_.avail_in == 0 && left_in_ > 0) {
                // Limited by left_in_, so inflate is never given bytes that lie beyond this
                // entry's compressed data.
                const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(in_.size(), left_in_));
                if (!pread_exact(source_of(*state_), in_.data(), want, offset_))
                    throw ZipError(entry_error(entry_, "content is cut short"));
                offset_ += want;
                left_in_ -= want;
                z_.next_in = in_.data();
                z_.avail_in = static_cast<uInt>(want);
            }
            // Taken before the call, because inflate changes avail_in. Z_BUF_ERROR only says that
            // no progress was possible, which proves the data cut short only if there was nothing
            // left to feed.
            const bool no_more_input = z_.avail_in == 0 && left_in_ == 0;
            const int rc = inflate(&z_, Z_NO_FLUSH);
            if (rc == Z_STREAM_END) {
                // Stays set, so later calls return 0 without calling inflate again, even if
                // compressed bytes remain.
                stream_end_ = true;
            } else if (rc == Z_BUF_ERROR && no_more_input) {
                throw ZipError(entry_error(entry_, "compressed data is cut short"));
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                throw ZipError(entry_error(
                    entry_, fmt::format("corrupt compressed data ({})", z_.msg ? z_.msg : "inflate failed")));
            }
            // Produced something: hand it out before reading more.
            if (z_.avail_out < size) break;
        }
        return size - z_.avail_out;
    }

    // The length is checked before the CRC, so content that ended early is reported as short and
    // not as a mismatch. done_ is set first: a failure is thrown once, and reads after it return
    // 0.
    void finish() {
        if (done_) return;
        done_ = true;
        if (produced_ != entry_.uncompressed_size)
            throw ZipError(entry_error(entry_, "content is shorter than its recorded size"));
        if (crc_ != entry_.crc32) throw ZipError(entry_error(entry_, "CRC mismatch"));
    }

    std::shared_ptr<const Archive::State> state_;
    // Refers into state_->entries; state_ above keeps it valid.
    const Entry& entry_;
    std::uint64_t offset_;
    std::uint64_t left_in_;
    std::uint64_t produced_ = 0;
    // With a null buffer zlib's crc32 returns the starting value for a running checksum.
    uLong crc_ = ::crc32(0, nullptr, 0);
    z_stream z_{};
    bool inflating_ = false;
    bool stream_end_ = false;
    bool done_ = false;
    std::vector<Bytef> in_;
};

// Other methods: libarchive's seekable ZIP reader over our descriptor, walked
// to the entry of that name. Slow for big archives, but such entries are rare.
class LibarchiveStream final : public EntryStream::Impl {
  public:
    // Opens the archive again through libarchive and walks its headers until the wanted entry is
    // current, so that read can go straight to its data.
    LibarchiveStream(std::shared_ptr<const Archive::State> state, const Entry& entry)
        : state_(std::move(state)), entry_(entry), buf_(kChunk) {
        a_.reset(archive_read_new());
        if (!a_) throw ZipError(entry_error(entry_, "cannot start the archive reader"));
        archive_read_support_format_zip_seekable(a_.get());
        // The callbacks get this object's address, so it must stay where it is while the reader is
        // open; open_entry creates it on the heap.
        archive_read_set_callback_data(a_.get(), this);
        archive_read_set_read_callback(a_.get(), &LibarchiveStream::read_cb);
        archive_read_set_seek_callback(a_.get(), &LibarchiveStream::seek_cb);
        archive_read_set_skip_callback(a_.get(), &LibarchiveStream::skip_cb);
        if (archive_read_open1(a_.get()) != ARCHIVE_OK) fail();
        // With three entries of one name at offsets 0, 100 and 200, the one at 200 gets occurrence
        // 2, so two matches are passed over before the walk stops.
        std::size_t occurrence = 0;  // duplicates: the n-th entry of this name by offset
        for (const auto& other : state_->entries) {
            if (other.name == entry_.name && other.local_header_offset < entry_.local_header_offset) ++occurrence;
        }
        archive_entry* ae = nullptr;
        for (;;) {
            const int rc = archive_read_next_header(a_.get(), &ae);
            if (rc == ARCHIVE_EOF) throw ZipError(entry_error(entry_, "not found by the archive reader"));
            // Warnings are let through, since the header is still usable; codes below ARCHIVE_WARN
            // are failures.
            if (rc < ARCHIVE_WARN) fail();
            const char* name = archive_entry_pathname(ae);
            // The count goes down only when the name matches, because && evaluates it last. The
            // name can be null when libarchive cannot convert it.
            if (name && entry_.name == name && occurrence-- == 0) break;
        }
    }

    // Keeps the same contract as ZlibStream::read: capped at the recorded size, one probe byte
    // beyond it, then the length and CRC checks.
    std::size_t read(char* out, std::size_t size) override {
        if (done_ || size == 0) return 0;
        const std::uint64_t room = entry_.uncompressed_size - produced_;
        if (room == 0) {
            char probe;
            if (read_some(&probe, 1) != 0) throw longer_than_recorded(entry_);
            return finish();
        }
        const std::size_t n = read_some(out, static_cast<std::size_t>(std::min<std::uint64_t>(size, room)));
        if (n == 0) return finish();
        produced_ += n;
        crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(n));
        return n;
    }

  private:
    std::size_t read_some(char* out, std::size_t size) {
        const la_ssize_t n = archive_read_data(a_.get(), out, size);
        if (n < 0) fail();
        return static_cast<std::size_t>(n);
    }
    // Returns 0 so that read can return it directly as the end of the content.
    std::size_t finish() {
        done_ = true;
        if (produced_ != entry_.uncompressed_size)
            throw ZipError(entry_error(entry_, "content is shorter than its recorded size"));
        if (crc_ != entry_.crc32) throw ZipError(entry_error(entry_, "CRC mismatch"));
        return 0;
    }

    // libarchive may have no message to give, for instance when a callback failed without setting
    // one.
    [[noreturn]] void fail() {
        const char* msg = archive_error_string(a_.get());
        throw ZipError(entry_error(entry_, msg ? msg : "cannot be read"));
    }
    // Gives libarchive the next block from pos_. The block lies in buf_ and holds until the next
    // call overwrites it. A failure is returned as -1 rather than thrown, because the caller is C
    // code.
    static la_ssize_t read_cb(archive*, void* self_, const void** block) {
        auto* self = static_cast<LibarchiveStream*>(self_);
        // A seek may have left pos_ past the end; that reads as end of file and keeps the
        // subtraction below from wrapping.
        if (self->pos_ >= self->state_->file_size) return 0;
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(self->buf_.size(), self->state_->file_size - self->pos_));
        ssize_t n;
        if (self->state_->in_memory) {
            std::memcpy(self->buf_.data(), self->state_->memory.data() + self->pos_, want);
            n = static_cast<ssize_t>(want);
        } else {
            do {
                n = ::pread(self->state_->fd.get(), self->buf_.data(), want, static_cast<off_t>(self->pos_));
            } while (n < 0 && errno == EINTR);
        }
        if (n < 0) return -1;
        self->pos_ += static_cast<std::uint64_t>(n);
        *block = self->buf_.data();
        return n;
    }
    // Only moves pos_; the next read_cb does the reading. In a 1,000-byte archive, SEEK_END with
    // -22 gives 978. A target before the start is refused, while one past the end is accepted.
    static la_int64_t seek_cb(archive*, void* self_, la_int64_t offset, int whence) {
        auto* self = static_cast<LibarchiveStream*>(self_);
        la_int64_t base = whence == SEEK_SET   ? 0
                          : whence == SEEK_CUR ? static_cast<la_int64_t>(self->pos_)
                                               : static_cast<la_int64_t>(self->state_->file_size);
        if (base + offset < 0) return ARCHIVE_FATAL;
        self->pos_ = static_cast<std::uint64_t>(base + offset);
        return static_cast<la_int64_t>(self->pos_);
    }
    // Reports how far it really moved: at 900 of 1,000 bytes, a request for 500 moves 100. The
    // inner min gives 0 when pos_ is already past the end.
    static la_int64_t skip_cb(archive*, void* self_, la_int64_t request) {
        auto* self = static_cast<LibarchiveStream*>(self_);
        const auto left = static_cast<la_int64_t>(self->state_->file_size - std::min(self->pos_, self->state_->file_size));
        const la_int64_t n = std::min(request, left);
        self->pos_ += static_cast<std::uint64_t>(n);
        return n;
    }

    std::shared_ptr<const Archive::State> state_;
    const Entry& entry_;
    std::vector<char> buf_;
    std::uint64_t pos_ = 0;
    std::uint64_t produced_ = 0;
    uLong crc_ = ::crc32(0, nullptr, 0);
    bool done_ = false;
    // Freed however the constructor ends (an entry the reader cannot find
    // throws from there), and first, before what its callbacks use.
    std::unique_ptr<archive, int (*)(archive*)> a_{nullptr, &archive_read_free};
};

// Where the entry's data starts, after its local header. A local header that
// names another file than the central record is refused: readers that walk
// the local headers would see another archive than this one.
std::uint64_t data_offset(const Archive::State& state, const Entry& e) {
    unsigned char local[kLocalSize];
    if (!pread_exact(source_of(state), local, sizeof local, e.local_header_offset) || le32(local) != kLocalSignature)
        throw ZipError(entry_error(e, "bad local header"));
    const std::size_t name_len = le16(local + 26);
    const std::uint64_t name_at = e.local_header_offset + kLocalSize;
    std::string name(name_len, '\0');
    // The lengths are compared first, so the name is read only if it can match.
    if (name_len != e.name.size() || !pread_exact(source_of(state), name.data(), name.size(), name_at) ||
        name != e.name)
        throw ZipError(entry_error(e, "its local header names another file"));
    // The extra length comes from the local header, as it may differ from the central one. A
    // header at 1,000 with a 5-byte name and 28 bytes of extra puts the data at 1,000 + 30 + 5 +
    // 28 = 1,063.
    const std::uint64_t data = name_at + name_len + le16(local + 28);
    // Compares with what is left after `data`, since adding a huge recorded size to it could wrap.
    if (data > state.file_size || e.compressed_size > state.file_size - data)
        throw ZipError(entry_error(e, "content lies outside the archive"));
    return data;
}

}  // namespace

// The special members are defined here because Impl is a complete type here, which deleting it
// requires.
EntryStream::EntryStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
EntryStream::EntryStream(EntryStream&&) noexcept = default;
EntryStream& EntryStream::operator=(EntryStream&&) noexcept = default;
EntryStream::~EntryStream() = default;
std::size_t EntryStream::read(char* out, std::size_t size) { return impl_->read(out, size); }

// ---- archive -----------------------------------------------------------------

Archive::Archive(std::shared_ptr<const State> state) : state_(std::move(state)) {}
Archive::Archive(Archive&&) noexcept = default;
Archive& Archive::operator=(Archive&&) noexcept = default;
Archive::~Archive() = default;

Archive Archive::open(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw ZipError::os(fmt::format("cannot open \"{}\"", path.string()), errno);
    // UniqueFd owns the descriptor before anything can throw, so a file that is no archive is
    // closed again.
    return Archive(read_directory(UniqueFd(fd)));
}

Archive Archive::from_fd(int fd) {
    // Works on a duplicate, so the caller keeps and closes its own descriptor. The two share a
    // file position, but pread does not use it.
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) throw ZipError::os("cannot read the archive", errno);
    return Archive(read_directory(UniqueFd(copy)));
}

Archive Archive::from_memory(std::string_view bytes) {
    // Read where they are, with no call to the system: a copy, so the bytes need not outlive the archive.
    auto state = std::make_shared<State>();
    state->memory.assign(bytes);
    // Makes source_of choose the string over the descriptor, which stays unset here.
    state->in_memory = true;
    state->file_size = bytes.size();
    return Archive(read_directory(std::move(state)));
}

std::size_t Archive::size() const { return state_->entries.size(); }
const std::vector<Entry>& Archive::entries() const { return state_->entries; }
// at() throws std::out_of_range for a bad index. The methods below that take an index get their
// entry through here.
const Entry& Archive::entry(std::size_t index) const { return state_->entries.at(index); }
bool Archive::has_duplicate_names() const { return state_->duplicates; }

// For a name that occurs more than once this gives the first in directory order;
// has_duplicate_names tells whether that can matter.
std::optional<std::size_t> Archive::find(std::string_view name) const {
    auto it = state_->by_name.find(name);
    if (it == state_->by_name.end()) return std::nullopt;
    return it->second;
}

// Refuses encrypted entries before reading anything, then checks the local header for every
// method, including those that libarchive will locate by itself.
EntryStream Archive::open_entry(std::size_t index) const {
    const Entry& e = entry(index);
    if (e.is_encrypted()) throw ZipError(entry_error(e, "is encrypted"));
    const std::uint64_t data = data_offset(*state_, e);
    if (e.method != method::stored && e.method != method::deflated)
        return EntryStream(std::make_unique<LibarchiveStream>(state_, e));
    // Stored data is copied unchanged, so its two sizes have to be equal.
    if (e.method == method::stored && e.compressed_size != e.uncompressed_size)
        throw ZipError(entry_error(e, "stored sizes disagree"));
    return EntryStream(std::make_unique<ZlibStream>(state_, e, data));
}

// Returns at most max_bytes. An entry longer than that is cut without an error and without a CRC
// check: 100 recorded bytes with a cap of 10 give the first 10.
std::string Archive::read(std::size_t index, std::uint64_t max_bytes) const {
    EntryStream in = open_entry(index);
    const std::uint64_t expect = std::min(max_bytes, entry(index).uncompressed_size);
    std::string out;
    // Starts with at most 64 MiB, so a huge recorded size alone cannot force a huge allocation;
    // beyond that the buffer grows as content arrives.
    out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(expect, 64u << 20)));
    std::size_t have = 0;
    while (have < max_bytes) {
        // This also happens for honest sizes: a 100-byte entry with a cap of 1,000 fills its 100
        // bytes, the buffer grows to 1,000, and the next read runs the checks and returns 0.
        if (have == out.size()) {
            // The recorded size was a lie or the cap is larger: grow in steps.
            out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(max_bytes, out.size() + kChunk)));
        }
        const std::size_t n = in.read(out.data() + have, out.size() - have);
        if (n == 0) break;
        have += n;
    }
    // When the cap equals the recorded size, the loop stops before the read that would return 0.
    // The extra read makes the stream run its checks, and it throws if they fail.
    if (have == max_bytes && have == expect && expect == entry(index).uncompressed_size) {
        // Read to the very end so that the CRC is checked for a whole entry.
        char probe;
        in.read(&probe, 1);
    }
    out.resize(have);
    return out;
}

// Bytes are written as they are read, before the CRC is known, so after an exception the target
// may hold part of the content or all of it unverified. The descriptor stays open.
void Archive::copy_to(std::size_t index, int fd) const {
    EntryStream in = open_entry(index);
    std::vector<char> buf(kChunk);
    for (;;) {
        const std::size_t n = in.read(buf.data(), buf.size());
        if (n == 0) return;
        // write_all returns an error number, or 0 on success.
        if (int err = paths::write_all(fd, std::string_view(buf.data(), n)))
            throw ZipError(entry_error(entry(index), fmt::format("cannot write: {}", std::strerror(err))), kind_of_errno(err));
    }
}

// As with the descriptor version, content reaches the stream before its checks are done; returning
// normally means that they passed.
void Archive::copy_to(std::size_t index, std::ostream& out) const {
    EntryStream in = open_entry(index);
    std::vector<char> buf(kChunk);
    for (;;) {
        const std::size_t n = in.read(buf.data(), buf.size());
        if (n == 0) return;
        if (!out.write(buf.data(), static_cast<std::streamsize>(n)))
            throw ZipError(entry_error(entry(index), "cannot write the content"));
    }
}

// Passes on the bytes as they lie in the archive, without inflating them or checking the CRC, and
// without refusing encrypted entries. Each view points into a buffer that is reused, so it holds
// only during the call to `sink`. An empty entry never calls it.
void Archive::read_raw(std::size_t index, const std::function<void(std::string_view)>& sink) const {
    const Entry& e = entry(index);
    std::uint64_t at = data_offset(*state_, e);
    std::vector<char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, e.compressed_size)));
    for (std::uint64_t left = e.compressed_size; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
        if (!pread_exact(source_of(*state_), buf.data(), n, at)) throw ZipError(entry_error(e, "content is cut short"));
        sink(std::string_view(buf.data(), n));
        at += n;
        left -= n;
    }
}

// Adds up the sizes the directory claims, which no content has been compared with yet.
std::uint64_t recorded_total(const Archive& archive, const std::function<bool(std::size_t)>& wanted) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < archive.size(); ++i) {
        if (!wanted(i)) continue;
        const std::uint64_t size = archive.entry(i).uncompressed_size;
        // Stops at the largest 64-bit value instead of wrapping, so that huge claimed sizes cannot
        // add up to a small total.
        total = size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                          : total + size;
    }
    return total;
}

}  // namespace wrenfold::zip
