/*
 * Builds test archives in two ways. The first hands entries to libarchive and lets it decide the
 * layout. The second starts from raw entries, whose data, checksum and sizes are prepared
 * beforehand, and assembles local headers, data, central directory and end records in memory
 * before writing them out. Nothing there compares the declared fields with the data, which is what
 * lets a test change them in between. Failures of the libraries surface as std::runtime_error.
 */
#include "support/zip/fixture_zip.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>

namespace wrenfold::testing::zip {

namespace {

// Libarchive's codes go down as severity rises (OK 0, WARN -20, FAILED -25, FATAL -30), so a
// warning passes and the last two throw.
void check(archive* a, int rc) {
    if (rc < ARCHIVE_WARN) throw std::runtime_error(std::string("libarchive: ") + archive_error_string(a));
}

// ZIP fields are little-endian whatever the host: 0x0800 goes out as 00 08. The wider writers
// build on this one, low half first.
void put16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& out, std::uint32_t v) {
    put16(out, static_cast<std::uint16_t>(v & 0xffff));
    put16(out, static_cast<std::uint16_t>(v >> 16));
}
void put64(std::string& out, std::uint64_t v) {
    put32(out, static_cast<std::uint32_t>(v & 0xffffffff));
    put32(out, static_cast<std::uint32_t>(v >> 32));
}

}  // namespace

void write_zip(const std::filesystem::path& path, const std::vector<FixtureEntry>& entries, bool deflate) {
    std::filesystem::create_directories(path.parent_path());
    archive* a = archive_write_new();
    check(a, archive_write_set_format_zip(a));
    check(a, archive_write_set_options(a, deflate ? "zip:compression=deflate" : "zip:compression=store"));
    check(a, archive_write_open_filename(a, path.c_str()));
    for (const auto& e : entries) {
        archive_entry* ae = archive_entry_new();
        archive_entry_set_pathname(ae, e.name.c_str());
        // The trailing slash alone makes a directory, and it takes precedence over link_to when
        // the type is chosen.
        const bool dir = !e.name.empty() && e.name.back() == '/';
        archive_entry_set_filetype(ae, dir ? AE_IFDIR : e.link_to ? AE_IFLNK : AE_IFREG);
        archive_entry_set_perm(ae, e.mode.value_or(dir ? 0755 : 0644));
        if (e.link_to) archive_entry_set_symlink(ae, e.link_to->c_str());
        // The size goes into the header before any data, so it must equal what is written below;
        // directories and links carry none.
        archive_entry_set_size(ae, dir || e.link_to ? 0 : static_cast<la_int64_t>(e.content.size()));
        // A constant time keeps the entry's timestamp the same from run to run.
        archive_entry_set_mtime(ae, 1700000000, 0);
        check(a, archive_write_header(a, ae));
        // The call returns a byte count, not a status, so a short write is turned into
        // ARCHIVE_FATAL to make check throw.
        if (!dir && !e.link_to && !e.content.empty() &&
            archive_write_data(a, e.content.data(), e.content.size()) != static_cast<la_ssize_t>(e.content.size()))
            check(a, ARCHIVE_FATAL);
        archive_entry_free(ae);
    }
    // Closing writes the central directory, so errors can still appear here and are checked before
    // the handle is freed.
    check(a, archive_write_close(a));
    archive_write_free(a);
}

RawEntry stored(std::string name, std::string content) {
    RawEntry e;
    e.name = std::move(name);
    e.crc32 = static_cast<std::uint32_t>(
        ::crc32(::crc32(0, nullptr, 0), reinterpret_cast<const Bytef*>(content.data()), static_cast<uInt>(content.size())));
    // The size has to be read before the next line moves content away.
    e.uncompressed_size = content.size();
    e.data = std::move(content);
    return e;
}

// Takes CRC and size from stored(), since both describe the uncompressed bytes, then replaces only
// the method and the data.
RawEntry deflated(std::string name, const std::string& content) {
    RawEntry e = stored(std::move(name), content);
    e.method = 8;
    // Room for the worst case lets a single deflate call with Z_FINISH reach the end of the
    // stream.
    std::string raw(::compressBound(static_cast<uLong>(content.size())) + 64, '\0');
    z_stream z{};
    // Negative window bits give raw deflate without the zlib header and trailer, the form ZIP
    // method 8 holds.
    if (deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(content.data()));
    z.avail_in = static_cast<uInt>(content.size());
    z.next_out = reinterpret_cast<Bytef*>(raw.data());
    z.avail_out = static_cast<uInt>(raw.size());
    const int rc = deflate(&z, Z_FINISH);
    raw.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
    e.data = std::move(raw);
    return e;
}

