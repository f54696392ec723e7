#pragma once

// Small image encoders for pictures the program draws itself.

#include <cstdint>
#include <vector>

namespace wrenfold::image {

// An 8-bit RGBA picture, rows top to bottom.
struct Rgba {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // width * height * 4
};

// A PNG file of the picture.
std::vector<std::uint8_t> encode_png(const Rgba& picture);

// A looping animated GIF of indexed frames of one size that share one
// palette of at most 256 RGB colours; each frame shows for `delay_cs`
// hundredths of a second.
struct IndexedFrame {
    std::vector<std::uint8_t> indices;  // width * height palette indices
};
std::vector<std::uint8_t> encode_gif(int width, int height, const std::vector<std::uint32_t>& palette_rgb,
                                     const std::vector<IndexedFrame>& frames, int delay_cs);

}  // namespace wrenfold::image
