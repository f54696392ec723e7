#include "platform/base64/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace wrenfold::base64 {
namespace {

TEST(Base64, PublishedVectorsInBothForms) {
    // RFC 4648, section 10, and bytes whose encoding differs between the alphabets.
    const struct {
        std::string bytes, standard, url;
    } cases[] = {
        {"", "", ""},
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff", "+/8=", "-_8"},
        {"\xff\xff\xfe", "///+", "___-"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.bytes), c.standard);
        EXPECT_EQ(encode(c.bytes, Variant::UrlSafeUnpadded), c.url);
        EXPECT_EQ(decode(c.standard), c.bytes) << c.standard;
        EXPECT_EQ(decode(c.url, Variant::UrlSafeUnpadded), c.bytes) << c.url;
    }
    const std::vector<std::uint8_t> raw{0x00, 0xfb, 0xff};
    EXPECT_EQ(encode(std::span<const std::uint8_t>(raw)), "APv/");
}

TEST(Base64, EveryByteStringRoundTrips) {
    std::mt19937 rng(7);
    for (std::size_t n = 0; n < 200; ++n) {
        std::string bytes(n, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        for (const auto v : {Variant::Standard, Variant::UrlSafeUnpadded})
            ASSERT_EQ(decode(encode(bytes, v), v), bytes) << n;
    }
}

TEST(Base64, EncodesWithinWhatSurroundsIt) {
    for (const std::string bytes : {"", "f", "fo", "foo", "\xfb\xff"}) {
        const std::vector<std::uint8_t> raw(bytes.begin(), bytes.end());
        EXPECT_EQ(encode_within("{\"bytes\":\"", raw, "\"}"), "{\"bytes\":\"" + encode(bytes) + "\"}");
        for (const auto v : {Variant::Standard, Variant::UrlSafeUnpadded})
            EXPECT_EQ(encoded_size(bytes.size(), v), encode(bytes, v).size());
    }
}

TEST(Base64, DecodingIsStrict) {
    const char* standard_bad[] = {
        "Zg",        // padding missing
        "Zg=",       // length
        "Zg===",     // too much padding
        "Z===",      // a lone character
        "====",      //
        "Zh==",      // tail bits set ("h" carries a low 1)
        "Zm9=",      // tail bits set
        "Zg==Zg==",  // padding inside
        "Zm=v",      //
        " Zm9v",     // white space
        "Zm9v\n",    //
        "Zm9-",      // URL-safe alphabet
        "Zm9_",      //
        "Zm9\xc3",   // not ASCII
    };
    for (const char* t : standard_bad) EXPECT_EQ(decode(t), std::nullopt) << t;
    const char* url_bad[] = {
        "Zg==",   // padding
        "Zm8=",   //
        "Z",      // a lone character
        "Zm9vY",  //
        "Zh",     // tail bits set
        "Zm9",    //
        "+/8",    // standard alphabet
        "Zm 9",   //
    };
    for (const char* t : url_bad) EXPECT_EQ(decode(t, Variant::UrlSafeUnpadded), std::nullopt) << t;
}

}  // namespace
}  // namespace wrenfold::base64

namespace wrenfold::base64 {
namespace {

TEST(Base64, CheckedDecodingNamesTheFirstFault) {
    const struct {
        std::string text, error;  // error empty: decodes
    } cases[] = {
        {"", ""},
        {"Zm9vYg==", ""},
        {"Zm9vYg", "Invalid padding"},
        {"Zm9vYg=", "Invalid padding"},
        {"Zm9v\nYg==", "Invalid symbol 10, offset 4."},
        {"Zm=vYg==", "Invalid symbol 61, offset 2."},
        {"Zm9vY===", "Invalid symbol 61, offset 5."},
        {"Zm9vYg=a", "Invalid symbol 61, offset 6."},
        {"Zm9vY", "Invalid input length: 5"},
        {"Zm9vYh==", "Invalid last symbol 104, offset 5."},
        {"Zm9=", "Invalid last symbol 57, offset 2."},
        {"Zm9v!", "Invalid symbol 33, offset 4."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        if (c.error.empty()) {
            EXPECT_EQ(decode_checked(c.text), decode(c.text).value());
            continue;
        }
        EXPECT_FALSE(decode(c.text));
        try {
            decode_checked(c.text);
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(std::string(e.what()), c.error);
        }
    }
}

}  // namespace
}  // namespace wrenfold::base64
