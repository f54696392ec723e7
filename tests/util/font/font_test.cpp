/*
 * Checks the font list in two layers. The first tests feed the name filter, the kind decision and
 * the JSON form with fixed values and need no fonts; the fixture's tests scan real files through
 * fontconfig, limited to a folder of their own, and are skipped where the library support or the
 * fonts are absent.
 */
#include "util/font/font.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"

namespace wrenfold::util::font {
namespace {

using Kind = InstalledFontFamilyKind;

// Duplicates go before sorting and only when adjacent: the first two "DejaVu Sans" become one, the
// later one survives, and sorting then puts both side by side. By bytes, capitals come before
// small letters and the UTF-8 "Ä" after all ASCII.
TEST(FontFamilyNames, DropsExcludedAndAdjacentDuplicatesAndSortsByBytes) {
    const std::vector<std::string> listed{
        "DejaVu Sans", "DejaVu Sans", "Noto Color Emoji", "noto color emoji",
        "Z003",        "Zilla Slab",  "adobe courier",    "DejaVu Serif",
        "DejaVu Sans", "Symbol",      "Ärger Mono",       "Standard Symbols PS",
    };
    const std::vector<std::string> expected{
        "DejaVu Sans",   "DejaVu Sans",      "DejaVu Serif", "Zilla Slab",
        "adobe courier", "noto color emoji", "Ärger Mono",
    };
    EXPECT_EQ(offered_family_names(listed), expected);
    for (const char* name : {"Symbol", "Dingbats", "D050000L", "Noto Emoji", "OpenSymbol", "Noto Color Emoji",
                             "Standard Symbols L", "Droid Sans Fallback", "Standard Symbols PS", "Z003"})
        EXPECT_TRUE(is_excluded_family(name)) << name;
    // Exclusion is case-sensitive, which is also why "noto color emoji" stays in the list above.
    EXPECT_FALSE(is_excluded_family("symbol"));
}

// The flag decides alone, even with advances of 100 and 600. Without it both advances must be
// known and equal, as with 1233 and 1233; a missing one means Regular.
TEST(FontKind, FixedWidthFlagOrEqualAdvancesOfIAndM) {
    const struct {
        bool fixed;
        std::optional<long> i, m;
        Kind kind;
    } cases[] = {
        {true, 100, 600, Kind::Monospace},          {true, std::nullopt, std::nullopt, Kind::Monospace},
        {false, 1233, 1233, Kind::Monospace},       {false, 569, 1741, Kind::Regular},
        {false, std::nullopt, 1233, Kind::Regular}, {false, 1233, std::nullopt, Kind::Regular},
    };
    for (const auto& c : cases) EXPECT_EQ(decide_kind(c.fixed, c.i, c.m), c.kind);
}

TEST(FontRecord, IsWrittenWithTheKeysOfTheInterface) {
    // 0.5 is exact in binary, so its text is stable. Whole metrics are still written with ".0",
    // while units_per_em is an integer.
    const InstalledFontFamily f{"DejaVu Sans Mono", Kind::Monospace, {2048, 1901, -483, 1493, 1120, 0.5f}};
    EXPECT_EQ(
        json::to_text(f),
        R"({"name":"DejaVu Sans Mono","kind":"monospace","metrics":{"units_per_em":2048,"ascent":1901.0,)"
        R"("descent":-483.0,"cap_height":1493.0,"x_height":1120.0,"line_gap":0.5}})");
}

// A fontconfig configuration that sees only the fonts copied into a folder of
// the test's own.
class FontScanTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Skipping in SetUp leaves out the test body, but TearDown still runs; unsetting a
        // variable that was not set does no harm.
        if (!font_scan_available()) GTEST_SKIP() << "built without fontconfig and FreeType";
        const std::filesystem::path system = "/usr/share/fonts/truetype/dejavu";
        if (!std::filesystem::exists(system / "DejaVuSans.ttf") ||
            !std::filesystem::exists(system / "DejaVuSansMono.ttf"))
            GTEST_SKIP() << "the DejaVu fonts are not installed";
        std::filesystem::create_directories(dir_ / "fonts");
        std::filesystem::copy_file(system / "DejaVuSans.ttf", dir_ / "fonts" / "DejaVuSans.ttf");
        std::filesystem::copy_file(system / "DejaVuSansMono.ttf", dir_ / "fonts" / "DejaVuSansMono.ttf");
        // The listing test expects exactly two families, so this file proves that an unreadable
        // font is passed over without failing the scan.
        wrenfold::testing::write_file(dir_ / "fonts" / "broken.ttf", "not a font");
        wrenfold::testing::write_file(
            dir_ / "fonts.conf",
            "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig><dir>" +
                (dir_ / "fonts").string() + "</dir><cachedir>" + (dir_ / "cache").string() +
                "</cachedir></fontconfig>\n");
        // Set last, once the folder and configuration exist, and before a test triggers a scan.
        // The cache also lies in the temporary folder, so the user's own is untouched.
        setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
    }
    void TearDown() override { unsetenv("FONTCONFIG_FILE"); }

    wrenfold::testing::TempDir dir_{"fonts"};
};

TEST_F(FontScanTest, ListsEachFamilyWithItsKindAndMetrics) {
    // The fixed indexes below rely on the result being sorted by name.
    const auto families = get_installed_font_families();
    ASSERT_EQ(families.size(), 2u);
    EXPECT_EQ(families[0].name, "DejaVu Sans");
    EXPECT_EQ(families[0].kind, Kind::Regular);
    EXPECT_EQ(families[1].name, "DejaVu Sans Mono");
    EXPECT_EQ(families[1].kind, Kind::Monospace);
    for (const auto& f : families) {
        EXPECT_EQ(f.metrics.units_per_em, 2048u);
        EXPECT_GT(f.metrics.ascent, 0);
        EXPECT_LT(f.metrics.descent, 0);
        EXPECT_GT(f.metrics.cap_height, f.metrics.x_height);
        EXPECT_GT(f.metrics.x_height, 0);
    }
}

TEST_F(FontScanTest, LoadsSingleFontsAndRefusesBrokenOnes) {
    const auto mono = load_font(dir_ / "fonts" / "DejaVuSansMono.ttf", 0);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->kind, Kind::Monospace);
    // A damaged file and a missing one both give an empty result rather than an exception.
    EXPECT_FALSE(load_font(dir_ / "fonts" / "broken.ttf", 0));
    EXPECT_FALSE(load_font(dir_ / "fonts" / "missing.ttf", 0));
}

}  // namespace
}  // namespace wrenfold::util::font
