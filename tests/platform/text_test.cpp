#include "platform/text.hpp"

#include <gtest/gtest.h>

namespace wrenfold::text {
namespace {

TEST(LossyUtf8, OneReplacementPerMaximalSubpart) {
    struct Case {
        std::string bytes, expected;
    };
    const Case cases[] = {
        {"plain ü € 😀", "plain ü € 😀"},
        {"ab\xFF"
         "cd",
         "ab\uFFFDcd"},
        {"\xE2\x82", "\uFFFD"},                            // "€" cut off
        {"\xF0\x9F\x98", "\uFFFD"},                        // "😀" cut off
        {"\xF0\x9F\x98x", "\uFFFDx"},                      // interrupted
        {"\xE2\x82\xE2\x82\xAC", "\uFFFD€"},               // cut off, then whole
        {"\xC0\x80", "\uFFFD\uFFFD"},                      // overlong: no valid start
        {"\xE0\x80\x80", "\uFFFD\uFFFD\uFFFD"},            // overlong three-byte form
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // surrogate
        {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
        {"\xF5\x80", "\uFFFD\uFFFD"},
        {"\x80\xBF", "\uFFFD\uFFFD"},  // lone continuation bytes
        // The Unicode standard's own example of maximal subparts.
        {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64", "a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quoted(std::string_view(c.bytes)));
        EXPECT_EQ(lossy_utf8(c.bytes), c.expected);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.expected);
    }
}

// Long ASCII runs are skipped in blocks: a stray byte is found at every
// offset, whichever block or tail it falls in.
TEST(LossyUtf8, StrayByteFoundAtAnyOffsetInALongRun) {
    const std::string run(100, 'a');
    for (std::size_t at = 0; at <= run.size(); ++at) {
        SCOPED_TRACE(at);
        std::string bad = run, good = run;
        bad.insert(at, "\xFF");
        good.insert(at, "\xC3\xBC");  // ü
        EXPECT_FALSE(is_valid_utf8(bad));
        EXPECT_EQ(lossy_utf8(bad), run.substr(0, at) + "\uFFFD" + run.substr(at));
        EXPECT_TRUE(is_valid_utf8(good));
    }
    EXPECT_TRUE(is_valid_utf8(run));
}

}  // namespace
}  // namespace wrenfold::text
