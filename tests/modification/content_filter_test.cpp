#include "modification/content_filter.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wrenfold::modification::content_filter {
namespace {

TEST(ContentFilter, SqueezeLowerCasesAndDropsOnlyTheSixteenVowels) {
    EXPECT_EQ(squeeze("AEIOUY aeiouy"), " ");
    EXPECT_EQ(squeeze("АЕЁИОУЫЭЮЯ аеёиоуыэюя"), " ");
    EXPECT_EQ(squeeze("Йогурт, Объём: 1-2!"), "йгрт, бъм: 1-2!");
    EXPECT_EQ(squeeze("lgbt"), "lgbt");
    EXPECT_EQ(squeeze("лгбт"), "лгбт");
    EXPECT_EQ(squeeze("Straße ÀÉ"), "strß àé");  // accented vowels are other letters
    EXPECT_EQ(squeeze("İ"), "\xCC\x87");         // lower-cased to i + combining dot; the i goes
    EXPECT_EQ(squeeze(""), "");
}

struct Case {
    const char* text;
    bool blocked;
    const char* why;
};

TEST(ContentFilter, BlockedTermsAndTheirDisguises) {
    const Case cases[] = {
        {"", false, "an empty text"},
        {"Pride and Prejudice", false, "pride without gay"},
        {"gay", false, "gay alone"},
        {"Celebrate GAY PRIDE month", true, "the phrase in any case inside a longer text"},
        {"gaypride", false, "the phrase needs its blank"},
        {"Transgender flags", true, "a phrase"},
        {"ТРАНСГЕНДЕР", true, "an upper-case Cyrillic phrase"},
        {"Гей-Парад", true, "the hyphenated Cyrillic phrase"},
        {"гей парад", true, "the blank Cyrillic phrase"},
        {"lgbtq pack", true, "the token followed by a q"},
        {"LGBTI", true, "the token followed by an i, upper case"},
        {"ЛГБТ", true, "the upper-case Cyrillic token"},
        {"лгбтк+", true, "the Cyrillic token with more letters"},
        {"legobit", true, "vowels put between the token letters"},
        {"LaGuBeTa", true, "vowels between, mixed case"},
        {"лагбэт", true, "Cyrillic vowels between"},
        {"l.g.b.t", true, "letters spread by full stops"},
        {"L G B T", true, "letters spread by blanks"},
        {"l-g_b/t 42", true, "letters spread by punctuation"},
        {"algebra", false, "squeezed it reads lgbr"},
        {"Algebra mod 2", false, "algebra among other words"},
        {"lgb", false, "three of the four letters"},
        {"lg bt", true, "split in two words, joined by the letters"},
        {"Sodium", false, "an ordinary name"},
    };
    for (const auto& c : cases) EXPECT_EQ(contains_blocked_term(c.text), c.blocked) << c.why << ": " << c.text;
}

model::Modification hit(std::string id, std::string name, std::string slug = "slug", std::string description = "",
                        std::vector<std::string> categories = {}) {
    model::Modification m;
    m.id = std::move(id);
    m.name = std::move(name);
    m.slug = std::move(slug);
    m.description = std::move(description);
    for (auto& c : categories) m.categories.emplace_back().name = std::move(c);
    m.author = "lgbt";  // the author is never tested
    return m;
}

std::vector<std::string> ids(const std::vector<model::Modification>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.id);
    return out;
}

TEST(ContentFilter, DropBlockedHitsTestsNameSlugDescriptionAndCategories) {
    std::vector<model::Modification> hits = {
        hit("a", "Sodium"),
        hit("b", "LGBT flags"),
        hit("c", "Flags", "pride-lgbtq"),
        hit("d", "Banners", "banners", "Gay pride banners"),
        hit("e", "Iris"),
        hit("f", "Capes", "capes", "", {"decoration", "l.g.b.t"}),
        hit("g", "Algebra"),
    };
    EXPECT_EQ(drop_blocked_hits(hits), 4u);
    EXPECT_EQ(ids(hits), (std::vector<std::string>{"a", "e", "g"}));

    std::vector<model::Modification> all = {hit("x", "lgbt"), hit("y", "ЛГБТ")};
    EXPECT_EQ(drop_blocked_hits(all), 2u);
    EXPECT_TRUE(all.empty());
}

TEST(ContentFilter, RestrictedCountryIsExactlyRuInAnyCase) {
    for (const char* c : {"ru", "RU", "rU", "Ru"}) EXPECT_TRUE(is_restricted_country(c)) << c;
    for (const char* c : {"rus", "r", "", "u", "ur", "de", "RUS", " ru", "r\x75x"}) EXPECT_FALSE(is_restricted_country(c)) << c;
    // Bytes that only look like the letters once bit 5 is set.
    EXPECT_FALSE(is_restricted_country("\x52\xd5"));
    EXPECT_FALSE(is_restricted_country("\xf2u"));
}

}  // namespace
}  // namespace wrenfold::modification::content_filter
