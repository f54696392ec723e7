/*
 * Builds PNG files for tests in two ways and decodes them with a second library for comparison.
 * The handmade files go through png_file, which frames whatever chunks it is given, with
 * zlib_zeros supplying image data that inflates to a chosen number of zero bytes at little cost.
 * sample_png instead fills an image with seeded random samples and has libpng write it into a
 * string. stb_rgba reads a file with stb_image, which shares no code with the libpng writer.
 */
#include "support/image/png_fixture.hpp"

#include <png.h>
#include <zlib.h>

#include <random>
#include <stdexcept>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_NO_STDIO
#define STBI_NO_SIMD
#define STBI_ONLY_PNG
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#include <stb/stb_image.h>
#pragma GCC diagnostic pop

namespace wrenfold::testing::image {

namespace {

// Most significant byte first, as PNG and the zlib trailer want it: 258 becomes 00 00 01 02.
void put32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Deflates `n` zero bytes into `z` and ends with `flush`.
std::string deflate_zeros(z_stream& z, std::uint64_t n, int flush) {
    static const std::string zeros(64 * 1024, '\0');
    std::string out;
    char buffer[16 * 1024];
    for (;;) {
        // The input goes in slices of at most 64 KiB, all from the same block of zeros, so memory
        // for the input does not grow with `n`.
        const std::uint64_t take = std::min<std::uint64_t>(n, zeros.size());
        n -= take;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
        z.avail_in = static_cast<uInt>(take);
        // Only the last slice carries the caller's flush. With `n` zero the loop still runs once,
        // so a stream can be finished without further input.
        const int mode = n == 0 ? flush : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef*>(buffer);
            z.avail_out = sizeof buffer;
            const int ret = deflate(&z, mode);
            // Z_BUF_ERROR only means that nothing was left to do, for example when the call before
            // had filled the output buffer exactly.
            if (ret != Z_OK && ret != Z_STREAM_END && ret != Z_BUF_ERROR) throw std::runtime_error("deflate failed");
            out.append(buffer, sizeof buffer - z.avail_out);
        } while (z.avail_out == 0);
        if (n == 0) return out;
    }
}

void append_png(png_structp png, png_bytep data, std::size_t n) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
void flush_png(png_structp) {}

// Borrowed pointers into buffers of sample_png, which must stay alive until encode returns.
struct Encoding {
    png_colorp palette = nullptr;
    int palette_size = 0;
    png_bytep alphas = nullptr;
    int alpha_count = 0;
    png_color_16p colour = nullptr;
};

// libpng reports failures by longjmp: this frame holds nothing to clean up.
bool encode(png_structp png, png_infop info, const PngShape& s, png_bytepp rows, const Encoding& e) {
    // Returns zero when set up and nonzero when a later libpng call fails and jumps back here, so
    // it must come before those calls.
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_IHDR(png, info, s.width, s.height, s.bit_depth, s.colour_type,
                 s.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    if (e.palette) png_set_PLTE(png, info, e.palette, e.palette_size);
    // Palette images use the alphas, grey and RGB ones the colour; the fields that do not apply
    // stay null or zero.
    if (s.transparency) png_set_tRNS(png, info, e.alphas, e.alpha_count, e.colour);
    png_write_info(png, info);
    png_write_image(png, rows);
    png_write_end(png, nullptr);
    return true;
}

}  // namespace

// Puts the signature in front and frames each chunk, without checking type, order or content, so
// that tests can build broken files as well.
std::string png_file(const std::vector<Chunk>& chunks) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    for (const auto& c : chunks) {
        // The length counts the data alone, while the checksum below covers type and data. An
        // empty IEND thus has length 0 but still a checksum over its four letters.
        put32(out, static_cast<std::uint32_t>(c.data.size()));
        const std::string body = c.type + c.data;
        out += body;
        put32(out, static_cast<std::uint32_t>(
                       crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()))));
    }
    return out;
}

