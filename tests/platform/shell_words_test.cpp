/*
 * Runs split over a table of lines, where nullopt means the line is refused for an open quote or a
 * trailing backslash, and an empty list means that it held no words.
 */
#include "platform/shell_words.hpp"

#include <gtest/gtest.h>

namespace wrenfold::shell_words {
namespace {

TEST(ShellWords, SplitsLikeAShellWithoutExpansions) {
    using Words = std::vector<std::string>;
    const std::vector<std::pair<std::string, std::optional<Words>>> cases{
        {"", Words{}},
        {"  \t\n ", Words{}},
        {"-Xss2M  -Dx=1", Words{"-Xss2M", "-Dx=1"}},
        {R"(-Dfoo="a b" -Xss2M)", Words{"-Dfoo=a b", "-Xss2M"}},
        {R"('a "b" $c' d)", Words{R"(a "b" $c)", "d"}},
        {R"("a \"q\" \$x \n")", Words{R"(a "q" $x \n)"}},
        {R"(a\ b c\\d)", Words{"a b", R"(c\d)"}},
        {"a\\\nb", Words{"ab"}},
        {"\"\" ''", Words{"", ""}},
        {"a # rest\nb", Words{"a", "b"}},
        {"a#b", Words{"a#b"}},
        {R"(-Dfoo="a b -Xss2M)", std::nullopt},
        {"'open", std::nullopt},
        {"trailing\\", std::nullopt},
    };
    // Whole optionals are compared, so a refused line cannot pass for an empty one.
    for (const auto& [line, words] : cases) EXPECT_EQ(split(line), words) << line;
}

}  // namespace
}  // namespace wrenfold::shell_words
