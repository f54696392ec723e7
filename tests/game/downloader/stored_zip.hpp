/*
 * Lays out the archive in one pass: each entry's local header, name and raw bytes go to the
 * output, while its central-directory record gathers in a second string that is appended at the
 * end, before the end record. The checksum goes into both headers. Sizes and offsets are cut to 32
 * bits and the entry count to 16, so fixtures must stay below those limits.
 */
#pragma once

// A ZIP archive of stored (uncompressed) entries, built in memory: fixtures
// for the native-library extraction.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::game::downloader::testing {

inline std::uint32_t crc32_of(const std::string& data) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : data) {
        crc ^= c;
        // The subtraction gives all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

inline std::string stored_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    const auto u16 = [](std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xff);
        s += static_cast<char>(v >> 8);
    };
    const auto u32 = [&](std::string& s, std::uint32_t v) {
        u16(s, static_cast<std::uint16_t>(v & 0xffff));
        u16(s, static_cast<std::uint16_t>(v >> 16));
    };
    std::string out, central;
    for (const auto& [name, data] : entries) {
        const auto crc = crc32_of(data);
        // Taken before the header is written, because the central record must point at the
        // header's start.
        const auto offset = static_cast<std::uint32_t>(out.size());
        const auto size = static_cast<std::uint32_t>(data.size());
        const auto name_len = static_cast<std::uint16_t>(name.size());
        u32(out, 0x04034b50);
        u16(out, 20), u16(out, 0), u16(out, 0), u16(out, 0), u16(out, 0);
        u32(out, crc), u32(out, size), u32(out, size);
        u16(out, name_len), u16(out, 0);
        out += name;
        out += data;
        u32(central, 0x02014b50);
        u16(central, 0x031e), u16(central, 20), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
        u32(central, crc), u32(central, size), u32(central, size);
        u16(central, name_len), u16(central, 0), u16(central, 0), u16(central, 0), u16(central, 0);
        // The Unix mode sits in the upper 16 bits; a trailing slash makes the entry a directory.
        u32(central, (name.ends_with("/") ? 040755u : 0100644u) << 16);
        u32(central, offset);
        central += name;
    }
    const auto central_offset = static_cast<std::uint32_t>(out.size());
    out += central;
    u32(out, 0x06054b50);
    u16(out, 0), u16(out, 0);
    u16(out, static_cast<std::uint16_t>(entries.size())), u16(out, static_cast<std::uint16_t>(entries.size()));
    u32(out, static_cast<std::uint32_t>(central.size())), u32(out, central_offset);
    u16(out, 0);
    return out;
}

}  // namespace wrenfold::game::downloader::testing
