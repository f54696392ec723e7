/*
 * Crops, overlays and scales RGBA pictures whose rows are packed without padding, four bytes to a
 * pixel. offset() turns coordinates into a byte position for all three operations, so `pixels`
 * must really hold width * height * 4 bytes. crop and scale_nearest return a new picture, while
 * composite_over changes its first argument in place.
 */
#include "platform/image/ops.hpp"

#include <algorithm>
#include <cstring>

// A fused multiply-add rounds once instead of twice and would change the
// blended pixels in the last bit; the results must not depend on the CPU.
#pragma GCC optimize("fp-contract=off")

namespace wrenfold::image {

namespace {

// Widened before multiplying so that large pictures do not overflow 32 bits. In a picture 10 wide,
// (3, 2) is at (2 * 10 + 3) * 4 = 92.
std::size_t offset(const Rgba& p, std::uint32_t x, std::uint32_t y) {
    return (static_cast<std::size_t>(y) * static_cast<std::size_t>(p.width) + x) * 4;
}

}  // namespace

Rgba crop(const Rgba& picture, std::uint32_t x, std::uint32_t y, std::uint32_t width, std::uint32_t height) {
    // A negative side would turn into a huge unsigned number, so it counts as 0.
    const auto w = static_cast<std::uint32_t>(std::max(picture.width, 0));
    const auto h = static_cast<std::uint32_t>(std::max(picture.height, 0));
    // The corner is clamped first so that `w - x` cannot wrap below zero. With w = 10, x = 8 and
    // width = 5 leave 2 columns; x = 20 becomes 10 and leaves none.
    x = std::min(x, w);
    y = std::min(y, h);
    width = std::min(width, w - x);
    height = std::min(height, h - y);
    Rgba out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    // An empty rectangle has no rows to copy (and no buffer to copy into).
    if (width == 0 || height == 0) return out;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    for (std::uint32_t row = 0; row < height; ++row)
        std::memcpy(out.pixels.data() + offset(out, 0, row), picture.pixels.data() + offset(picture, x, y + row),
                    static_cast<std::size_t>(width) * 4);
    return out;
}

void composite_over(Rgba& base, const Rgba& top) {
    const int width = std::min(base.width, top.width);
    const int height = std::min(base.height, top.height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* src = top.pixels.data() + offset(top, x, y);
            std::uint8_t* dst = base.pixels.data() + offset(base, x, y);
            if (src[3] == 0) continue;
            if (src[3] == 255) {
                std::memcpy(dst, src, 4);
                continue;
            }
            const float a_top = static_cast<float>(src[3]) / 255.0f;
            const float a_base = static_cast<float>(dst[3]) / 255.0f;
            // The alpha of the two layers together. Alpha 128 over alpha 128 gives about 0.752,
            // stored as 191.
            const float a = (a_top + a_base) - a_top * a_base;
            if (a == 0.0f) continue;
            for (int c = 0; c < 3; ++c) {
                const float c_top = static_cast<float>(src[c]) / 255.0f;
                const float c_base = static_cast<float>(dst[c]) / 255.0f;
                // Stored colours are not multiplied by their alpha, so each is weighted by its
                // share and the sum divided by the joint alpha. In the case above, 255 over 0
                // gives about 0.6675, stored as 170.
                const float blended = (c_base * a_base * (1.0f - a_top) + c_top * a_top) / a;
                dst[c] = static_cast<std::uint8_t>(blended * 255.0f);
            }
            dst[3] = static_cast<std::uint8_t>(a * 255.0f);
        }
    }
}

Rgba scale_nearest(const Rgba& picture, std::uint32_t width, std::uint32_t height) {
    Rgba out;
    out.width = static_cast<int>(width);
    out.height = static_cast<int>(height);
    if (picture.width <= 0 || picture.height <= 0) {
        out.pixels.assign(static_cast<std::size_t>(width) * height * 4, 0);
        return out;
    }
    if (static_cast<std::uint32_t>(picture.width) == width && static_cast<std::uint32_t>(picture.height) == height)
        return picture;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 4);
    const float rx = static_cast<float>(picture.width) / static_cast<float>(width);
    const float ry = static_cast<float>(picture.height) / static_cast<float>(height);
    // The last valid column and row; sampling is capped there in case float rounding lands one
    // past the edge.
    const auto last_x = static_cast<std::uint32_t>(picture.width - 1);
    const auto last_y = static_cast<std::uint32_t>(picture.height - 1);
    for (std::uint32_t y = 0; y < height; ++y) {
        const auto sy = std::min(static_cast<std::uint32_t>((static_cast<float>(y) + 0.5f) * ry), last_y);
        for (std::uint32_t x = 0; x < width; ++x) {
            // The half picks the pixel's centre. From 4 columns to 2, rx is 2 and columns 1 and 3
            // are taken; from 2 to 4, rx is 0.5 and the columns are 0, 0, 1, 1.
            const auto sx = std::min(static_cast<std::uint32_t>((static_cast<float>(x) + 0.5f) * rx), last_x);
            std::memcpy(out.pixels.data() + offset(out, x, y), picture.pixels.data() + offset(picture, sx, sy), 4);
        }
    }
    return out;
}

}  // namespace wrenfold::image