Chunk ihdr(std::uint32_t width, std::uint32_t height, int bit_depth, int colour_type, bool interlaced) {
    Chunk c{"IHDR", {}};
    put32(c.data, width);
    put32(c.data, height);
    c.data.push_back(static_cast<char>(bit_depth));
    c.data.push_back(static_cast<char>(colour_type));
    c.data.push_back(0);  // deflate
    c.data.push_back(0);  // adaptive filters
    c.data.push_back(interlaced ? 1 : 0);
    return c;
}

// Compresses at most two blocks and a remainder, however large `size` is. For 5 MiB + 3 bytes it
// emits the first block, the second one four times, then the last 3 bytes. Without `finish` the
// stream stops at a byte boundary, with no final block and no checksum.
std::string zlib_zeros(std::uint64_t size, bool finish) {
    constexpr std::uint64_t kBlock = 1 << 20;
    z_stream z{};
    // Negative window bits ask for raw deflate. zlib would count only the bytes it was given, not
    // the repeated copies, so header and checksum are added by hand.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK) throw std::runtime_error("deflateInit2");
    std::string out = "\x78\xda";
    const int last = finish ? Z_FINISH : Z_SYNC_FLUSH;
    if (size <= 2 * kBlock) {
        out += deflate_zeros(z, size, last);
    } else {
        // Every block after the first refers back only to zeros, so one
        // block, flushed to a byte boundary, serves for all of them.
        out += deflate_zeros(z, kBlock, Z_SYNC_FLUSH);
        const std::string repeated = deflate_zeros(z, kBlock, Z_SYNC_FLUSH);
        for (std::uint64_t i = 1; i < size / kBlock; ++i) out += repeated;
        // Runs even when the remainder is zero, because the final block that ends the stream comes
        // from here.
        out += deflate_zeros(z, size % kBlock, last);
    }
    deflateEnd(&z);
    // Adler-32 of zeros: the byte sum stays 1 and the second sum counts them.
    if (finish) put32(out, static_cast<std::uint32_t>((size % 65521) << 16 | 1));
    return out;
}

std::string png_bomb(std::uint32_t width, std::uint32_t height, std::uint64_t inflated, BombEnd end) {
    // The inflated size is independent of the width and height declared in the header, so the two
    // can disagree. Any end but Proper leaves the deflate stream open.
    const std::string stream = zlib_zeros(inflated, end == BombEnd::Proper);
    std::vector<Chunk> chunks{ihdr(width, height)};
    constexpr std::size_t kChunk = 64 * 1024;
    // The stream is split over IDAT chunks of 64 KiB, which a decoder joins again. The garbage
    // below meets a block header because the open stream was flushed to a byte boundary.
    for (std::size_t at = 0; at < stream.size(); at += kChunk) chunks.push_back({"IDAT", stream.substr(at, kChunk)});
    // 0xff opens a block of the reserved type 3: no inflater goes past it.
    if (end == BombEnd::Garbage) chunks.push_back({"IDAT", std::string(1024, '\xff')});
    if (end != BombEnd::Cut) chunks.push_back({"IEND", {}});
    return png_file(chunks);
}

std::string png_with(std::uint32_t width, std::uint32_t height, const Chunk& extra) {
    // One filter byte per row plus four bytes per pixel: 2 by 3 pixels need 3 * (1 + 8) = 27
    // zeros. The casts keep the product from wrapping at 32 bits.
    const std::uint64_t rows = static_cast<std::uint64_t>(height) * (1 + static_cast<std::uint64_t>(width) * 4);
    return png_file({ihdr(width, height), extra, {"IDAT", zlib_zeros(rows)}, {"IEND", {}}});
}

