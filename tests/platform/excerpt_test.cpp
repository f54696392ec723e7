#include "platform/excerpt.hpp"

#include <gtest/gtest.h>

#include "platform/text.hpp"

namespace wrenfold::text {
namespace {

// A cut never splits a character, so the excerpt of valid UTF-8 is valid UTF-8.
TEST(Excerpt, CutsWhereACharacterStartsAndSaysTheLength) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"short", 5, "short"},
        {"", 0, ""},
        {"abcdef", 4, "abcd\u2026 (6 bytes in all)"},
        {"ab\u20ACcd", 3, "ab\u2026 (7 bytes in all)"},      // inside "€": before it
        {"ab\u20ACcd", 4, "ab\u2026 (7 bytes in all)"},
        {"ab\u20ACcd", 5, "ab\u20AC\u2026 (7 bytes in all)"},  // right after it
        {"\U0001F600\U0001F600", 7, "\U0001F600\u2026 (8 bytes in all)"},
        {"\U0001F600", 3, "\u2026 (4 bytes in all)"},
        // Not UTF-8: a run of continuation bytes is cut where the limit is.
        {std::string(8, '\x80'), 5, std::string(5, '\x80') + "\u2026 (8 bytes in all)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(quoted(std::string_view(c.text)) + " at " + std::to_string(c.limit));
        EXPECT_EQ(excerpt(c.text, c.limit), c.expected);
    }
}

}  // namespace
}  // namespace wrenfold::text
