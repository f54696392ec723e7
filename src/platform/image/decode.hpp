#pragma once

// Reading pictures: PNG, JPEG, GIF (first frame) and BMP, recognised from
// their leading bytes, to 8-bit RGBA. Safe to call from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/image/encode.hpp"

namespace wrenfold::image {

// A picture that cannot be read; what() is the decoder's description.
class DecodeError : public Error {
  public:
    using Error::Error;
};

// The largest width or height decode() accepts: a small file may claim a
// huge picture, and the pixels would cost gigabytes.
inline constexpr std::uint32_t kMaxSide = 4096;

struct Size {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

// The size a picture's header states, read without decoding its pixels;
// nothing when the header is not one of the four formats.
std::optional<Size> measure(std::span<const std::uint8_t> bytes);

// The whole picture as RGBA: grey becomes equal red, green and blue, a
// missing alpha channel 255, 16-bit channels 8-bit. Throws DecodeError when
// the bytes are no picture of the four formats, are cut short, or state a
// side above kMaxSide.
Rgba decode(std::span<const std::uint8_t> bytes);

}  // namespace wrenfold::image
