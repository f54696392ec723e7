#include "platform/image/decode.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/image/png_read.hpp"

// Only the formats a skin or a head may come in are compiled in; PNG is
// read by libpng (png_read.cpp), which bounds what its data may inflate to.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_FAILURE_USERMSG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_MAX_DIMENSIONS (1 << 24)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace wrenfold::image {

namespace {

int length(std::span<const std::uint8_t> bytes) {
    // stb counts in int; anything longer is no picture we take anyway.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) throw DecodeError("image data too large");
    return static_cast<int>(bytes.size());
}

// stb_image builds a JPEG Huffman table from its 16 counts without checking
// that they add up to at most 256 codes, and writes past its tables when they
// do. The markers are walked the way stb walks them (bytes between segments
// skipped one by one, fill bytes before a marker, a table's bytes read past
// its segment or as zeros past the end) and such a table is refused first.
bool jpeg_tables_fit(std::span<const std::uint8_t> bytes) {
    if (bytes.empty() || bytes[0] != 0xFF) return true;  // not what stb takes as JPEG
    const auto at = [&](std::size_t i) -> unsigned { return i < bytes.size() ? bytes[i] : 0; };
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (bytes[i] != 0xFF) {
            ++i;
            continue;
        }
        while (i < bytes.size() && bytes[i] == 0xFF) ++i;
        if (i >= bytes.size()) break;
        const unsigned marker = bytes[i++];
        // Markers without a length: SOI, EOI, RSTn, TEM and a stuffed zero.
        if (marker == 0xD8 || marker == 0xD9 || (marker >= 0xD0 && marker <= 0xD7) || marker == 0x01 ||
            marker == 0x00)
            continue;
        const std::size_t length = (at(i) << 8) | at(i + 1);
        if (marker == 0xC4) {
            long left = static_cast<long>(length) - 2;
            std::size_t table = i + 2;
            while (left > 0) {
                unsigned codes = 0;
                for (std::size_t k = 1; k <= 16; ++k) codes += at(table + k);
                if (codes > 256) return false;
                table += 17 + codes;
                left -= 17 + static_cast<long>(codes);
            }
        }
        i += std::max<std::size_t>(length, 2);
    }
    return true;
}

// stb_image takes abs() of a BMP's signed height, which has no value for the
// lowest one (a Windows header of 40 bytes or more keeps it 22 bytes in).
bool bmp_height_fits(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 26 || bytes[0] != 'B' || bytes[1] != 'M') return true;
    const auto le32 = [&](std::size_t i) {
        return static_cast<std::uint32_t>(bytes[i]) | (static_cast<std::uint32_t>(bytes[i + 1]) << 8) |
               (static_cast<std::uint32_t>(bytes[i + 2]) << 16) | (static_cast<std::uint32_t>(bytes[i + 3]) << 24);
    };
    return le32(14) == 12 || le32(22) != 0x80000000u;
}

}  // namespace

DecodeError too_large(std::uint32_t width, std::uint32_t height) {
    return DecodeError(fmt::format("image too large: {}×{} (at most {} on a side)", width, height, kMaxSide));
}

std::optional<Size> measure(std::span<const std::uint8_t> bytes) {
    if (png::is_png(bytes)) return png::measure(bytes);
    int w = 0, h = 0, channels = 0;
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    if (!jpeg_tables_fit(bytes)) return std::nullopt;
    if (!stbi_info_from_memory(bytes.data(), static_cast<int>(bytes.size()), &w, &h, &channels)) return std::nullopt;
    // A top-down BMP states its height negative; stb reads as many rows.
    const bool bmp = bytes.size() >= 2 && bytes[0] == 'B' && bytes[1] == 'M';
    const std::int64_t rows = bmp && h < 0 ? -static_cast<std::int64_t>(h) : h;
    if (w <= 0 || rows <= 0) return std::nullopt;
    return Size{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(rows)};
}

Rgba decode(std::span<const std::uint8_t> bytes) {
    if (png::is_png(bytes)) return png::decode(bytes);
    const int n = length(bytes);
    if (!jpeg_tables_fit(bytes)) throw DecodeError("Corrupt JPEG: a Huffman table holds more than 256 codes");
    if (!bmp_height_fits(bytes)) throw DecodeError("Corrupt BMP: its height is out of range");
    if (const auto size = measure(bytes); size && (size->width > kMaxSide || size->height > kMaxSide))
        throw too_large(size->width, size->height);
    int w = 0, h = 0, channels = 0;
    std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> data(
        stbi_load_from_memory(bytes.data(), n, &w, &h, &channels, 4), &stbi_image_free);
    if (!data) {
        const char* reason = stbi_failure_reason();
        throw DecodeError(reason ? reason : "unknown image format");
    }
    if (w > static_cast<int>(kMaxSide) || h > static_cast<int>(kMaxSide))
        throw too_large(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    // stb hands out a picture of no rows (an OS/2 bitmap of height 0).
    if (w <= 0 || h <= 0) throw DecodeError("image has no pixels");
    Rgba out;
    out.width = w;
    out.height = h;
    out.pixels.assign(data.get(), data.get() + static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
    return out;
}

}  // namespace wrenfold::image
