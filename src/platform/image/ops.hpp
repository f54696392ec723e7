#pragma once

// The few picture operations the program needs on RGBA pictures: cutting out
// a rectangle, laying one picture over another, and nearest-neighbour
// scaling. Arithmetic is single-precision and never fused, so results are the
// same on every machine. Pure functions; safe from any thread.

#include <cstdint>

#include "platform/image/encode.hpp"

namespace wrenfold::image {

// The rectangle at (x, y) of `width` × `height`, clamped to the picture: it
// starts at min(x, W), min(y, H) and is at most what remains to the right
// and below. A rectangle wholly outside gives an empty picture.
Rgba crop(const Rgba& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height);

// Lays `top` over `base` at (0, 0), "source over", on the area both cover;
// `base` keeps its size. Alpha 0 leaves a pixel, 255 replaces it, anything
// between is blended in float with each channel divided by 255 and the
// results truncated.
void composite_over(Rgba& base, const Rgba& top);

// `picture` scaled to `width` × `height` by nearest neighbour, sampling each
// output pixel's centre. Same size: an unchanged copy. An empty picture gives
// a fully transparent one.
Rgba scale_nearest(const Rgba& picture, std::uint32_t width, std::uint32_t height);

}  // namespace wrenfold::image
