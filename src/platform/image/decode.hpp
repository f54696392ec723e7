#pragma once

// Reading pictures: PNG, JPEG, GIF (first frame) and BMP, recognised from
// their leading bytes, to 8-bit RGBA. Safe to call from any thread.
//
// What a picture may cost. A small file may claim a huge picture, and a
// small PNG may hold compressed data that inflate to gigabytes, so:
// - a width or height above kMaxSide is refused from the header, before
//   anything the size of the picture is allocated (every format);
// - PNG is read by libpng's progressive reader row by row straight into a
//   buffer of the size the header states: a PNG costs its pixels (width ×
//   height × 4 bytes) plus about kPngWorkingBytes, whatever its data would
//   inflate to. The image data are inflated only as far as the last row
//   needs and at most one row beyond, to see whether they end there; data
//   that go on are refused and never inflated further. Ancillary chunks
//   other than tRNS are skipped unread (compressed text and colour profiles
//   included); libpng keeps at most kPngChunkLimit of a chunk's data;
// - JPEG, GIF and BMP go through stb_image, whose buffers follow the stated
//   size (kMaxSide bounds them).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/image/encode.hpp"

namespace wrenfold::image {

// A picture that cannot be read; what() is the decoder's description. The
// bytes are not accepted: Invalid.
class DecodeError : public Error {
  public:
    explicit DecodeError(std::string message) : Error(std::move(message), ErrorKind::Invalid) {}
};

// The largest width or height decode() accepts: a small file may claim a
// huge picture, and the pixels would cost gigabytes.
inline constexpr std::uint32_t kMaxSide = 4096;

// The most libpng keeps of one chunk's data (the palette and tRNS are at
// most 768 bytes; the other chunks are skipped).
inline constexpr std::size_t kPngChunkLimit = 64 * 1024;

// About what a PNG read costs besides its pixels at kMaxSide: libpng's state,
// two rows of up to 8 bytes a pixel and zlib's 32 KiB window. A file that
// ends inside a chunk adds a copy of that chunk's part.
inline constexpr std::size_t kPngWorkingBytes = 192 * 1024;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a picture's header states, read without decoding its pixels;
// nothing when the header is not one of the four formats.
std::optional<Size> measure(std::span<const std::uint8_t> bytes);

// The whole picture as RGBA: grey becomes equal red, green and blue, a
// missing alpha channel 255, 16-bit channels 8-bit (their high byte). Throws
// DecodeError when the bytes are no picture of the four formats, are cut
// short, state a side above kMaxSide, have no pixels, or (PNG) hold more
// image data than the stated size has pixels for; also, before stb_image
// reads them, for a JPEG Huffman table of more than 256 codes and a BMP of
// the lowest signed height, which stb mishandles. PNG checksums (chunk CRCs, Adler-32) are
// not checked, and nothing after the image data is read.
Rgba decode(std::span<const std::uint8_t> bytes);

}  // namespace wrenfold::image
