/*
 * Pins the JSON form of installation records and of the document that lists them: required keys,
 * the order of writing, the array forms and what a failed read says. record builds a record's text
 * from defaults and changes, and error_of turns a thrown json::Error into text, so tables can pair
 * an input with part of a message. The last test reads each text three ways, through the tree, as
 * a stream and from the file with document::load, and requires the outcomes to agree.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "installation/fixture.hpp"
#include "installation/model.hpp"
#include "platform/document/document.hpp"
#include "platform/json/stream.hpp"

namespace wrenfold::installation::model {
namespace {

namespace fs = std::filesystem;

// A record with the ten required keys; `set` replaces or adds values (a
// value of "" leaves the key out), `extra` is appended as it is.
std::string record(const std::vector<std::pair<std::string, std::string>>& set = {}, const std::string& extra = "") {
    // The values are raw JSON, so a text carries its own quotes. A vector keeps the keys in this
    // order, with additions at the end.
    std::vector<std::pair<std::string, std::string>> keys = {
        {"id", "\"a\""},         {"name", "\"A\""},           {"version", "\"1.21\""},
        {"version_type", "\"Release\""}, {"java_settings", "{}"},   {"window_settings", "{}"},
        {"other_settings", "{}"},   {"played_time", "1"},        {"create_time", "2"},
        {"last_launch_time", "3"}};
    // A known key is replaced in place and another one is appended. {"name", ""} thus empties the
    // name, which the writing loop then leaves out, and {"mods_count", "4"} adds an eleventh key.
    for (const auto& [k, v] : set) {
        bool found = false;
        for (auto& [kk, vv] : keys)
            if (kk == k) vv = v, found = true;
        if (!found) keys.emplace_back(k, v);
    }
    std::string out = "{";
    for (const auto& [k, v] : keys) {
        if (v.empty()) continue;
        // out begins as a single brace, so a size above 1 means that a key has been written and a
        // comma is due.
        if (out.size() > 1) out += ',';
        out += "\"" + k + "\":" + v;
    }
    // No comma is put before extra, so callers start it with one. It can repeat a key, which set
    // cannot do because it replaces.
    return out + extra + "}";
}

// Returns the message, or the empty text when f throws nothing. Just json::Error is caught;
// another exception passes through and fails the test.
std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const json::Error& e) {
        return e.what();
    }
    return "";
}

// An unknown key such as colour is read over and does not come back on writing. Optional keys that
// were absent are written as null, the counts as 0, favourite as false and components as an empty
// array.
TEST(InstallationRecord, RequiredKeysReadAndEveryKeyIsWrittenInOrder) {
    const auto i = json::from_text<Installation>(record({}, R"(,"colour":"red")"));
    EXPECT_EQ(json::to_text(i),
              R"({"id":"a","name":"A","version":"1.21","version_type":"Release","banner":null,"icon":null,)"
              R"("modloader":null,"optifine":null,"java_settings":{"xms":null,"java_path":null,"java_args":null,)"
              R"("java_mode":null},"window_settings":{"fullscreen":null,"window_size":null,"open_with_start":null,)"
              R"("close_with_exit":null,"close_with_error":null},"other_settings":{"description":null,"server":null,)"
              R"("start_command":null,"wrapper_command":null,"stop_command":null},"game_directory":null,)"
              R"("launch_directory":null,"played_time":1,"create_time":2,"last_launch_time":3,"mods_count":0,)"
              R"("resource_packs_count":0,"shader_packs_count":0,"worlds_count":0,"favourite":false,)"
              R"("components":[],"linked_modpack":null})");
    // Written in field order whatever order the keys came in; read back equal.
    EXPECT_EQ(json::from_text<Installation>(json::to_text(i)), i);
}

// Null is refused for a required sub-record such as java_settings but accepted for banner. The
// largest mods_count is 2^64 - 1, 18446744073709551615; one more fails with the key's name in the
// message. A repeated key is an error, while an unknown key may hold any valid value.
TEST(InstallationRecord, ReadFailuresNameTheKeyOrValue) {
    // This is 2^128 - 1, the largest unsigned 128-bit number. The last of the bad times further
    // down is this plus one.
    const std::string max128 = "340282366920938463463374607431768211455";
    // error is searched for within the message, so it may be just the telling part of it.
    struct Case {
        std::string text;
        std::string error;  // empty: reads
    } cases[] = {
        {record({{"java_settings", ""}}), "missing field `java_settings`"},
        {record({{"java_settings", "null"}}), "invalid type: null"},
        {record({}, R"(,"name":"B")"), "duplicate field `name`"},
        {record({{"mods_count", "18446744073709551616"}}), "mods_count"},
        {record({{"mods_count", "18446744073709551615"}}), ""},
        {record({{"mods_count", "\"1\""}}), "invalid type: string"},
        {record({{"favourite", "1"}}), "expected a boolean"},
        {record({{"banner", "null"}, {"colour", "[1]"}}), ""},
        {record({{"modloader", R"({"type":"fabric"})"}}),
         "unknown variant `fabric`, expected one of `Forge`, `NeoForge`, `Fabric`, `Quilt`"},
        {record({{"modloader", R"(["Forge"])"}}), "invalid length 1, expected struct Modloader"},
        {record({{"modloader", R"({"version":null})"}}), "missing field `type`"},
        {record({{"icon", "{}"}}), "missing field `value`"},
        {record({{"icon", R"({"type":"Url"})"}}), "missing field `value`"},
        {record({{"linked_modpack", R"({"source":"m","project_id":"p","version_id":"v"})"}}), "missing field `name`"},
        {record({{"window_settings", "[null,null,null,null]"}}), "invalid length 4, expected struct WindowSettings"},
        {record({{"other_settings", "[]"}}), "invalid length 0, expected struct OtherSettings"},
        {record({{"components", R"([["uid",null]])"}}), "invalid length 2, expected struct Component"},
        {record({{"played_time", "1.5"}}), "invalid type"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string e = error_of([&] { (void)json::from_text<Installation>(c.text); });
        if (c.error.empty())
            EXPECT_EQ(e, "");
        else
            EXPECT_NE(e.find(c.error), std::string::npos) << e;
    }
    // Times: the full 128 bits from text; no sign, fraction or exponent.
    const std::string wide = record({{"played_time", max128}});
    const auto i = json::from_text<Installation>(wide);
    // The comma after the digits makes sure that the number ends there. A detour through a double,
    // with its 53 bits of precision, would change the digits.
    EXPECT_NE(json::to_text(i).find("\"played_time\":" + max128 + ","), std::string::npos);
    for (const char* bad : {"-1", "1.5", "1e3", "340282366920938463463374607431768211456"}) {
        // Starts again from wide each time, since the replacement removes the very digits that
        // find looks for.
        std::string t = wide;
        t.replace(t.find(max128), max128.size(), bad);
        EXPECT_NE(error_of([&] { (void)json::from_text<Installation>(t); }), "") << bad;
    }
}

// A loader type is read from a plain text or from an object with the variant as its key and null
// as its value, and a Modloader from an object or an array of its two fields. Writing settles on
// the object with a plain text for the type.
TEST(InstallationRecord, SubRecordForms) {
    const auto m = json::from_text<Modloader>(R"({"type":"Fabric"})");
    EXPECT_EQ(json::to_text(m), R"({"type":"Fabric","version":null})");
    EXPECT_EQ(json::from_text<Installation>(record({{"modloader", R"({"type":{"Quilt":null}})"}})).modloader->type,
              LoaderType::Quilt);
    EXPECT_EQ(json::from_text<Installation>(record({{"modloader", R"(["Forge",null])"}})).modloader->type,
              LoaderType::Forge);
    // display_name is in lower case, while enum_name is the spelling used in the JSON form. They
    // cannot stand in for each other: reading `fabric` as a type fails with an unknown variant.
    EXPECT_EQ(display_name(LoaderType::NeoForge), "neoforge");
    EXPECT_EQ(json::enum_name(LoaderType::NeoForge), "NeoForge");
    EXPECT_EQ(log_form({LoaderType::Forge, std::nullopt}), "Forge (no version)");

    const auto c = json::from_text<Installation>(record({{"components", R"([{"uid":"net.minecraftforge"}])"}}));
    EXPECT_NE(json::to_text(c).find(R"("components":[{"uid":"net.minecraftforge","version":null,"meta_url":null}])"),
              std::string::npos);
    const auto w = json::from_text<Installation>(record({{"window_settings", R"({"window_size":{"width":854}})"}}));
    // The width lands in the middle member, and the two members missing from the object become 0.
    EXPECT_EQ(w.window_settings.window_size, (config::common_config::WindowSize{0, 854, 0}));
    // JavaSettings accepts an empty array and takes its defaults, whereas OtherSettings refuses
    // the same text with "invalid length 0".
    EXPECT_EQ(json::from_text<JavaSettings>("[]"), JavaSettings{});
    // 2147483648 is 2^31, one more than a signed 32-bit number holds. It must be refused, not
    // wrapped, just as 2048.5 below must not be rounded.
    EXPECT_NE(error_of([] { (void)json::from_text<JavaSettings>(R"({"xms":2147483648})"); }), "");
    EXPECT_NE(error_of([] { (void)json::from_text<JavaSettings>(R"({"xms":2048.5})"); }), "");
    EXPECT_NE(error_of([] { (void)json::from_text<WindowSettings>(R"({"fullscreen":"true"})"); }), "");
    const auto lm = json::from_text<LinkedModpack>(R"({"source":"m","project_id":"p","version_id":"v","name":"n","slug":"s"})");
    EXPECT_EQ(json::to_text(lm).find("slug"), std::string::npos);
}

// In an array the fields go by position, in the order in which the object form is written. The
// first 16 of the 23 are required; the seven from mods_count on take their defaults when the array
// ends before them.
TEST(InstallationRecord, ArrayForm) {
    std::string sixteen = R"(["a","A","1.21","Release",null,null,null,null,[],[null,null,null,null,null],[null,null,null,null,null],null,null,1,2,3)";
    const auto i = json::from_text<Installation>(sixteen + "]");
    EXPECT_EQ(i.played_time, 1u);
    EXPECT_EQ(i.mods_count, 0u);
    EXPECT_TRUE(i.components.empty());
    // The last comma stands before the 3, so the cut leaves 15 elements and takes away
    // last_launch_time.
    const auto fifteen = sixteen.substr(0, sixteen.rfind(','));
    EXPECT_NE(error_of([&] { (void)json::from_text<Installation>(fifteen + "]"); })
                  .find("invalid length 15, expected struct Installation with 23 elements"),
              std::string::npos);
    // Adds the four counts, favourite, components and linked_modpack, which makes 23 elements. A
    // further one is refused.
    const std::string full = sixteen + R"(,4,5,6,7,true,[],null)";
    EXPECT_TRUE(json::from_text<Installation>(full + "]").favourite);
    EXPECT_NE(error_of([&] { (void)json::from_text<Installation>(full + ",1]"); }), "");
}

// Unlike the tests above, these work with folders and files on disk, which the base fixture
// provides.
class InstallationDocument : public testing::InstallationTest {};

// Each missing key is filled on its own from the default document. Null does not count as missing
// and is refused, as are a repeated key, an array of three elements and text after the closing
// brace.
TEST_F(InstallationDocument, MissingKeysTakeTheDefaultDocument) {
    const auto only_list = json::from_text<InstallationConfiguration>(R"({"installations":[],"colour":1})");
    EXPECT_TRUE(only_list.installations.empty());
    EXPECT_EQ(only_list.current_installation, "1.21");
    const auto only_current = json::from_text<InstallationConfiguration>(R"({"current_installation":"x"})");
    ASSERT_EQ(only_current.installations.size(), 1u);
    EXPECT_EQ(only_current.installations[0].id, "1.21");
    EXPECT_EQ(only_current.installations[0].version_type, "Release");
    EXPECT_EQ(only_current.current_installation, "x");
    EXPECT_TRUE(fs::is_directory(installs / "1.21" / "mods"));
    for (const char* bad : {R"({"installations":[],"current_installation":null})",
                            R"({"installations":[],"installations":[],"current_installation":""})", "[[],\"a\",1]",
                            "\"x\"", R"({"installations":[],"current_installation":""} x)"})
        EXPECT_NE(error_of([&] { (void)json::from_text<InstallationConfiguration>(bad); }), "") << bad;
    // In the array form the list comes first and the current installation second. It is written
    // back as an object.
    const auto arr = json::from_text<InstallationConfiguration>(R"([[],"b"])");
    EXPECT_EQ(arr.current_installation, "b");
    EXPECT_EQ(json::to_text(arr), R"({"installations":[],"current_installation":"b"})");
}

// Defaults made at different times differ only in their creation time.
InstallationConfiguration created_at_zero(InstallationConfiguration doc) {
    // Works on the parameter's own copy, so the caller's document keeps its times.
    for (auto& i : doc.installations) i.create_time = 0;
    return doc;
}

// The document's text as the launcher loads it, decoded as it streams in,
// and as its tree reads it: the same value, or an error for both (the same
// one where the text itself is sound); through the file, the same document
// or the defaults with the faulty file set aside.
TEST_F(InstallationDocument, ReadAsItStreamsInAsThroughItsTree) {
    const std::string a = json::to_text(Installation::make("a", "1.21"));
    const std::string b = json::to_text(Installation::make("b", "1.20.4"));
    // The brackets balance, so the depth of 600 is the one thing about this value that a reader
    // could object to.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    // No row states its outcome. The read through the tree decides whether a text is good, and the
    // other two reads are measured against it.
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"as written", R"({"installations":[)" + a + "," + b + R"(],"current_installation":"b"})"},
        {"keys in another order", R"({"current_installation":"a","installations":[)" + a + "]}"},
        {"unknown keys", R"({"colour":{"x":[1,{"y":null}]},"installations":[)" + record({}, R"(,"extra":[[],{}])") +
                             R"(],"more":"z","current_installation":"a"})"},
        {"no current installation", R"({"installations":[)" + a + "]}"},
        {"no list", R"({"current_installation":"x"})"},
        {"a bad entry", R"({"installations":[)" + a + "," + record({{"name", ""}}) + R"(],"current_installation":"a"})"},
        {"a bad entry, then a fault of the text",
         R"({"installations":[)" + a + "," + record({{"name", ""}}) + R"(],"current_installation":"a"} x)"},
        {"the list twice", R"({"installations":[],"installations":[],"current_installation":""})"},
        {"the current installation twice", R"({"current_installation":"a","current_installation":"b"})"},
        {"a key twice in an entry", R"({"installations":[)" + record({}, R"(,"id":"c")") + R"(],"current_installation":"a"})"},
        {"a list that is not one", R"({"installations":{"id":"a"},"current_installation":"a"})"},
        {"a current installation that is no text", R"({"installations":[],"current_installation":null})"},
        {"too deep", R"({"x":)" + deep + R"(,"installations":[],"current_installation":""})"},
        {"a number too large", R"({"installations":[)" + record({{"played_time", "1e400"}}) + R"(],"current_installation":"a"})"},
        {"invalid UTF-8", "{\"installations\":[],\"current_installation\":\"\xff\"}"},
        {"the array form", "[[" + a + R"(],"a"])"},
        {"an array too long", R"([[],"a",1])"},
        {"not a record", R"("x")"},
        {"empty", ""},
    };
    const fs::path file = InstallationConfiguration::get_file_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<InstallationConfiguration> tree;
        // When the read throws, the assignment does not happen and tree stays empty, so it later
        // serves as the flag for a good text.
        const std::string tree_error = error_of([&] { tree = json::from_text<InstallationConfiguration>(c.text); });
        std::optional<InstallationConfiguration> streamed;
        std::string stream_error;
        // Kept apart from stream_error because a refusal has no message to compare, whereas a
        // json::Error from the stream must match the tree's message exactly.
        bool refused = false;
        try {
            // The survey gets a stream of its own. The sizes it returns go to read_stream together
            // with a second stream that starts at the beginning of the text.
            json::Stream survey(c.text);
            const std::vector<std::size_t> sizes = survey.survey();
            json::Stream s(c.text);
            streamed = InstallationConfiguration::read_stream(s, sizes);
            // The document can be complete while text remains, as with the x after the closing
            // brace. Without this look at the next token such a text would pass here and fail
            // through the tree.
            if (s.next() != json::Stream::Token::End) refused = true;
        } catch (const json::Stream::Refused&) {
            refused = true;
        } catch (const json::Error& e) {
            stream_error = e.what();
        }
        if (tree) {
            ASSERT_FALSE(refused);
            EXPECT_EQ(stream_error, "");
            ASSERT_TRUE(streamed);
            EXPECT_EQ(created_at_zero(*streamed), created_at_zero(*tree));
        } else {
            // A stream that succeeds on a text the tree refuses fails here: refused is false, and
            // its empty message differs from the tree's, which the next line requires to be
            // non-empty.
            EXPECT_TRUE(refused || stream_error == tree_error) << stream_error << " / " << tree_error;
            EXPECT_NE(tree_error, "");
        }

        // Removes the previous row's document and the copies set aside from it, which would
        // otherwise be counted again below.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            if (e.path().filename().string().starts_with("installations.json")) fs::remove(e.path(), ec);
        // The unnamed stream is closed at the end of this statement, so the text is written out
        // before the load opens the file. Binary mode keeps bytes such as \xff as they are.
        std::ofstream(file, std::ios::binary) << c.text;
        const auto loaded = created_at_zero(document::load<InstallationConfiguration>());
        std::size_t aside = 0;
        // Each comparison adds 0 or 1, so aside ends as the number of files set aside.
        for (const auto& e : fs::directory_iterator(file.parent_path()))
            aside += e.path().filename().string().starts_with("installations.json.corrupt-");
        if (tree) {
            EXPECT_EQ(loaded, created_at_zero(*tree));
            EXPECT_EQ(aside, 0u);
        } else {
            // These defaults are made after the load, so their creation time can differ from the
            // loaded one's; both sides are set to zero before comparing.
            EXPECT_EQ(loaded, created_at_zero(InstallationConfiguration::make_new()));
            EXPECT_EQ(aside, 1u);
        }
    }
}

}  // namespace
}  // namespace wrenfold::installation::model
