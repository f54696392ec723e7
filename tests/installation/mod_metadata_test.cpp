/*
 * Builds small jars in a temporary directory and compares what parse_mod_jar reads from them with
 * the expected ModMetadata. The jar helper joins the writing and the parsing, and meta builds the
 * expected value, so the broad cases are tables of entry texts and results. The later tests open
 * an archive themselves and check the text reader, the placeholder test and the icon reader one by
 * one. What counts throughout is whether a source takes: the first one that does supplies the
 * whole record.
 */
#include "installation/mod_metadata.hpp"

#include <gtest/gtest.h>

#include "platform/base64/base64.hpp"
#include "platform/zip/reader.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::installation::mod_metadata {
namespace {

using testing::TempDir;
using testing::zip::FixtureEntry;

// Goes through a real file, so the archive reader is exercised along with the parsers. An empty
// result means the file was refused as a whole; a readable archive without a known source gives
// metadata with empty texts instead.
std::optional<ModMetadata> jar(const TempDir& dir, const std::string& name, std::vector<FixtureEntry> entries) {
    testing::zip::write_zip(dir / name, entries);
    return parse_mod_jar(dir / name);
}

// The closing false is is_optifine, so comparing with this value also demands that no OptiFine
// class was found. An argument left out stands for a field that must be absent, which is not the
// same as a present but empty text.
ModMetadata meta(std::string name, std::string version, std::optional<std::string> description = {},
                 std::optional<std::string> authors = {}, std::optional<std::string> icon = {}) {
    return {std::move(name), std::move(version), std::move(description), std::move(authors), std::move(icon), false};
}

// The key is in lower case and two spaces stand before the value. The row that uses it expects
// exactly 2.1.0, so the key must match without regard to case and the value must lose its spaces
// and line ending.
const std::string kManifest = "Manifest-Version: 1.0\r\nimplementation-version:  2.1.0\r\n";

// Fields are not merged across sources. With [] as fabric.mod.json the name and version stay
// empty, although the mods.toml beside it has both.
TEST(ModMetadata, TheFirstSourceThatTakesSuppliesEveryField) {
    TempDir dir("modmeta");
    // The authors mix a text, an object with a name and a number: the first two are joined to "A,
    // B" and the 3 is passed over.
    const std::string fabric =
        R"({"name":"Sodium","version":"0.5.8","description":"Fast","authors":["A",{"name":"B","contact":{}},3],"icon":"assets/sodium/icon.png"})";
    const std::string toml = "[[mods]]\ndisplayName=\"Forge Name\"\nversion=\"1.0\"\n";
    struct Case {
        std::string label;
        std::vector<FixtureEntry> entries;
        ModMetadata expected;
    };
    // A source does not take when its text fails to parse, when quilt_loader is missing or when
    // the mods array is empty. A member of the wrong type is milder: the source still takes and
    // that member counts as missing, so the name 5 becomes the empty text. In mcmod.info an
    // authorList of numbers gives a present, empty text, and the authors key beside it is not
    // consulted.
    const std::vector<Case> cases = {
        {"fabric wins over mods.toml",
         {{"fabric.mod.json", fabric}, {"META-INF/mods.toml", toml}},
         meta("Sodium", "0.5.8", "Fast", "A, B", "assets/sodium/icon.png")},
        {"an empty array takes and stops",
         {{"fabric.mod.json", "[]"}, {"quilt.mod.json", R"({"quilt_loader":{"id":"q"}})"}, {"META-INF/mods.toml", toml}},
         meta("", "")},
        {"a trailing comma does not parse",
         {{"fabric.mod.json", R"({"name":"x",})"}, {"META-INF/mods.toml", toml}},
         meta("Forge Name", "1.0")},
        {"a byte-order mark does not parse",
         {{"fabric.mod.json", "\xEF\xBB\xBF{\"name\":\"bom\"}"}, {"META-INF/mods.toml", toml}},
         meta("Forge Name", "1.0")},
        {"wrong member types count as missing",
         {{"fabric.mod.json", R"({"name":5,"version":null,"authors":[],"icon":{"16":"a.png"}})"}},
         meta("", "")},
        {"quilt without quilt_loader is skipped",
         {{"quilt.mod.json", R"({"schema_version":1})"}, {"mcmod.info", R"([{"name":"Old","version":"1"}])"}},
         meta("Old", "1")},
        {"quilt without metadata: id and version only",
         {{"quilt.mod.json", R"({"quilt_loader":{"id":"qid","version":"2.0"}})"}},
         meta("qid", "2.0")},
        {"quilt contributors sorted by name",
         {{"quilt.mod.json",
           R"({"quilt_loader":{"id":"qid","version":"2","metadata":{"name":"Q","description":"d","icon":"i.png","contributors":{"Zed":"Owner","Ann":"Artist"}}}})"}},
         meta("Q", "2", "d", "Ann, Zed", "i.png")},
        {"mods.toml: blank name, placeholder version from the manifest, authors trimmed",
         {{"META-INF/mods.toml",
           "[[mods]]\ndisplayName=\"   \"\nversion=\"${file.jarVersion}\"\nauthors=\"  Me  \"\nlogoFile=\"logo.png\"\n"},
          {"META-INF/MANIFEST.MF", kManifest}},
         meta("", "2.1.0", std::nullopt, "Me", "logo.png")},
        {"mods.toml: placeholder version, no manifest line",
         {{"META-INF/mods.toml", "[[mods]]\nversion=\"${file.jarVersion}\"\nauthors=[\"a\"]\n"},
          {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nImplementation-Version: ${v}\n"}},
         meta("", "")},
        {"mods.toml with an empty mods array: neoforge.mods.toml is next",
         {{"META-INF/mods.toml", "mods=[]\n"}, {"META-INF/neoforge.mods.toml", "[[mods]]\ndisplayName=\"Neo\"\nversion=\"3\"\n"}},
         meta("Neo", "3")},
        {"mods.toml that does not parse",
         {{"META-INF/mods.toml", "[[mods]\n"}, {"mcmod.info", R"({"modList":[{"name":"M","authors":"X"}]})"}},
         meta("M", "", std::nullopt, "X")},
        {"mcmod.info: an authorList without names is the empty text",
         {{"mcmod.info", R"([{"name":"M","version":"1","description":"D","authorList":[1,2],"authors":"ignored","logoFile":"l.png"}])"}},
         meta("M", "1", "D", "", "l.png")},
        {"mcmod.info: the first element not an object",
         {{"mcmod.info", R"([5,{"name":"second"}])"}},
         meta("", "")},
        {"nothing known", {{"readme.txt", "hi"}}, meta("", "")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto got = jar(dir, "c" + std::to_string(i) + ".jar", cases[i].entries);
        // Stops the test on an empty result, since *got in the next check needs a value.
        ASSERT_TRUE(got) << cases[i].label;
        EXPECT_EQ(*got, cases[i].expected) << cases[i].label << ": name=" << got->name << " version=" << got->version
                                           << " authors=" << got->authors.value_or("<none>");
    }
}

// Every source reads its text as it is: one that begins with a byte-order
// mark does not take and the next source is read; a number beyond a double's
// range (valid JSON) refuses no JSON source.
TEST(ModMetadata, EveryReaderRefusesAByteOrderMarkAndTakesNumbersOfAnySize) {
    TempDir dir("modmeta");
    const std::string bom = "\xEF\xBB\xBF";
    // 1e400 is beyond the largest double, about 1.8e308, and the 45-digit integer fits no 64-bit
    // type. A reader that converted each number and failed on overflow would lose the source over
    // a member it does not use.
    const std::string huge = R"({"big":1e400,"small":-1e400,"wide":123456789012345678901234567890123456789012345})";
    const std::string toml = "[[mods]]\ndisplayName=\"N\"\nversion=\"1\"\n";
    // Makes a refusal visible: when the source under test does not take, the result is Next and 9
    // instead of N and 1.
    const FixtureEntry next{"mcmod.info", R"([{"name":"Next","version":"9"}])"};
    struct Reader {
        std::string entry;
        std::string with_huge_numbers;  // empty: a TOML source, whose floats are doubles by its format
        std::string plain;
    };
    const Reader readers[] = {
        {"fabric.mod.json", R"({"name":"N","version":"1","custom":)" + huge + "}", R"({"name":"N","version":"1"})"},
        {"quilt.mod.json", R"({"quilt_loader":{"id":"N","version":"1","metadata":{"custom":)" + huge + "}}}",
         R"({"quilt_loader":{"id":"N","version":"1"}})"},
        {"META-INF/mods.toml", "", toml},
        {"META-INF/neoforge.mods.toml", "", toml},
        {"mcmod.info", R"([{"name":"N","version":"1","x":)" + huge + "}]", R"([{"name":"N","version":"1"}])"},
    };
    // Lives outside the loop so that the numbering runs on across readers and each call of got
    // writes a jar of its own.
    int n = 0;
    for (const auto& r : readers) {
        // mcmod.info is the fallback's own entry name, so it gets no second entry. With a
        // byte-order mark nothing is left to take, hence two empty texts there.
        const bool last = r.entry == next.name;
        const auto with_next = [&](std::string text) {
            std::vector<FixtureEntry> entries{{r.entry, std::move(text)}};
            if (!last) entries.push_back(next);
            return entries;
        };
        const auto got = [&](std::string text) { return jar(dir, std::to_string(n++) + ".jar", with_next(text)); };
        // Comparing the optional with a plain value also fails when it is empty, so no separate
        // check is needed.
        EXPECT_EQ(got(r.plain), meta("N", "1")) << r.entry;
        EXPECT_EQ(got(bom + r.plain), last ? meta("", "") : meta("Next", "9")) << r.entry << " with a mark";
        if (!r.with_huge_numbers.empty()) { EXPECT_EQ(got(r.with_huge_numbers), meta("N", "1")) << r.entry << " 1e400"; }
    }
}

TEST(ModMetadata, OptiFineClassesNonArchivesAndEmptyFiles) {
    TempDir dir("modmeta");
    auto optifine = jar(dir, "perf.jar", {{"optifine/OptiFineClassTransformer.class", "\xCA\xFE\xBA\xBE"}});
    ASSERT_TRUE(optifine);
    EXPECT_TRUE(optifine->is_optifine);
    EXPECT_EQ(optifine->name, "");
    auto installer = jar(dir, "of.jar", {{"optifine/Installer.class", "x"}, {"fabric.mod.json", R"({"name":"n"})"}});
    ASSERT_TRUE(installer);
    EXPECT_TRUE(installer->is_optifine);
    EXPECT_EQ(installer->name, "n");
    EXPECT_FALSE(jar(dir, "plain.jar", {{"optifine/Other.class", "x"}})->is_optifine);

    testing::write_file(dir / "text.jar", "this is not a zip archive at all");
    testing::write_file(dir / "empty.jar", "");
    EXPECT_FALSE(parse_mod_jar(dir / "text.jar"));
    EXPECT_FALSE(parse_mod_jar(dir / "empty.jar"));
    EXPECT_FALSE(parse_mod_jar(dir / "missing.jar"));
}

// An entry 10 bytes over the limit is cut to kTextLimit, not refused. Text that is not UTF-8 is
// refused: \xE9 opens a three-byte sequence that the entry never completes. A byte-order mark is
// valid UTF-8 and stays in the text, so it reaches the parsers.
TEST(ModMetadata, TextReadsAreCappedAndMustBeUtf8) {
    TempDir dir("modmeta");
    testing::zip::write_zip(dir / "a.jar", {{"big.json", std::string(kTextLimit + 10, 'a')},
                                            {"latin1.txt", "caf\xE9"},
                                            {"bom.txt", "\xEF\xBB\xBFx"}});
    const auto a = zip::Archive::open(dir / "a.jar");
    EXPECT_EQ(read_zip_text(a, "big.json")->size(), kTextLimit);
    EXPECT_FALSE(read_zip_text(a, "latin1.txt"));
    EXPECT_EQ(read_zip_text(a, "bom.txt"), "\xEF\xBB\xBFx");
    EXPECT_FALSE(read_zip_text(a, "missing"));
    EXPECT_FALSE(try_mods_toml(a, "missing"));
}

// After trimming, the text must begin with ${ and end with }. Nothing is needed between them, so
// ${} counts, while 1.0-${x} fails because of the text in front.
TEST(ModMetadata, PlaceholdersAreTrimmedDollarBraces) {
    const std::pair<std::string, bool> cases[] = {
        {"${version}", true}, {"  ${file.jarVersion} \t", true}, {"${}", true},
        {"${", false},        {"$version", false},               {"1.0-${x}", false},
        {"", false},          {"}", false},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(is_placeholder(text), expected) << text;
}

// The type follows the ending of the path and case matters: logo.JPG falls back to image/png while
// pic.jpeg becomes image/jpeg. The name ab, too short for an ending, takes the same default.
TEST(ModMetadata, IconsBecomeDataUrlsByTheirEnding) {
    TempDir dir("modmeta");
    // The first byte, \x89, is not valid UTF-8 here, so a correct result shows that icons are read
    // as raw bytes without the check that text reads apply.
    const std::string png = "\x89PNG\r\n\x1a\nrest";
    testing::zip::write_zip(dir / "i.jar", {{"assets/x/icon.png", png},
                                            {"logo.JPG", "j"},
                                            {"pic.jpeg", "j"},
                                            {"a.gif", "g"},
                                            {"v.svg", "<svg/>"},
                                            {"ab", "s"},
                                            {"empty.png", ""}});
    const auto a = zip::Archive::open(dir / "i.jar");
    // Entry names in the archive have no leading slash, so one or several in front of the path are
    // dropped before the lookup.
    EXPECT_EQ(read_icon_base64(a, "/assets/x/icon.png"), "data:image/png;base64," + base64::encode(png));
    EXPECT_EQ(read_icon_base64(a, "//assets/x/icon.png"), "data:image/png;base64," + base64::encode(png));
    // The single byte j is 0x6A: its bits 011010 and 10, filled up with zeros, give a and g,
    // followed by two padding characters.
    EXPECT_EQ(read_icon_base64(a, "logo.JPG"), "data:image/png;base64,ag==");
    EXPECT_EQ(read_icon_base64(a, "pic.jpeg"), "data:image/jpeg;base64,ag==");
    EXPECT_EQ(read_icon_base64(a, "a.gif"), "data:image/gif;base64,Zw==");
    EXPECT_EQ(read_icon_base64(a, "v.svg"), "data:image/svg+xml;base64," + base64::encode("<svg/>"));
    EXPECT_EQ(read_icon_base64(a, "ab"), "data:image/png;base64,cw==");
    // An empty entry still counts as an icon and gives a prefix without data, whereas a missing
    // entry gives no value.
    EXPECT_EQ(read_icon_base64(a, "empty.png"), "data:image/png;base64,");
    EXPECT_FALSE(read_icon_base64(a, "assets/x/missing.png"));
}

}  // namespace
}  // namespace wrenfold::installation::mod_metadata
