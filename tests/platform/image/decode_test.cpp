/*
 * Runs pictures built in memory through the decoder, its size reader and two pixel operations,
 * crop and nearest-neighbour scaling. Decoded pixels are compared with the values they were made
 * from or with what stb reads from the same bytes; refusals are mostly compared by the text of
 * their DecodeError. The helpers carry the data: gradient makes pixels with known values, span_of
 * lends a string's bytes to the decoder, and refusal turns the outcome of a decode into text. The
 * oversized PNG inputs are long runs of zeros that deflate to about 2 MB.
 */
#include "platform/image/decode.hpp"

#include <gtest/gtest.h>

#include <png.h>
#include <stb/stb_image_write.h>

#include "platform/image/ops.hpp"
#include "support/image/png_fixture.hpp"

namespace wrenfold::image {
namespace {

// Pixel i gets the bytes i, 3i, 255 - i and 7i, each modulo 256, so a swapped channel or a shifted
// row shows up in a comparison. Pixel 14, the last of a 5 × 3 picture, is 14, 42, 241, 98.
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

// Write callback for stb, which may hand over one file in several pieces: each piece has to go
// after the earlier ones, and the context is the vector that collects them.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    out->insert(out->end(), static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + size);
}

TEST(ImageDecode, ReadsPngAndBmpToRgbaAndMeasuresWithoutDecoding) {
    // Unequal sides make a swap of width and height visible.
    const Rgba picture = gradient(5, 3);
    const auto png = encode_png(picture);
    EXPECT_EQ(decode(png).pixels, picture.pixels);
    const auto size = measure(png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 5u);
    EXPECT_EQ(size->height, 3u);

    // A picture without alpha gets 255; 3-channel BMP.
    std::vector<std::uint8_t> rgb{10, 20, 30, 40, 50, 60}, bmp;
    // Two pixels in one row of 3 bytes each. BMP stores the channels as blue, green, red and pads
    // the row, so the expected bytes also show that the order is restored and the padding dropped.
    ASSERT_TRUE(stbi_write_bmp_to_func(&append, &bmp, 2, 1, 3, rgb.data()));
    EXPECT_EQ(decode(bmp).pixels, (std::vector<std::uint8_t>{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(ImageDecode, RefusesWhatIsNoPictureCutShortOrHuge) {
    const std::vector<std::uint8_t> junk{'h', 'e', 'l', 'l', 'o'};
    // The two entry points report failure differently: measure gives an empty result, decode
    // throws.
    EXPECT_FALSE(measure(junk));
    EXPECT_THROW(decode(junk), DecodeError);

    auto png = encode_png(gradient(16, 16));
    std::vector<std::uint8_t> cut(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    EXPECT_THROW(decode(cut), DecodeError);

    // The header claims 5000 × 16: refused before any pixel is decoded.
    png[16] = 0;
    // The width is a big-endian number at offset 16, after 8 bytes of signature, 4 of chunk length
    // and 4 of chunk type. 0x00001388 is 5000. The chunk's checksum is left as it was, so neither
    // the size nor this refusal may depend on it.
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

namespace fixture = testing::image;

// The span borrows the string's bytes. A temporary may be passed because it lives until the end of
// the full expression, by which time decode has returned its own pixels.
std::span<const std::uint8_t> span_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Gives "decoded" for a picture that was taken, so an unexpected success fails a text comparison
// instead of passing unseen. Exceptions other than DecodeError are let through and fail the test.
std::string refusal(const std::string& png) {
    try {
        decode(span_of(png));
        return "decoded";
    } catch (const DecodeError& e) {
        return e.what();
    }
}

// The last check cuts the end marker, the 272 symbols and 10 of the 16 counts from the oversized
// file. The 6 counts left add up to 6 × 17 = 102 codes, which fit, so the message about too many
// codes must not appear.
TEST(ImageDecode, AJpegHuffmanTableOfMoreThan256CodesIsRefusedBeforeStbBuildsIt) {
    // SOI, then a table whose 16 counts add up to 272 codes: stb would write
    // past its tables building it. Before it, a table that fits (256 codes).
    const auto table = [](std::uint8_t per_length) {
        std::string t = "\xFF\xC4";
        // The length field counts its own 2 bytes, the table's class and number byte, the 16
        // counts and the symbols. For 17 codes per length that is 2 + 17 + 272 = 291, written as
        // 0x01 0x23.
        const std::size_t length = 2 + 17 + 16u * per_length;
        t += static_cast<char>(length >> 8);
        t += static_cast<char>(length & 0xFF);
        t += '\0';
        t += std::string(16, static_cast<char>(per_length));
        t += std::string(16u * per_length, '\0');
        return t;
    };
    const std::string fits = "\xFF\xD8" + table(16) + "\xFF\xD9";
    // The two extra 0xFF bytes are fill, which JPEG allows before a marker; a scan that does not
    // step over them would miss the second table.
    const std::string over = "\xFF\xD8" + table(16) + "\xFF\xFF" + table(17) + "\xFF\xD9";
    // With no frame in it this file is no picture either, so only the reason is checked, not
    // success.
    EXPECT_NE(refusal(fits), "Corrupt JPEG: a Huffman table holds more than 256 codes");
    EXPECT_EQ(refusal(over), "Corrupt JPEG: a Huffman table holds more than 256 codes");
    EXPECT_FALSE(measure(span_of(over)));
    // Its counts cut off by the end of the file read as zeros, as stb reads them.
    EXPECT_NE(refusal(over.substr(0, over.size() - 2 - 16u * 17 - 10)),
              "Corrupt JPEG: a Huffman table holds more than 256 codes");
}

TEST(ImageDecode, BmpHeightsStbCannotTakeAreRefused) {
    // BMP header fields are little-endian: 58 becomes the bytes 3A 00 00 00.
    const auto le32 = [](std::uint32_t v) {
        std::string out;
        for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>(v >> shift);
        return out;
    };
    // A Windows bitmap of 1 × INT_MIN (stb would take abs() of it) and an
    // OS/2 bitmap of 66 × 0 (stb hands out a picture of no rows).
    const std::string lowest = "BM" + le32(58) + le32(0) + le32(54) + le32(40) + le32(1) + le32(0x80000000u) +
                               std::string("\x01\x00\x18\x00", 4) + std::string(24, '\0') + "\x01\x02\x03\x00";
    // The file header takes 14 bytes and the OS/2 header 12, so the pixels start at 26, and 8 more
    // bytes make 34. The 0x42 is the width of 66 and the two zero bytes after it the height.
    // Literals with NUL bytes in them need the explicit length, or they would end at the first
    // one.
    const std::string os2 = "BM" + le32(34) + le32(0) + le32(26) + le32(12) +
                            std::string("\x42\x00\x00\x00\x01\x00\x18\x00", 8) + std::string(8, '\0');
    EXPECT_EQ(refusal(lowest), "Corrupt BMP: its height is out of range");
    EXPECT_EQ(refusal(os2), "image has no pixels");
}

TEST(ImageDecode, PngOfEveryColourTypeDepthAndInterlaceReadsAsStbReadsIt) {
    struct Case {
        const char* name;
        fixture::PngShape shape;
    };
    const int grey = PNG_COLOR_TYPE_GRAY, ga = PNG_COLOR_TYPE_GA, rgb = PNG_COLOR_TYPE_RGB,
              rgba = PNG_COLOR_TYPE_RGBA, palette = PNG_COLOR_TYPE_PALETTE;
    // Widths such as 13 leave unused bits at the end of a row at depths of 1, 2 and 4. The tiny
    // interlaced pictures leave some of the seven Adam7 passes without pixels: 1 × 1 has pixels in
    // the first pass only.
    const std::vector<Case> cases = {
        {"rgba", {64, 64, rgba, 8}},
        {"rgba 16", {13, 7, rgba, 16}},
        {"rgb", {13, 7, rgb, 8}},
        {"rgb with tRNS", {13, 7, rgb, 8, false, true}},
        {"rgb 16 with tRNS", {9, 5, rgb, 16, false, true}},
        {"grey", {13, 7, grey, 8}},
        {"grey 1", {13, 7, grey, 1}},
        {"grey 2 with tRNS", {13, 7, grey, 2, false, true}},
        {"grey 4", {13, 7, grey, 4}},
        {"grey 16 with tRNS", {13, 7, grey, 16, false, true}},
        {"grey and alpha", {13, 7, ga, 8}},
        {"grey and alpha 16", {13, 7, ga, 16}},
        {"palette 8 with tRNS", {64, 32, palette, 8, false, true}},
        {"palette 4", {13, 7, palette, 4}},
        {"palette 2 with tRNS", {13, 7, palette, 2, false, true}},
        {"palette 1", {13, 7, palette, 1}},
        {"interlaced rgba", {64, 64, rgba, 8, true}},
        {"interlaced rgba 1 × 1", {1, 1, rgba, 8, true}},
        {"interlaced grey 16 5 × 1", {5, 1, grey, 16, true}},
        {"interlaced palette 2 3 × 2", {3, 2, palette, 2, true, true}},
        {"interlaced rgb with tRNS 13 × 7", {13, 7, rgb, 8, true, true}},
        {"interlaced grey 1 2 × 9", {2, 9, grey, 1, true}},
    };
    // A new seed for each case, yet the same one on each run, so a failure can be repeated.
    std::uint32_t seed = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string png = fixture::sample_png(c.shape, seed++);
        const auto peer = fixture::stb_rgba(png);
        // Without stb's own result there is nothing to compare with, so the test stops here.
        ASSERT_TRUE(peer);
        const Rgba ours = decode(span_of(png));
        EXPECT_EQ(ours.width, peer->width);
        EXPECT_EQ(ours.height, peer->height);
        EXPECT_EQ(ours.pixels, peer->pixels);
        const auto size = measure(span_of(png));
        ASSERT_TRUE(size);
        EXPECT_EQ(size->width, c.shape.width);
        EXPECT_EQ(size->height, c.shape.height);
    }
}

TEST(ImageDecode, PngImageDataPastTheLastRowAreRefusedWithoutInflatingThem) {
    // Each row is one filter byte and 64 × 4 bytes of pixels: 64 × 257 = 16448. Taking 257 off, as
    // a later check does, leaves exactly 63 rows.
    const std::uint64_t rows = 64 * (1 + 64 * 4);
    // The fixture is right: exactly the rows' bytes make a transparent picture.
    const Rgba exact = decode(span_of(fixture::png_bomb(64, 64, rows)));
    EXPECT_EQ(exact.width, 64);
    EXPECT_EQ(exact.pixels, std::vector<std::uint8_t>(64 * 64 * 4, 0));

    // What follows the 2 GiB of zeros differs; a reader that inflated them
    // all would see the end, the garbage or the cut. This one stops a row
    // past the last and gives the same answer for all three.
    const std::string past = "the image data go on past the 64×64 pixels its header states";
    const std::vector<std::pair<const char*, std::string>> bombs = {
        {"one byte more", fixture::png_bomb(64, 64, rows + 1)},
        {"2 GiB, ending", fixture::png_bomb(64, 64, 2ull << 30)},
        {"2 GiB, then garbage", fixture::png_bomb(64, 64, 2ull << 30, fixture::BombEnd::Garbage)},
        {"2 GiB, cut", fixture::png_bomb(64, 64, 2ull << 30, fixture::BombEnd::Cut)},
        {"interlaced, 1 GiB", fixture::png_file({fixture::ihdr(64, 64, 8, PNG_COLOR_TYPE_RGBA, true),
                                                 {"IDAT", fixture::zlib_zeros(1ull << 30)},
                                                 {"IEND", {}}})},
    };
    for (const auto& [name, png] : bombs) {
        SCOPED_TRACE(name);
        // Confirms that the input itself is small, so that the size of what it inflates to is what
        // is being tried.
        EXPECT_LT(png.size(), 2'200'000u);  // about 2 MB
        EXPECT_EQ(refusal(png), past);
    }

    // Data that end too early are refused as well, whatever the reason.
    EXPECT_EQ(refusal(fixture::png_bomb(64, 64, rows - 257)), "the image data end after 63 of 64 rows");
    // A header and nothing after it: no row was begun, so the message names no row count.
    EXPECT_EQ(refusal(fixture::png_file({fixture::ihdr(64, 64)})), "the file is cut short");
    const std::string noise = fixture::sample_png({64, 64, PNG_COLOR_TYPE_RGBA, 8}, 7);
    // How many rows half of the compressed data yields depends on the compressor, so only the
    // start of the message is fixed.
    EXPECT_TRUE(refusal(noise.substr(0, noise.size() / 2)).starts_with("the file is cut short after "))
        << refusal(noise.substr(0, noise.size() / 2));
}

TEST(ImageDecode, PngCompressedTextAndProfilesAreSkippedUnread) {
    // Each holds 1 GiB of zeros; none is inflated.
    const std::string zeros = fixture::zlib_zeros(1ull << 30);
    // The bytes before the zeros are what PNG requires there: a keyword or name with its NUL, then
    // the compression method. iTXt puts a flag of 1 before the method and has an empty language
    // tag and translated keyword after it. The explicit lengths keep the NULs.
    const std::vector<fixture::Chunk> chunks = {
        {"zTXt", std::string("Comment\0\0", 9) + zeros},
        {"iTXt", std::string("Comment\0\1\0\0\0", 12) + zeros},
        {"iCCP", std::string("icc\0\0", 5) + zeros},
        {"exIf", zeros},  // unknown to the reader
    };
    for (const auto& c : chunks) {
        SCOPED_TRACE(c.type);
        const Rgba picture = decode(span_of(fixture::png_with(16, 8, c)));
        EXPECT_EQ(picture.width, 16);
        EXPECT_EQ(picture.height, 8);
        EXPECT_EQ(picture.pixels, std::vector<std::uint8_t>(16 * 8 * 4, 0));
    }
}

TEST(ImageOps, CropClampsToThePictureAndScalingSamplesCentres) {
    const Rgba picture = gradient(4, 4);
    // From column 3 and row 2 a 4 × 4 picture has 1 column and 2 rows left, whatever larger size
    // is asked for. The first pixel is number 2 × 4 + 3 = 11, at byte 44.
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

    // Doubling 2 × 2 maps output columns 0 and 1 to source column 0, and 2 and 3 to column 1: the
    // centre of column 1 falls at 1.5 / 2 = 0.75, that of column 2 at 1.25.
    const Rgba up = scale_nearest(crop(picture, 0, 0, 2, 2), 4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(up.pixels[(y * 4 + x) * 4], picture.pixels[((y / 2) * 4 + x / 2) * 4]) << x << "," << y;
    // A source without pixels has nothing to sample; the result still has its full size, 3 × 3 × 4
    // = 36 bytes, all transparent.
    const Rgba empty = scale_nearest(Rgba{}, 3, 3);
    EXPECT_EQ(empty.pixels, std::vector<std::uint8_t>(36, 0));
}

}  // namespace
}  // namespace wrenfold::image