std::string sample_png(const PngShape& s, std::uint32_t seed) {
    // The same shape and seed give the same pixels. Samples are drawn first, then palette, then
    // alphas, so reordering the draws changes the picture for a given seed.
    std::mt19937 random(seed);
    const auto byte = [&] { return static_cast<png_byte>(random() & 0xff); };
    const int channels = s.colour_type == PNG_COLOR_TYPE_RGB_ALPHA ? 4
                         : s.colour_type == PNG_COLOR_TYPE_RGB     ? 3
                         : s.colour_type == PNG_COLOR_TYPE_GA      ? 2
                                                                   : 1;
    // Rows are rounded up to whole bytes: 5 grey pixels of 2 bits are 10 bits, so 2 bytes.
    const std::size_t row_bytes = (static_cast<std::size_t>(s.width) * channels * s.bit_depth + 7) / 8;
    std::vector<std::vector<png_byte>> samples(s.height, std::vector<png_byte>(row_bytes));
    for (auto& row : samples)
        for (auto& b : row) b = byte();
    std::vector<png_bytep> rows;
    for (auto& row : samples) rows.push_back(row.data());

    Encoding e;
    std::vector<png_color> palette;
    std::vector<png_byte> alphas;
    png_color_16 colour{};
    if (s.colour_type == PNG_COLOR_TYPE_PALETTE) {
        // One entry for each value the bit depth can express, 16 at depth 4, so no random index
        // falls outside the palette.
        palette.resize(std::size_t{1} << s.bit_depth);
        for (auto& c : palette) c = {byte(), byte(), byte()};
        e.palette = palette.data();
        e.palette_size = static_cast<int>(palette.size());
        // Only the first half of the entries get an alpha; PNG treats those without one as opaque.
        alphas.resize(std::max<std::size_t>(1, palette.size() / 2));
        for (auto& a : alphas) a = byte();
        e.alphas = alphas.data();
        e.alpha_count = static_cast<int>(alphas.size());
    } else if (s.transparency) {
        // The first pixel's colour, so that at least one pixel turns transparent.
        const auto sample = [&](std::size_t i) -> png_uint_16 {
            const png_byte* p = samples[0].data();
            // 16-bit samples are stored high byte first, so sample 1 is made of bytes 2 and 3.
            if (s.bit_depth == 16) return static_cast<png_uint_16>(p[2 * i] << 8 | p[2 * i + 1]);
            // The first pixel sits in the high bits: at depth 2 the byte 0xb4 gives 0xb4 >> 6 = 2.
            return static_cast<png_uint_16>(p[0] >> (8 - s.bit_depth));  // grey: the first sample only
        };
        if (s.colour_type == PNG_COLOR_TYPE_GRAY) {
            colour.gray = sample(0);
        } else {
            colour.red = s.bit_depth == 16 ? sample(0) : samples[0][0];
            colour.green = s.bit_depth == 16 ? sample(1) : samples[0][1];
            colour.blue = s.bit_depth == 16 ? sample(2) : samples[0][2];
        }
        e.colour = &colour;
    }

    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    if (!info) throw std::runtime_error("libpng writer");
    png_set_write_fn(png, &out, &append_png, &flush_png);
    const bool ok = encode(png, info, s, rows.data(), e);
    // Runs before the result is tested, so the writer is freed on failure as well.
    png_destroy_write_struct(&png, &info);
    if (!ok) throw std::runtime_error("libpng could not write the sample");
    return out;
}

// Asks for four channels whatever the file holds, so the result is comparable for every colour
// type. Nothing is returned when stb_image rejects the bytes.
std::optional<wrenfold::image::Rgba> stb_rgba(const std::string& bytes) {
    int w = 0, h = 0, channels = 0;
    stbi_uc* data = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &w, &h, &channels, 4);
    if (!data) return std::nullopt;
    // The vector takes its own copy of the pixels, so the decoder's buffer can be freed right
    // after.
    wrenfold::image::Rgba out{w, h, std::vector<std::uint8_t>(data, data + static_cast<std::size_t>(w) * h * 4)};
    stbi_image_free(data);
    return out;
}

}  // namespace wrenfold::testing::image
