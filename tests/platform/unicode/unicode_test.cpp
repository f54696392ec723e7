/*
 * Compares lower-casing, trimming and code point properties with hand-picked cases and with ICU.
 * The icu_ helpers compute the expected answers, and utf8_of turns a code point into bytes for
 * both sides. One test walks the whole code point range; the last joins awkward pieces at random,
 * because a sigma or a cut sequence depends on its neighbours.
 */
#include "platform/unicode/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <random>

namespace wrenfold::unicode {
namespace {

TEST(Unicode, LowerCasesFully) {
    struct Case {
        std::string in, out;
    };
    // A capital sigma becomes ς when a cased letter comes before it and none follows, looking past
    // accents; otherwise it becomes σ. A lone Σ has no letter before it, so it takes σ.
    const Case cases[] = {
        {"OptiFine_HD.jar", "optifine_hd.jar"},
        {"ÄÖÜ Straße", "äöü straße"},
        {"\xC4\xB0stanbul", "i\xCC\x87stanbul"},  // İ becomes i + combining dot: longer than its input
        {"ΣΟΦΙΑ", "σοφια"},
        {"ΟΔΟΣ ΣΟΦΙΑΣ.", "οδος σοφιας."},  // a sigma that ends a word
        {"Σ", "σ"},
        {"ΑΣ\u0301Α", "ασ\u0301α"},  // an accent between is skipped
        {"ΑΣ\u0301 Α", "ας\u0301 α"},
        {"ZETA", "zeta"},
        {"Ж\xFF\xE2\x82", "ж\uFFFD\uFFFD"},  // each ill-formed piece becomes U+FFFD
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
    // Trimming goes by code point, so the multi-byte spaces U+3000 and U+00A0 are removed as well.
    EXPECT_EQ(trim(" \t\u3000${x}\u00A0\n"), "${x}");
    EXPECT_EQ(trim("   "), "");
    EXPECT_EQ(trim("a b"), "a b");
}

// ICU's answers, which the programs' own tables are drawn from.
std::string icu_lower(std::string_view utf8) {
    icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    s.toLower(icu::Locale::getRoot());
    std::string out;
    s.toUTF8String(out);
    return out;
}

std::string_view icu_trim(std::string_view utf8) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(utf8.data());
    const auto length = static_cast<int32_t>(utf8.size());
    int32_t begin = 0;
    while (begin < length) {
        int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT makes c negative for ill-formed bytes, so these end the trimming and stay in the
        // text. begin moves on only past white space.
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        begin = next;
    }
    int32_t end = length;
    // The walk back stops at begin, so text that is all white space gives an empty view.
    while (end > begin) {
        int32_t prev = end;
        UChar32 c;
        U8_PREV(s, begin, prev, c);
        if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
        end = prev;
    }
    return utf8.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

std::string utf8_of(UChar32 c) {
    // Four bytes hold the longest UTF-8 form. The macro does not check its argument, so c must be
    // a valid code point and not a surrogate.
    char bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    return std::string(bytes, static_cast<std::size_t>(length));
}

TEST(Unicode, AnswersAsIcuForEveryCodePoint) {
    struct Property {
        const char* name;
        bool (*ours)(char32_t);
        bool (*icu)(UChar32);
    };
    const Property properties[] = {
        {"Alphabetic", is_alphabetic, [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_ALPHABETIC) != 0; }},
        {"White_Space", is_white_space, [](UChar32 c) { return u_hasBinaryProperty(c, UCHAR_WHITE_SPACE) != 0; }},
        {"numeric", is_numeric,
         [](UChar32 c) { return (U_GET_GC_MASK(c) & (U_GC_ND_MASK | U_GC_NL_MASK | U_GC_NO_MASK)) != 0; }},
    };
    for (const auto& p : properties) {
        int wrong = 0;
        // Gives up on a property after five mismatches, so that a wrong table does not flood the
        // log.
        for (UChar32 c = 0; c <= 0x10FFFF && wrong < 5; ++c) {
            if (p.ours(static_cast<char32_t>(c)) != p.icu(c)) {
                ADD_FAILURE() << p.name << " of U+" << std::hex << c;
                ++wrong;
            }
        }
    }
    int wrong = 0;
    for (UChar32 c = 0x80; c <= 0x10FFFF && wrong < 5; ++c) {
        if (U_IS_SURROGATE(c)) continue;
        // The code point stands on both sides of a letter, so its place in the word matters:
        // U+03A3 has to give σaς.
        const std::string text = utf8_of(c) + "a" + utf8_of(c);
        if (to_lower(text) != icu_lower(text)) {
            ADD_FAILURE() << "the lower case of U+" << std::hex << c;
            ++wrong;
        }
    }
}

TEST(Unicode, LowerCasesAndTrimsAnyBytesAsIcu) {
    // Pieces that meet in every way: cased, case-ignorable and uncased code
    // points, white space, and ill-formed, cut or overlong sequences.
    const std::string pieces[] = {"\xCE\xA3", "\xCE\x91", "a",        "\xCC\x81", "'",        " ",        "\xE3\x80\x80",
                                  "\xC2\xA0", "\x0B",     "\xC4\xB0", "\xE2\x82", "\xF0\x9F", "\xED\xA0\x80", "\xC0\xAF",
                                  "\xF4\x90\x80\x80", "\x80", "\xFF", "\xF0\x9F\x98\x80", "\xE1\xBE\xBC", "1"};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 random(101);
    for (int round = 0; round < 20000; ++round) {
        std::string text;
        // Zero to five pieces, so empty text is tried too.
        const int count = static_cast<int>(random() % 6);
        for (int i = 0; i < count; ++i) text += pieces[random() % std::size(pieces)];
        ASSERT_EQ(to_lower(text), icu_lower(text)) << testing::PrintToString(text);
        ASSERT_EQ(trim(text), icu_trim(text)) << testing::PrintToString(text);
    }
}

}  // namespace
}  // namespace wrenfold::unicode
