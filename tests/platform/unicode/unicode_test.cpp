#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>

namespace wrenfold::unicode {
namespace {

TEST(Unicode, LowerCasesFully) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"OptiFine_HD.jar", "optifine_hd.jar"},
        {"ÄÖÜ Straße", "äöü straße"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ becomes i + combining dot: longer than its input
        {"ΣΟΦΙΑ", "σοφια"},
        {"ZETA", "zeta"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, KnowsAlphabeticAndWhiteSpace) {
    EXPECT_TRUE(is_alphabetic(U'a'));
    EXPECT_TRUE(is_alphabetic(U'ж'));
    EXPECT_TRUE(is_alphabetic(U'漢'));
    EXPECT_FALSE(is_alphabetic(U'1'));
    EXPECT_FALSE(is_alphabetic(U'-'));
    EXPECT_TRUE(is_white_space(U' '));
    EXPECT_TRUE(is_white_space(U'\u3000'));
    EXPECT_FALSE(is_white_space(U'x'));
    EXPECT_EQ(trim(" \t\u3000${x}\u00A0\n"), "${x}");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

}  // namespace
}  // namespace wrenfold::unicode