// The data and CRC stay those of the five bytes "small". Without zip64 the writer keeps the low 32
// bits of the size, so 5 GiB would be recorded as 1 GiB.
RawEntry declaring(std::string name, std::uint64_t size) {
    RawEntry e = deflated(std::move(name), "small");
    e.uncompressed_size = size;
    return e;
}

void write_raw_zip(const std::filesystem::path& path, const std::vector<RawEntry>& entries, bool zip64) {
    std::string out, central;
    for (const auto& e : entries) {
        // Taken before the local header is appended, because the central directory must point at
        // that header's first byte.
        const std::uint64_t offset = out.size();
        std::string extra;
        if (zip64) {
            put16(extra, 0x0001);
            // Two 8-byte values follow, uncompressed size first; the header's own 32-bit fields
            // have the compressed size first.
            put16(extra, 16);
            put64(extra, e.uncompressed_size);
            put64(extra, e.data.size());
        }
        put32(out, 0x04034b50);
        put16(out, zip64 ? 45 : 20);
        // Bit 11 marks the name as UTF-8.
        put16(out, 0x0800);
        put16(out, e.method);
        put32(out, 0);
        put32(out, e.crc32);
        // All ones tells a reader to take the real value from the zip64 extra field.
        put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
        put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.uncompressed_size));
        put16(out, static_cast<std::uint16_t>(e.name.size()));
        put16(out, static_cast<std::uint16_t>(extra.size()));
        out += e.name;
        out += extra;
        out += e.data;

        std::string cextra;
        if (zip64) {
            put16(cextra, 0x0001);
            // 24 bytes here, as the central copy also carries the local header's offset.
            put16(cextra, 24);
            put64(cextra, e.uncompressed_size);
            put64(cextra, e.data.size());
            put64(cextra, offset);
        }
        put32(central, 0x02014b50);
        // The high byte 3 names Unix as the host, which gives the mode in the upper half of the
        // external attributes its meaning.
        put16(central, (3 << 8) | 45);
        put16(central, zip64 ? 45 : 20);
        put16(central, 0x0800);
        put16(central, e.method);
        put32(central, 0);
        put32(central, e.crc32);
        put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.data.size()));
        put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(e.uncompressed_size));
        put16(central, static_cast<std::uint16_t>(e.name.size()));
        put16(central, static_cast<std::uint16_t>(cextra.size()));
        put16(central, 0);
        put16(central, 0);
        put16(central, 0);
        put32(central, (0100644u) << 16);
        put32(central, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(offset));
        central += e.name;
        central += cextra;
    }
    const std::uint64_t cd_offset = out.size();
    out += central;
    if (zip64) {
        const std::uint64_t rec = out.size();
        put32(out, 0x06064b50);
        // The record's length leaves out its signature and this field: 56 - 12 = 44.
        put64(out, 44);
        put16(out, 45);
        put16(out, 45);
        put32(out, 0);
        put32(out, 0);
        put64(out, entries.size());
        put64(out, entries.size());
        put64(out, central.size());
        put64(out, cd_offset);
        put32(out, 0x07064b50);
        put32(out, 0);
        // The locator gives the position of the zip64 end record, so rec is saved before that
        // record is appended.
        put64(out, rec);
        put32(out, 1);
    }
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    put16(out, zip64 ? 0xFFFF : static_cast<std::uint16_t>(entries.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(central.size()));
    put32(out, zip64 ? 0xFFFFFFFF : static_cast<std::uint32_t>(cd_offset));
    put16(out, 0);
    std::filesystem::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string bzip2(const std::string& content) {
    archive* a = archive_write_new();
    // The raw format adds no container around its single entry, so the output is the bare filter
    // stream.
    check(a, archive_write_set_format_raw(a));
    check(a, archive_write_add_filter_bzip2(a));
    // The buffer cannot grow; the extra 4096 bytes cover headers and content that does not shrink.
    std::string buf(content.size() + 4096, '\0');
    size_t used = 0;
    check(a, archive_write_open_memory(a, buf.data(), buf.size(), &used));
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, "data");
    archive_entry_set_filetype(ae, AE_IFREG);
    archive_entry_set_size(ae, static_cast<la_int64_t>(content.size()));
    check(a, archive_write_header(a, ae));
    archive_write_data(a, content.data(), content.size());
    archive_entry_free(ae);
    // Closing flushes the last compressed block, so `used` is final only after this.
    check(a, archive_write_close(a));
    archive_write_free(a);
    buf.resize(used);
    return buf;
}

}  // namespace wrenfold::testing::zip
