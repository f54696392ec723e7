/*
 * Writes a ZIP archive front to back to a descriptor, never seeking back. Each added entry first
 * claims its name, then sends a local header and any data through put(), which buffers the bytes
 * and advances offset_; the entry is then kept in entries_. finish() turns that list into the
 * central directory and the end records, using the offsets noted on the way. Sizes and CRC must
 * therefore be known before an entry's header is written, so file content is compressed in memory
 * first and copied entries reuse their recorded values. Nothing can be added after finish().
 */
#include "platform/zip/writer.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/paths/atomic_file.hpp"
#include "platform/zip/format.hpp"

namespace wrenfold::zip {

namespace {

using namespace format;
// The high byte 3 names Unix as the host, which tells readers that the upper half of the external
// attributes holds mode bits; the low byte 45 means version 4.5 of the format.
constexpr std::uint16_t kMadeByUnix = (3 << 8) | 45;
constexpr std::uint16_t kVersionDefault = 20;
constexpr std::uint16_t kVersionZip64 = 45;
constexpr std::size_t kBufferSize = 256 * 1024;

// ZIP fields are little-endian; shifting the bytes out one by one gives that order on any host.
void le16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
void le32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void le64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// The casts to unsigned char matter: a negative char such as 0xFF would be sign-extended and set
// every higher bit of the result.
std::uint16_t get16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}

// The extra fields without their zip64 block, which the writer lays out anew.
std::string without_zip64(std::string_view extra) {
    std::string out;
    std::size_t i = 0;
    // Each block is a two-byte id, a two-byte length and that many bytes. A block of length 8 at
    // position 0 thus takes 12 bytes, and the next id is read at 12.
    while (i + 4 <= extra.size()) {
        const std::uint16_t id = get16(extra.data() + i);
        const std::size_t len = get16(extra.data() + i + 2);
        if (i + 4 + len > extra.size()) break;  // a damaged tail is dropped
        if (id != kZip64ExtraId) out.append(extra.substr(i, 4 + len));
        i += 4 + len;
    }
    return out;
}

// Uses local time, as DOS stamps carry no time zone.
std::pair<std::uint16_t, std::uint16_t> dos_time_date(std::time_t when) {
    std::tm tm{};
    localtime_r(&when, &tm);
    if (tm.tm_year < 80) return {0, (1 << 5) | 1};  // 1980-01-01, the earliest DOS date
    // Seconds are stored halved, so odd ones round down: 13:45:31 gives 13<<11 | 45<<5 | 15 =
    // 0x6DAF. In the date, years count from 1980: 2024-03-05 gives 44<<9 | 3<<5 | 5 = 0x5865.
    const auto time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    const auto date = static_cast<std::uint16_t>(((tm.tm_year - 80) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    return {time, date};
}

bool is_ascii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

std::string deflate_all(std::string_view content, int level) {
    z_stream z{};
    // Negative window bits select raw deflate without the zlib header and trailer, which is the
    // form ZIP entries hold.
    if (deflateInit2(&z, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw ZipError("cannot start deflating", ErrorKind::Unknown);
    // deflateBound needs the initialised stream, as its answer depends on the settings. With room
    // for the worst case, a single Z_FINISH call can complete the stream.
    std::string out(deflateBound(&z, static_cast<uLong>(content.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const std::size_t produced = out.size() - z.avail_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw ZipError("cannot deflate the content", ErrorKind::Unknown);
    out.resize(produced);
    return out;
}

}  // namespace

Writer::Writer(int fd) : fd_(fd) { buffer_.reserve(kBufferSize); }

// Writes nothing, so finish() has to be called before the Writer goes away.
Writer::~Writer() = default;

// Compares stored names exactly; a directory added as "lib" is found only as "lib/".
bool Writer::contains(std::string_view name) const { return names_.contains(std::string(name)); }

// Runs before any byte of an entry is written, so a refused name leaves the output as it was. The
// length limit comes from the 16-bit name length field and is tested before the insert, so an
// overlong name is not remembered.
void Writer::claim(const std::string& name) {
    if (finished_) throw ZipError("the archive is already finished", ErrorKind::Unknown);
    if (name.size() > 0xFFFF) throw ZipError(fmt::format("ZIP entry name too long: {}", name.substr(0, 64)), ErrorKind::Invalid);
    if (!names_.insert(name).second) throw ZipError(fmt::format("duplicate ZIP entry name \"{}\"", name), ErrorKind::Invalid);
}

// offset_ counts the bytes handed in, whether still buffered or already written, so it gives the
// archive position of the next byte. With 200 KiB buffered, a 100 KiB piece causes a flush and is
// then buffered; a 300 KiB piece is written directly after the flush, which keeps the order.
void Writer::put(std::string_view bytes) {
    offset_ += bytes.size();
    if (buffer_.size() + bytes.size() > kBufferSize) {
        flush();
        if (bytes.size() >= kBufferSize) {
            if (const int err = paths::write_all(fd_, bytes))
                throw ZipError::os("cannot write the archive", err);
            return;
        }
    }
    buffer_.append(bytes);
}

void Writer::flush() {
    if (buffer_.empty()) return;
    if (const int err = paths::write_all(fd_, buffer_))
        throw ZipError::os("cannot write the archive", err);
    buffer_.clear();
}

void Writer::write_local(Central& c) {
    c.offset = offset_;
    // A size equal to k32 also needs zip64, since that value in the 32-bit field is the marker for
    // "look in the extra block".
    const bool zip64 = c.compressed_size >= k32 || c.uncompressed_size >= k32;
    std::string extra = c.extra;
    if (zip64) {
        std::string block;
        le16(block, kZip64ExtraId);
        le16(block, 16);
        // A local header must carry both sizes in its zip64 block, even if only one is too large.
        le64(block, c.uncompressed_size);
        le64(block, c.compressed_size);
        extra.insert(0, block);
        c.version_needed = std::max(c.version_needed, kVersionZip64);
    }
    // The length field has 16 bits. The zip64 block was put in front, so cutting to its 4 + 16 =
    // 20 bytes drops only the other fields.
    if (extra.size() > 0xFFFF) extra = extra.substr(0, zip64 ? 20 : 0);
    std::string h;
    h.reserve(30 + c.name.size() + extra.size());
    le32(h, kLocalSignature);
    le16(h, c.version_needed);
    le16(h, c.flags);
    le16(h, c.method);
    le16(h, c.dos_time);
    le16(h, c.dos_date);
    le32(h, c.crc32);
    le32(h, zip64 ? k32 : static_cast<std::uint32_t>(c.compressed_size));
    le32(h, zip64 ? k32 : static_cast<std::uint32_t>(c.uncompressed_size));
    le16(h, static_cast<std::uint16_t>(c.name.size()));
    le16(h, static_cast<std::uint16_t>(extra.size()));
    h += c.name;
    h += extra;
    put(h);
}

void Writer::add_directory(std::string name, const EntryOptions& options) {
    if (!name.ends_with('/')) name.push_back('/');
    claim(name);
    const auto [time, date] = dos_time_date(options.modified.value_or(std::time(nullptr)));
    // 0644 becomes 0755, as a directory without execute bits cannot be entered. The mode is then
    // 040755, and 0x10 below is the DOS directory attribute.
    const std::uint32_t mode = 0040000u | (options.permissions == 0644 ? 0755u : options.permissions);
    Central c{.name = std::move(name), .extra = {}, .version_made_by = kMadeByUnix,
              .version_needed = kVersionDefault, .flags = 0, .method = method::stored, .dos_time = time,
              .dos_date = date, .internal_attributes = 0, .crc32 = 0, .external_attributes = (mode << 16) | 0x10,
              .compressed_size = 0, .uncompressed_size = 0, .offset = 0};
    // Tells readers that the name is UTF-8 rather than the old DOS code page; plain ASCII reads
    // the same in both.
    if (!is_ascii(c.name)) c.flags |= kFlagUtf8;
    write_local(c);
    entries_.push_back(std::move(c));
}

void Writer::add_file(std::string name, std::string_view content, const EntryOptions& options) {
    claim(name);
    const auto [time, date] = dos_time_date(options.modified.value_or(std::time(nullptr)));
    const auto crc = static_cast<std::uint32_t>(
        ::crc32_z(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), content.size()));
    // Declared out here because data may be a view of it and is used until put() returns.
    std::string deflated;
    const bool deflate = options.method == method::deflated;
    if (!deflate && options.method != method::stored)
        throw ZipError(fmt::format("unsupported ZIP method {}", options.method), ErrorKind::Unsupported);
    if (deflate) deflated = deflate_all(content, options.level);
    const std::string_view data = deflate ? std::string_view(deflated) : content;
    Central c{.name = std::move(name), .extra = {}, .version_made_by = kMadeByUnix,
              .version_needed = kVersionDefault, .flags = 0, .method = options.method, .dos_time = time,
              .dos_date = date, .internal_attributes = 0, .crc32 = crc,
              .external_attributes = (0100000u | options.permissions) << 16, .compressed_size = data.size(),
              .uncompressed_size = content.size(), .offset = 0};
    if (!is_ascii(c.name)) c.flags |= kFlagUtf8;
    write_local(c);
    put(data);
    entries_.push_back(std::move(c));
}

// Moves the compressed bytes over as they are, so entries of any method can be copied; content and
// CRC are not checked.
void Writer::copy_raw(const Archive& from, std::size_t index) {
    const Entry& e = from.entry(index);
    claim(e.name);
    // The sizes go into the local header, so no data descriptor follows the data.
    Central c{.name = e.name, .extra = without_zip64(e.extra), .version_made_by = e.version_made_by,
              .version_needed = e.version_needed, .flags = static_cast<std::uint16_t>(e.flags & ~kFlagDataDescriptor),
              .method = e.method, .dos_time = e.dos_time, .dos_date = e.dos_date,
              .internal_attributes = e.internal_attributes, .crc32 = e.crc32,
              .external_attributes = e.external_attributes, .compressed_size = e.compressed_size,
              .uncompressed_size = e.uncompressed_size, .offset = 0};
    // put() advances offset_ before doing anything else, so an unchanged value proves that not
    // even the header was handed over. c is moved from only after the try block, so its name is
    // still usable in the handler.
    const std::uint64_t start = offset_;
    try {
        write_local(c);
        std::uint64_t copied = 0;
        from.read_raw(index, [&](std::string_view chunk) {
            put(chunk);
            copied += chunk.size();
        });
        // The header already states the size, and a short copy would make it untrue.
        if (copied != e.compressed_size) throw ZipError(fmt::format("ZIP entry \"{}\": content is cut short", e.name));
    } catch (...) {
        // The name may be tried again only if nothing of it reached the output.
        if (offset_ == start) names_.erase(c.name);
        throw;
    }
    entries_.push_back(std::move(c));
}

void Writer::finish() {
    if (finished_) throw ZipError("the archive is already finished", ErrorKind::Unknown);
    // Set before writing, so a failed finish() cannot be repeated or followed by more entries.
    finished_ = true;
    const std::uint64_t cd_offset = offset_;
    for (const Central& c : entries_) {
        const bool big_c = c.compressed_size >= k32, big_u = c.uncompressed_size >= k32, big_o = c.offset >= k32;
        std::string extra;
        if (big_c || big_u || big_o) {
            // Unlike the local header, this block holds just the values that overflow, in this
            // fixed order. If only the offset does, the block is 4 + 8 = 12 bytes.
            std::string values;
            if (big_u) le64(values, c.uncompressed_size);
            if (big_c) le64(values, c.compressed_size);
            if (big_o) le64(values, c.offset);
            le16(extra, kZip64ExtraId);
            le16(extra, static_cast<std::uint16_t>(values.size()));
            extra += values;
        }
        extra += c.extra;
        if (extra.size() > 0xFFFF) extra.resize(0);
        std::string h;
        h.reserve(46 + c.name.size() + extra.size());
        le32(h, kCentralSignature);
        le16(h, c.version_made_by);
        // A small entry at a large offset needs zip64 only here, so write_local may not have
        // raised its version.
        le16(h, (big_c || big_u || big_o) ? std::max(c.version_needed, kVersionZip64) : c.version_needed);
        le16(h, c.flags);
        le16(h, c.method);
        le16(h, c.dos_time);
        le16(h, c.dos_date);
        le32(h, c.crc32);
        le32(h, big_c ? k32 : static_cast<std::uint32_t>(c.compressed_size));
        le32(h, big_u ? k32 : static_cast<std::uint32_t>(c.uncompressed_size));
        le16(h, static_cast<std::uint16_t>(c.name.size()));
        le16(h, static_cast<std::uint16_t>(extra.size()));
        le16(h, 0);  // comment
        le16(h, 0);  // disk
        le16(h, c.internal_attributes);
        le32(h, c.external_attributes);
        le32(h, big_o ? k32 : static_cast<std::uint32_t>(c.offset));
        h += c.name;
        h += extra;
        put(h);
    }
    const std::uint64_t cd_size = offset_ - cd_offset;
    const std::uint64_t count = entries_.size();
    // The limits themselves count as too large, being the markers: 65535 entries already need the
    // zip64 records.
    const bool zip64 = count >= 0xFFFF || cd_size >= k32 || cd_offset >= k32;
    std::string end;
    if (zip64) {
        // Nothing of end has been put yet, so offset_ is where the zip64 record will begin; the
        // locator below points there.
        const std::uint64_t record_offset = offset_;
        le32(end, kEocd64Signature);
        // Leaves out the signature and this field itself: 2 + 2 + 4 + 4 + 4 * 8 = 44.
        le64(end, 44);  // size of the rest of the record
        le16(end, kMadeByUnix);
        le16(end, kVersionZip64);
        le32(end, 0);
        le32(end, 0);
        le64(end, count);
        le64(end, count);
        le64(end, cd_size);
        le64(end, cd_offset);
        le32(end, kEocd64LocatorSignature);
        le32(end, 0);
        le64(end, record_offset);
        le32(end, 1);
    }
    le32(end, kEocdSignature);
    le16(end, 0);
    le16(end, 0);
    // One value over its limit is enough to mark them all, sending readers to the zip64 record.
    le16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    le16(end, zip64 ? 0xFFFF : static_cast<std::uint16_t>(count));
    le32(end, zip64 ? k32 : static_cast<std::uint32_t>(cd_size));
    le32(end, zip64 ? k32 : static_cast<std::uint32_t>(cd_offset));
    le16(end, 0);
    put(end);
    flush();
}

}  // namespace wrenfold::zip
