// The INI reader: sections and the preamble, trimming, quotes and escapes,
// repeats, and the texts it refuses.

#include "platform/ini/ini.hpp"

#include <gtest/gtest.h>

namespace wrenfold::ini {
namespace {

// An entry is split at its first "=", so JvmArgs keeps the later ones. Quotes may cover part of a
// value: they are dropped, and the semicolon within them starts no comment. An unknown escape such
// as \q gives the character itself.
TEST(Ini, SectionsPreambleQuotesAndEscapes) {
    const auto doc = parse(
        "\xEF\xBB\xBF"
        "before = 1\r\n"
        "; a comment\n"
        "# another = one\n"
        "\n"
        "[General]\n"
        "  name  =   My Pack  \n"
        "quoted=\"  kept  \"\n"
        "escapes=a\\tb\\nc\\\\d\\\"e\\x41\\q\n"
        "half=\"x;y\" and \\\"z\\\"\n"
        "empty=\n"
        "JvmArgs=-Xmx2G -Dk=v=w\n"
        "[ Other ]\n"
        "k=first\n"
        "[General]\n"
        "name=Renamed\n");
    ASSERT_TRUE(doc) << doc.error();
    EXPECT_EQ(doc->preamble, (Entries{{"before", "1"}}));
    const Entries* general = doc->section("General");
    ASSERT_TRUE(general);
    // The second [General] continues the first: name is replaced by the later value while the
    // other entries stay.
    EXPECT_EQ(*general, (Entries{{"name", "Renamed"},
                                 {"quoted", "  kept  "},
                                 {"escapes", "a\tb\nc\\d\"eAq"},
                                 {"half", "x;y and \"z\""},
                                 {"empty", ""},
                                 {"JvmArgs", "-Xmx2G -Dk=v=w"}}));
    ASSERT_TRUE(doc->section("Other"));
    EXPECT_EQ(doc->section("Other")->at("k"), "first");
    // Section names are matched with regard to case.
    EXPECT_FALSE(doc->section("general"));
}

// Another launcher's settings file may escape a byte that is no text: every
// value the reader gives is UTF-8 all the same.
TEST(Ini, EscapedBytesThatAreNotUtf8BecomeReplacementCharacters) {
    // The replacement works on the unescaped bytes, so two escapes that form one character stay
    // that character. The cut-off sequence E2 82 becomes a single replacement, while FF and FE
    // become one each. An escaped NUL is kept, hence the explicit length.
    const std::pair<std::string, std::string> cases[] = {
        {"name=Caf\\xe9\n", "Caf\xEF\xBF\xBD"},
        {"name=\"Caf\\xe9 au lait\"\n", "Caf\xEF\xBF\xBD au lait"},
        {"name=Caf\\xc3\\xa9\n", "Caf\xC3\xA9"},
        {"name=\\xe2\\x82 and \\xff\\xfe\n", "\xEF\xBF\xBD and \xEF\xBF\xBD\xEF\xBF\xBD"},
        {"name=\\x41\\x00b\n", std::string("A\0b", 3)},
    };
    for (const auto& [text, name] : cases) {
        const auto doc = parse(text);
        ASSERT_TRUE(doc) << text << ": " << doc.error();
        EXPECT_EQ(doc->preamble.at("name"), name) << text;
    }
}

TEST(Ini, EmptyTextsAndFaults) {
    ASSERT_TRUE(parse(""));
    EXPECT_TRUE(parse("")->preamble.empty());
    EXPECT_TRUE(parse("\xEF\xBB\xBF\n  \n")->sections.empty());

    // Lines count from 1, and the fault names the line it is on. A raw 0xFF in the text is
    // refused, unlike the same byte written as an escape, which is replaced.
    const std::pair<std::string, std::string> faults[] = {
        {"just words\n", "line 1: not a section or an entry"},
        {"a=1\n=2\n", "line 2: an entry without a key"},
        {"[General\n", "line 1: a section name is not closed"},
        {"a=\"open\n", "line 1: a quote is not closed"},
        {"a=\\x4\n", "line 1: \\x needs two hexadecimal digits"},
        {"a=b\\\n", "line 1: a backslash ends the value"},
        {"a=\xff\n", "line 1: the text is not UTF-8"},
    };
    for (const auto& [text, fault] : faults) {
        const auto doc = parse(text);
        ASSERT_FALSE(doc) << text;
        EXPECT_EQ(doc.error(), fault) << text;
    }
}

}  // namespace
}  // namespace wrenfold::ini
