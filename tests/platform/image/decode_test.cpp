#include "platform/image/decode.hpp"

#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include "platform/image/ops.hpp"

namespace wrenfold::image {
namespace {

Rgba gradient(int w, int h) {
    Rgba p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
    for (int i = 0; i < w * h; ++i) {
        p.pixels[i * 4 + 0] = static_cast<std::uint8_t>(i);
        p.pixels[i * 4 + 1] = static_cast<std::uint8_t>(i * 3);
        p.pixels[i * 4 + 2] = static_cast<std::uint8_t>(255 - i);
        p.pixels[i * 4 + 3] = static_cast<std::uint8_t>(i * 7);
    }
    return p;
}

void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

TEST(ImageDecode, ReadsPngAndBmpToRgbaAndMeasuresWithoutDecoding) {
    const Rgba picture = gradient(5, 3);
    const auto png = encode_png(picture);
    EXPECT_EQ(decode(png).pixels, picture.pixels);
    const auto size = measure(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 5u);
    EXPECT_EQ(size->height, 3u);

    // A picture without alpha gets 255; 3-channel BMP.
    std::vector<std::uint8_t> rgb{10, 20, 30, 40, 50, 60}, bmp;
    ASSERT_TRUE(stbi_write_bmp_to_func(&append, &bmp, 2, 1, 3, rgb.data()));
    EXPECT_EQ(decode(bmp).pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(ImageDecode, RefusesWhatIsNoPictureCutShortOrHuge) {
    const std::vector<std::uint8_t> junk{'h', 'e', 'l', 'l', 'o'};
    EXPECT_FALSE(measure(junk));
    EXPECT_THROW(decode(junk), DecodeError);

    auto png = encode_png(gradient(16, 16));
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    EXPECT_THROW(decode(cut), DecodeError);

    // The header claims 5000 × 16: refused before any pixel is decoded.
    png[16] = 0;
    png[17] = 0;
    png[18] = 0x13;
    png[19] = 0x88;
    ASSERT_EQ(measure(png)->width, 5000u);
    try {
        decode(png);
        ADD_FAILURE() << "decoded";
    } catch (const DecodeError& e) {
        EXPECT_NE(std::string(e.what()).find("5000×16"), std::string::npos) << e.what();
    }
}

TEST(ImageOps, CropClampsToThePictureAndScalingSamplesCentres) {
    const Rgba picture = gradient(4, 4);
    const Rgba corner = crop(picture, 3, 2, 8, 8);
    EXPECT_EQ(corner.width, 1);
    EXPECT_EQ(corner.height, 2);
    EXPECT_EQ(corner.pixels[0], picture.pixels[(2 * 4 + 3) * 4]);
    EXPECT_EQ(crop(picture, 9, 9, 8, 8).pixels.size(), 0u);
    // No columns but rows: nothing is copied.
    const Rgba sliver = crop(picture, 9, 1, 8, 8);
    EXPECT_EQ(sliver.width, 0);
    EXPECT_EQ(sliver.height, 3);
    EXPECT_TRUE(sliver.pixels.empty());

    const Rgba up = scale_nearest(crop(picture, 0, 0, 2, 2), 4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(up.pixels[(y * 4 + x) * 4], picture.pixels[((y / 2) * 4 + x / 2) * 4]) << x << "," << y;
    const Rgba empty = scale_nearest(Rgba{}, 3, 3);
    EXPECT_EQ(empty.pixels, std::vector<std::uint8_t>(36, 0));
}

}  // namespace
}  // namespace wrenfold::image
