#pragma once

// The PNG half of decode.hpp, on libpng (the limits are stated there).

#include <cstdint>
#include <optional>
#include <span>

#include "platform/image/decode.hpp"

namespace wrenfold::image {

// The refusal of a picture that states a side above kMaxSide, in any format.
DecodeError too_large(std::uint32_t width, std::uint32_t height);

}  // namespace wrenfold::image

namespace wrenfold::image::png {

// Whether the bytes begin with the PNG signature.
bool is_png(std::span<const std::uint8_t> bytes);

// The size the header states; nothing when libpng cannot read as far as
// the image data.
std::optional<Size> measure(std::span<const std::uint8_t> bytes);

// The picture as RGBA, as image::decode describes.
Rgba decode(std::span<const std::uint8_t> bytes);

}  // namespace wrenfold::image::png
