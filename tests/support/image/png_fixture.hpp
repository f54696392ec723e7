#pragma once

// PNG fixtures for tests and benchmarks, made at run time: files laid out
// chunk by chunk (for bombs and damage no encoder writes), pictures of every
// colour type and bit depth written by libpng's encoder, and stb_image's
// reading of a picture as the peer that decoded pictures are compared with.
//
//   const std::string bomb = png_bomb(64, 64, 2ull << 30);  // a 2 MB file, 2 GiB of image data
//   const std::string sheet = sample_png({.width = 13, .height = 7, .colour_type = PNG_COLOR_TYPE_PALETTE,
//                                         .bit_depth = 2, .interlaced = true, .transparency = true}, 1);

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/image/encode.hpp"

namespace wrenfold::testing::image {

struct Chunk {
    std::string type;  // four letters: "IHDR", "IDAT", ...
    std::string data;
};

// The signature and the chunks, each with its length and CRC.
std::string png_file(const std::vector<Chunk>& chunks);

// An IHDR chunk. Colour types and bit depths as the PNG format numbers them.
Chunk ihdr(std::uint32_t width, std::uint32_t height, int bit_depth = 8, int colour_type = 6, bool interlaced = false);

// A zlib stream of `size` zero bytes, made in time and memory that do not
// grow with the size (one deflated block repeated). Without `finish` it stops
// after the last block, as if cut there: no final block, no Adler-32.
std::string zlib_zeros(std::uint64_t size, bool finish = true);

// What follows the zeros of a bomb.
enum class BombEnd {
    Proper,   // the stream ends; IEND follows
    Garbage,  // an IDAT of bytes that are no deflate data, then IEND
    Cut,      // nothing: the file ends in the middle of the stream
};

// An 8-bit RGBA PNG of width × height whose image data inflate to
// `inflated` zero bytes, in IDAT chunks of 64 KiB. Exactly height × (1 +
// width × 4) bytes is a proper, fully transparent picture; anything beyond
// is data past its rows.
std::string png_bomb(std::uint32_t width, std::uint32_t height, std::uint64_t inflated,
                     BombEnd end = BombEnd::Proper);

// A proper fully transparent width × height RGBA picture with `extra` put
// before its image data (an ancillary chunk to be skipped, say).
std::string png_with(std::uint32_t width, std::uint32_t height, const Chunk& extra);

struct PngShape {
    std::uint32_t width = 8;
    std::uint32_t height = 8;
    int colour_type = 6;  // PNG_COLOR_TYPE_*
    int bit_depth = 8;
    bool interlaced = false;
    // A tRNS chunk: some palette entries' alpha, or a colour that occurs in
    // the picture for grey and RGB.
    bool transparency = false;
};

// A picture of that shape with pseudo-random samples from `seed`, through
// libpng's encoder (which chooses each row's filter).
std::string sample_png(const PngShape& shape, std::uint32_t seed);

// stb_image's reading of a PNG as RGBA; nothing when it refuses the bytes.
std::optional<wrenfold::image::Rgba> stb_rgba(const std::string& bytes);

}  // namespace wrenfold::testing::image
