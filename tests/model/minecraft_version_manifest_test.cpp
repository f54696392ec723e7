/*
 * Checks the version manifest from text to model and back, then what is done with the model: rules
 * that admit or refuse a library, artifacts worked out from library names, and the merge of a
 * derived manifest onto its base. Most tests are tables of JSON snippets run through
 * parse_manifest and write_manifest, with the snippet as the trace of a failure. The fixtures
 * stand for whole documents: a modern version, an old one and a loader profile that is merged onto
 * the modern one.
 */
#include "model/minecraft_version_manifest.hpp"

#include <gtest/gtest.h>

#include "model/version_fixtures.hpp"

namespace wrenfold::model::minecraft_version_manifest {
namespace {

using arch::Arch;

// A library with nothing but a name, so that whatever a test sees comes from the name or from
// fields it sets itself.
Library named(std::string name) {
    Library library;
    library.name = std::move(name);
    return library;
}

// Returns "accepted" when parsing succeeds, a text that matches no expected error, so a wrongly
// accepted document fails its case. An exception of another type than json::Error is not caught
// here and fails the test.
std::string error_of(std::string_view text) {
    try {
        parse_manifest(text);
    } catch (const json::Error& e) {
        return e.what();
    }
    return "accepted";
}

TEST(ModelManifest, FixturesReadWriteReadIsStable) {
    for (const char* fixture : {fixtures::modern_version, fixtures::old_version, fixtures::loader_child}) {
        const auto first = parse_manifest(fixture);
        const auto text = write_manifest(first);
        SCOPED_TRACE(text);
        const auto second = parse_manifest(text);
        // Equal models show that writing lost nothing the model holds; the equal texts below show
        // that a second writing changes no byte.
        EXPECT_EQ(first, second);
        EXPECT_EQ(write_manifest(second), text);
        // Keys the model does not know are not carried over.
        EXPECT_EQ(text.find("minimumLauncherVersion"), std::string::npos);
        EXPECT_EQ(text.find("extract"), std::string::npos);
        EXPECT_EQ(text.find("md5"), std::string::npos);
    }
}

TEST(ModelManifest, ModernFixtureReadsEveryPart) {
    const auto m = parse_manifest(fixtures::modern_version);
    EXPECT_EQ(m.id, "1.16.5");
    EXPECT_EQ(m.inherits_from, "");
    ASSERT_TRUE(m.arguments);
    const auto& game = m.arguments->game;
    ASSERT_EQ(game.size(), 6u);
    // An argument is either a plain string or an object with rules, held as a variant. std::get
    // throws when the other kind is held, so these lines check the kind as well as the value.
    EXPECT_EQ(std::get<std::string>(game[1]), "${auth_player_name}");
    const auto& demo = std::get<SpecificalArgument>(game[4]);
    EXPECT_EQ(demo.value, std::vector<std::string>{"--demo"});
    ASSERT_EQ(demo.rules.size(), 1u);
    EXPECT_EQ(demo.rules[0].features, (std::map<std::string, bool>{{"is_demo_user", true}}));
    EXPECT_EQ(std::get<SpecificalArgument>(game[5]).value.size(), 4u);
    EXPECT_EQ(std::get<std::string>(m.arguments->jvm.back()), "${classpath}");

    EXPECT_EQ(m.asset_index->total_size, 330604420u);
    EXPECT_EQ(m.compliance_level, 1);
    EXPECT_EQ(m.java_version, (JavaVersion{"jre-legacy", 8}));
    EXPECT_EQ(m.downloads->at("client").size, 17547153u);
    // A download without a path reads as an empty string, not as an absent value.
    EXPECT_EQ(m.downloads->at("client").path, "");
    EXPECT_EQ(m.logging->client->file.id, "client-1.12.xml");

    ASSERT_EQ(m.libraries.size(), 3u);
    const auto& lwjgl = m.libraries[1];
    EXPECT_EQ(lwjgl.natives->at("linux"), "natives-linux");
    EXPECT_EQ(lwjgl.downloads->classifiers->at("natives-linux").size, 124776u);
    EXPECT_TRUE(m.extra_classpath.empty());

    // Maps are written in key order, whatever order the document used.
    const auto text = write_manifest(m);
    EXPECT_LT(text.find(R"("client":{)"), text.find(R"("server":{)"));
    EXPECT_NE(text.find(R"("natives":{"linux":"natives-linux","osx":"natives-macos","windows")"),
              std::string::npos);
}

// Shows the default of each written key: absent optional parts become null, plain strings become
// "", and the libraries an empty list. The order of the keys is fixed, so the whole text can be
// compared.
TEST(ModelManifest, EmptyDocumentWritesEveryKey) {
    const auto m = parse_manifest("{}");
    EXPECT_EQ(m, MinecraftVersionManifest{});
    EXPECT_EQ(write_manifest(m),
              R"({"inheritsFrom":"","clientVersion":"","arguments":null,"minecraftArguments":null,)"
              R"("assetIndex":null,"assets":null,"complianceLevel":null,"downloads":null,"id":"",)"
              R"("javaVersion":null,"libraries":[],"logging":null,"mainClass":"","releaseTime":"","time":"",)"
              R"("type":""})");
}

TEST(ModelManifest, MalformedDocumentsFail) {
    // Reported for any argument that fits neither form. The message does not tell the inner cause,
    // so a missing value, a number as value and a bad rule all give the same text.
    const std::string untagged = "data did not match any variant of untagged enum Argument";
    const std::string item = R"({"sha1":"s","size":1,"url":"u"})";
    struct Case {
        std::string input;
        std::string error;
    };
    // The expected text need only occur in the message, so some rows give the reason alone and
    // others also the place, such as `arguments.game[1]`. The numbers lie just or far outside
    // their types: 3000000000 exceeds the i32 limit of 2147483647, 4294967296 is one more than a
    // u32 holds, and 300 is over the 255 of a u8. "uid" is a second name of "id", so giving both
    // counts as a duplicate.
    const Case cases[] = {
        {R"("text")", "invalid type: string \"text\", expected struct MinecraftVersionManifest"},
        {"null", "invalid type: null"},
        {"5", "invalid type: integer `5`"},
        {"{} x", "syntax error"},
        {R"({"id":"a","uid":"b"})", "duplicate field `id`"},
        {R"({"mainClass":"a","mainClass":"a"})", "duplicate field `mainClass`"},
        {R"({"inheritsFrom":null})", "invalid type: null, expected a string at `inheritsFrom`"},
        {R"({"libraries":null})", "invalid type: null, expected a sequence at `libraries`"},
        {R"({"arguments":{"game":null}})", "at `arguments.game`"},
        {R"({"arguments":{"jvm":[],"jvm":[]}})", "duplicate field `jvm`"},
        {R"({"arguments":{"game":["a",1]}})", untagged + " at `arguments.game[1]`"},
        {R"({"arguments":{"jvm":[{"rules":[]}]}})", untagged},
        {R"({"arguments":{"jvm":[{"value":7}]}})", untagged},
        {R"({"arguments":{"jvm":[{"value":null}]}})", untagged},
        {R"({"arguments":{"jvm":[{"value":["a",1]}]}})", untagged},
        {R"({"arguments":{"jvm":[{"value":"a","value":"b"}]}})", untagged},
        {R"({"arguments":{"jvm":[{"rules":[{"os":{}}],"value":"a"}]}})", untagged},
        {R"({"arguments":{"jvm":[{"rules":[{"action":"allow","os":{"name":1}}],"value":"a"}]}})", untagged},
        {R"({"arguments":{"jvm":[null]}})", untagged},
        {R"({"complianceLevel":1.5})", "expected i32 at `complianceLevel`"},
        {R"({"complianceLevel":3000000000})", "expected i32 at `complianceLevel`"},
        {R"({"assetIndex":{"id":"a","sha1":"b","size":1,"url":"u"}})",
         "missing field `totalSize` at `assetIndex`"},
        {R"({"assetIndex":{"id":"a","sha1":"b","size":4294967296,"totalSize":1,"url":"u"}})", "expected u32"},
        {R"({"javaVersion":{"component":"j","majorVersion":300}})",
         "expected u8 at `javaVersion.majorVersion`"},
        {R"({"javaVersion":{"component":"j","majorVersion":-1}})", "expected u8"},
        {R"({"logging":{"client":{"argument":"a","type":"t","file":{"id":"i","sha1":"s","url":"u"}}}})",
         "missing field `size` at `logging.client.file`"},
        {R"({"downloads":{"client":{"size":1}}})", "missing field `sha1` at `downloads.client`"},
        {R"({"libraries":[{"downloads":{"artifact":{"sha1":"s","size":1}}}]})",
         "missing field `url` at `libraries[0].downloads.artifact`"},
        {R"({"libraries":[{"downloads":{"artifact":{"sha1":"s","size":-1,"url":"u"}}}]})", "expected u64"},
        {R"({"libraries":[{"size":1.5}]})", "expected u64 at `libraries[0].size`"},
        {R"({"libraries":[{"rules":[{"action":"Allow"}]}]})",
         "unknown variant `Allow`, expected `allow` or `disallow` at `libraries[0].rules[0].action`"},
        {R"({"libraries":[{"rules":[{}]}]})", "missing field `action`"},
        {R"({"libraries":[{"rules":[{"action":"allow","features":{"a":1}}]}]})", "expected a boolean"},
        {R"({"libraries":[{"rules":null}]})", "at `libraries[0].rules`"},
        {R"({"libraries":[{"name":null}]})", "at `libraries[0].name`"},
        {R"({"libraries":[{"name":"a","name":"b"}]})", "duplicate field `name`"},
        {R"({"libraries":[{"downloads":{"classifiers":{"x":)" + item + R"(},"classifiers":{}}}]})",
         "duplicate field `classifiers`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_NE(error_of(c.input).find(c.error), std::string::npos) << error_of(c.input);
    }
}

TEST(ModelManifest, ReadsBytesLikeText) {
    const std::string_view text = fixtures::old_version;
    // The bytes are passed with their length and must give the same model as the text does.
    EXPECT_EQ(parse_manifest(std::as_bytes(std::span(text.data(), text.size()))), parse_manifest(text));
    // The byte 0xff cannot occur in valid UTF-8, so input given as bytes has to be checked for its
    // encoding and refused with the usual error type.
    const std::string bad = "{\"id\":\"\xff\"}";
    EXPECT_THROW(parse_manifest(std::as_bytes(std::span(bad.data(), bad.size()))), json::Error);
}

// Each input is read, written (the expected text must appear in the output),
// and the output read back to the same document.
TEST(ModelManifest, WritingNormalisesAndReadsBack) {
    const std::string item = R"({"path":"","sha1":"s","size":1,"url":"u"})";
    struct Case {
        std::string input;
        std::string written;
    };
    // The rows show what reading evens out. A single value becomes a list, "value":"a" being
    // written as ["a"], and the parts missing from an os object become empty strings. A name
    // repeated in the downloads map is no error, unlike a repeated field: the last one wins, here
    // the one with sha1 "t". Absent fields of a library are left out, while absent optional fields
    // of the manifest are written as null.
    const Case cases[] = {
        {R"({"uid":"x"})", R"("id":"x")"},
        {R"({"arguments":null})", R"("arguments":null,)"},
        {R"({"arguments":{}})", R"("arguments":{"game":[],"jvm":[]})"},
        {R"({"arguments":{"game":[{"value":"a","extra":{"b":[1]}}]}})", R"("game":[{"value":["a"]}])"},
        {R"({"arguments":{"game":[{"rules":[],"value":[]}]}})", R"("game":[{"value":[]}])"},
        {R"({"arguments":{"jvm":["a",{"rules":[{"action":"disallow","os":{"name":"osx"}}],)"
         R"("value":"b"},"c"]}})",
         R"("jvm":["a",{"rules":[{"action":"disallow","os":{"name":"osx","version":"","arch":""}}],)"
         R"("value":["b"]},"c"])"},
        {R"({"downloads":{}})", R"("downloads":{},)"},
        {R"({"downloads":{"a":{"sha1":"s","size":1,"url":"u"},"a":{"sha1":"t","size":2,"url":"v"}}})",
         R"("downloads":{"a":{"path":"","sha1":"t","size":2,"url":"v"}})"},
        {R"({"complianceLevel":-1})", R"("complianceLevel":-1,)"},
        {R"({"libraries":[{"name":"a:b:1","extract":{}}]})", R"("libraries":[{"name":"a:b:1"}])"},
        {R"({"libraries":[{"name":"n","sha1":"h","size":5,"url":"r","natives":{},"downloads":{},)"
         R"("rules":[{"features":{},"os":{"version":"1"},"action":"allow"}]}]})",
         R"([{"rules":[{"action":"allow","os":{"name":"","version":"1","arch":""},"features":{}}],)"
         R"("downloads":{},"url":"r","natives":{},"name":"n","size":5,"sha1":"h"}])"},
        {R"({"libraries":[{"downloads":{"classifiers":{"b":)" + item + R"(,"a":)" + item + R"(}}}]})",
         R"({"downloads":{"classifiers":{"a":)" + item + R"(,"b":)" + item + "}}"},
        {R"({"logging":{}})", R"("logging":{"client":null})"},
        {R"({"logging":{"client":null}})", R"("logging":{"client":null})"},
        {R"({"assetIndex":{"url":"u","totalSize":2,"size":1,"sha1":"s","id":"i","x":0}})",
         R"("assetIndex":{"id":"i","sha1":"s","size":1,"totalSize":2,"url":"u"})"},
        {R"({"javaVersion":{"majorVersion":21,"component":"java-runtime-delta"}})",
         R"("javaVersion":{"component":"java-runtime-delta","majorVersion":21})"},
        {R"({"id":"caf\u00e9 \"q\""})", R"("id":"café \"q\"")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        const auto m = parse_manifest(c.input);
        const auto text = write_manifest(m);
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        // Finding the expected part is not enough: the written text must also lead back to the
        // same model.
        EXPECT_EQ(parse_manifest(text), m);
    }
}

TEST(ModelManifest, ExtraClasspathStaysInMemory) {
    auto m = parse_manifest(fixtures::modern_version);
    // This field is for the running program only. The writer leaves it out, so code that reads a
    // stored manifest has to fill it in again, as the merge test at the end does.
    m.extra_classpath = {"/games/versions/1.16.5/1.16.5.jar"};
    const auto text = write_manifest(m);
    EXPECT_EQ(text.find("/games/"), std::string::npos);
    EXPECT_TRUE(parse_manifest(text).extra_classpath.empty());
}

TEST(ModelManifest, JavaVersionDebugForm) {
    EXPECT_EQ(debug_string(JavaVersion{"jre-legacy", 8}),
              R"(JavaVersion { component: "jre-legacy", major_version: 8 })");
    // An absent version prints as None, without the type's name.
    EXPECT_EQ(debug_string(std::optional<JavaVersion>{}), "None");
}

// ---- rules and libraries ----------------------------------------------------

TEST(ModelRules, RuleListEvaluation) {
    struct Case {
        const char* rules;
        Arch arch;
        bool allowed;
    };
    // An empty list allows. Otherwise the answer starts as a refusal and the last rule that
    // applies decides: allow, then disallow for linux refuses, while the reverse order allows. A
    // rule with features does not apply, even when the map is empty, and the os version is not
    // looked at. System and architecture names must match exactly, so "Linux" and "arm64" fit
    // nothing. The rows expect a run on Linux.
    const Case cases[] = {
        {"[]", Arch::X86_64, true},
        {R"([{"action":"disallow","os":{"name":"windows"}}])", Arch::X86_64, false},
        {R"([{"action":"allow"},{"action":"disallow","os":{"name":"linux"}}])", Arch::X86_64, false},
        {R"([{"action":"disallow","os":{"name":"linux"}},{"action":"allow"}])", Arch::X86_64, true},
        {R"([{"action":"allow","os":{"name":"osx"}}])", Arch::X86_64, false},
        {R"([{"action":"allow","features":{}}])", Arch::X86_64, false},
        {R"([{"action":"allow","features":{"is_demo_user":false}}])", Arch::X86_64, false},
        {R"([{"action":"allow"},{"action":"disallow","features":{"has_custom_resolution":true}}])",
         Arch::X86_64, true},
        {R"([{"action":"allow","os":{}}])", Arch::X86_64, true},
        {R"([{"action":"allow","os":{"version":"^10\\."}}])", Arch::X86_64, true},
        {R"([{"action":"allow","os":{"name":"Linux"}}])", Arch::X86_64, false},
        {R"([{"action":"allow","os":{"name":"linux","arch":"x86"}}])", Arch::X86_64, false},
        {R"([{"action":"allow","os":{"name":"linux","arch":"x86"}}])", Arch::X86, true},
        {R"([{"action":"allow","os":{"name":"linux","arch":"x86_64"}}])", Arch::X86_64, true},
        {R"([{"action":"allow","os":{"arch":"aarch64"}}])", Arch::Aarch64, true},
        {R"([{"action":"allow","os":{"arch":"arm64"}}])", Arch::Aarch64, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.rules << " on " << arch::arch_name(c.arch));
        // Reads the bare rule list, so no library name can influence the answer.
        EXPECT_EQ(is_allowed(json::from_text<std::vector<ApplyRule>>(c.rules), c.arch), c.allowed);
    }
}

TEST(ModelRules, LibraryNameFilter) {
    struct Case {
        const char* name;
        Arch arch;
        bool allowed;
    };
    // These libraries have no rules, so the name alone decides, and only its architecture counts:
    // a windows name passes on X86. The x86 inside x86_64 does not count as x86. Naming a foreign
    // architecture is enough to refuse, so arm64-and-x86_64 fails on X86_64. The match is on any
    // part of the name: box86ify contains x86 and is taken for a 32-bit library.
    const Case cases[] = {
        {"org.lwjgl:lwjgl:3.3.1:natives-linux-arm64", Arch::X86_64, false},
        {"org.lwjgl:lwjgl:3.3.1:natives-linux-arm64", Arch::Aarch64, true},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows-x86", Arch::X86_64, false},
        {"org.lwjgl:lwjgl:3.3.1:natives-windows-x86", Arch::X86, true},
        {"com.example:native-x64:1.0", Arch::X86_64, true},
        {"com.example:native-x64:1.0", Arch::X86, false},
        {"com.example:lib-x86_64:1.0", Arch::X86_64, true},
        {"com.example:arm64-and-x86_64:1.0", Arch::X86_64, false},
        {"com.example:box86ify:1.0", Arch::X86, true},
        {"com.example:box86ify:1.0", Arch::X86_64, false},
        {"com.mojang:patchy:1.3.9", Arch::Aarch64, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.name << " on " << arch::arch_name(c.arch));
        EXPECT_EQ(is_allowed(named(c.name), c.arch), c.allowed);
    }
}

TEST(ModelRules, NativeArchIsTheBuildsOwn) {
    EXPECT_EQ(arch::native_arch(), arch::get_system_arch());
    // A value-initialised Arch is X86_64 on any machine, so it must not be taken for the machine's
    // own.
    EXPECT_EQ(arch::Arch{}, Arch::X86_64);
#if defined(__x86_64__)
    // Checked only in x86_64 builds, where the expected name is known.
    EXPECT_EQ(arch::arch_name(arch::native_arch()), "x86_64");
#endif
    // The JSON form is the lower-case name, the same spelling that the os rules compare with.
    EXPECT_EQ(json::to_text(Arch::Aarch64), R"("aarch64")");
    EXPECT_EQ(json::from_text<Arch>(R"("x86")"), Arch::X86);
}

TEST(ModelFixLibraries, GivesCoordinateOnlyLibrariesAnArtifact) {
    struct Case {
        const char* name;
        const char* path;  // nullptr: left unchanged
    };
    // A name is group:artifact:version with an optional classifier. Dots become folders in the
    // group only: org.ow2.asm:asm:9.6 gives org/ow2/asm/asm/9.6/asm-9.6.jar. The classifier is
    // whatever follows the third colon, further colons included, and an empty one still adds its
    // hyphen. An empty group leaves no leading slash. Names with fewer than three parts, and those
    // whose path would climb with "..", get no artifact.
    const Case cases[] = {
        {"net.minecraftforge:forge:1.20.1-47.2.0:universal",
         "net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-universal.jar"},
        {"org.ow2.asm:asm:9.6", "org/ow2/asm/asm/9.6/asm-9.6.jar"},
        {"g:a:1.0:", "g/a/1.0/a-1.0-.jar"},
        {"g:a:1:natives:x", "g/a/1/a-1-natives:x.jar"},
        {":a:1", "a/1/a-1.jar"},
        {"g:a", nullptr},
        {"", nullptr},
        {"g:a:1:../../x", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Library> libs{named(c.name)};
        // The artifact takes this address as it stands, without the path joined to it. Digest and
        // size stay "" and 0, because the library has none to pass on.
        libs[0].url = "https://maven.example/";
        fix_libraries(libs, Arch::X86_64);
        if (!c.path) {
            EXPECT_FALSE(libs[0].downloads);
            continue;
        }
        ASSERT_TRUE(libs[0].downloads);
        EXPECT_EQ(libs[0].downloads->artifact, (DownloadItem{c.path, "", 0, "https://maven.example/"}));
        EXPECT_FALSE(libs[0].downloads->classifiers);
    }
}

TEST(ModelFixLibraries, SkipsAndKeepsWhatItShould) {
    auto m = parse_manifest(fixtures::loader_child);
    m.libraries.push_back(named("g:has-downloads:1"));
    // Present but empty: having the field at all is enough for the library to be passed over, and
    // the same holds for natives below.
    m.libraries.back().downloads.emplace();
    m.libraries.push_back(named("g:has-natives:1"));
    m.libraries.back().natives.emplace();
    m.libraries.push_back(named("g:ruled-out:1"));
    // A lone disallow without conditions applies everywhere, so this library is refused by its
    // rules and must stay without an artifact.
    m.libraries.back().rules = {ApplyRule{RuleAction::Disallow, std::nullopt, std::nullopt}};
    m.libraries.push_back(named("g:natives-linux-arm64:1"));  // the name filter is not applied
    // Kept for comparing the libraries that must not change. The fixture has three of its own, so
    // those added above sit at 3 to 6.
    const auto before = m;
    m.fix_libraries();

    // The library's own digest and size go onto the artifact so it can be verified.
    EXPECT_EQ(m.libraries[0].downloads->artifact,
              (DownloadItem{"org/ow2/asm/asm/9.6/asm-9.6.jar", "aa205cf0a06dbd8e04ece91c0b37c3f5d567546a",
                            123598, "https://maven.example/"}));
    // Without a digest of its own, a library gets an artifact with an empty one and size 0.
    EXPECT_EQ(m.libraries[1].downloads->artifact->sha1, "");
    EXPECT_EQ(m.libraries[1].downloads->artifact->size, 0u);
    // Covers the three to be skipped: with downloads, with natives, and ruled out. Number 6 does
    // get an artifact, although its name speaks of another architecture.
    for (std::size_t i = 3; i < 6; ++i) EXPECT_EQ(m.libraries[i], before.libraries[i]) << i;
    EXPECT_EQ(m.libraries[6].downloads->artifact->path, "g/natives-linux-arm64/1/natives-linux-arm64-1.jar");
    EXPECT_EQ(m.libraries[6].downloads->artifact->url, "");

    const auto once = m;
    // A second run must change nothing, since the artifacts made by the first count as downloads
    // already there.
    m.fix_libraries();
    EXPECT_EQ(m, once);
    EXPECT_EQ(parse_manifest(write_manifest(m)), m);
}

// ---- inheritance merge ----------------------------------------------------

TEST(ModelMerge, FieldRules) {
    // The two items differ in all their fields, so the result tells which side an entry came from.
    const std::string c1 = R"({"sha1":"1","size":1,"url":"u1"})";
    const std::string c2 = R"({"sha1":"2","size":2,"url":"u2"})";
    const std::string log =
        R"({"client":{"argument":"a","type":"t","file":{"id":"f","sha1":"s","size":1,"url":"u"}}})";
    const std::string ruled = R"({"rules":[{"action":"allow","os":{"name":"linux"}}],"value":"b"})";
    struct Case {
        std::string base;
        std::string derived;
        std::string merged;
    };
    // Each row is base, derived and result. An empty mainClass does not replace the base's, but an
    // empty minecraftArguments does, because there presence counts. Downloads are joined by key
    // with the derived side winning, while logging is replaced whole, so {} removes the client
    // part. Arguments and libraries are appended after the base's, duplicates kept. The Java
    // version, assets, asset index and compliance level of the derived side are dropped even when
    // the base has none, and the identity fields stay the base's.
    const Case cases[] = {
        {R"({"mainClass":"A"})", R"({"mainClass":""})", R"({"mainClass":"A"})"},
        {R"({"mainClass":"A"})", R"({"mainClass":"B"})", R"({"mainClass":"B"})"},
        {R"({"minecraftArguments":"x"})", R"({"minecraftArguments":""})", R"({"minecraftArguments":""})"},
        {R"({"minecraftArguments":"x"})", "{}", R"({"minecraftArguments":"x"})"},
        {"{}", R"({"minecraftArguments":"y"})", R"({"minecraftArguments":"y"})"},
        {"{}", R"({"downloads":{}})", R"({"downloads":{}})"},
        {R"({"downloads":{"client":)" + c1 + "}}", "{}", R"({"downloads":{"client":)" + c1 + "}}"},
        {R"({"downloads":{"client":)" + c1 + R"(,"server":)" + c1 + "}}",
         R"({"downloads":{"client":)" + c2 + R"(,"mappings":)" + c2 + "}}",
         R"({"downloads":{"client":)" + c2 + R"(,"mappings":)" + c2 + R"(,"server":)" + c1 + "}}"},
        {R"({"logging":)" + log + "}", R"({"logging":{}})", R"({"logging":{}})"},
        {R"({"logging":)" + log + "}", "{}", R"({"logging":)" + log + "}"},
        {"{}",
         R"({"javaVersion":{"component":"j","majorVersion":17},"assets":"a","complianceLevel":1,)"
         R"("assetIndex":{"id":"i","sha1":"s","size":1,"totalSize":2,"url":"u"}})",
         "{}"},
        {R"({"libraries":[{"name":"a:a:1"}]})", R"({"libraries":[{"name":"a:a:1"},{"name":"b:b:1"}]})",
         R"({"libraries":[{"name":"a:a:1"},{"name":"a:a:1"},{"name":"b:b:1"}]})"},
        {R"({"arguments":{"game":["a"]}})", "{}", R"({"arguments":{"game":["a"]}})"},
        {"{}", R"({"arguments":{"jvm":["j",)" + ruled + "]}}",
         R"({"arguments":{"jvm":["j",)" + ruled + "]}}"},
        {R"({"arguments":{"game":["a"],"jvm":["j"]}})",
         R"({"arguments":{"game":[)" + ruled + R"(],"jvm":["k"]}})",
         R"({"arguments":{"game":["a",)" + ruled + R"(],"jvm":["j","k"]}})"},
        {R"({"id":"1","type":"release","time":"t","releaseTime":"r","inheritsFrom":"","clientVersion":""})",
         R"({"id":"2","type":"x","time":"t2","releaseTime":"r2","inheritsFrom":"1","clientVersion":"1"})",
         R"({"id":"1","type":"release","time":"t","releaseTime":"r","inheritsFrom":"","clientVersion":""})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.base + " += " + c.derived);
        auto base = parse_manifest(c.base);
        base += parse_manifest(c.derived);
        // The expected side is parsed too, so the rows can use short forms and leave out defaults.
        EXPECT_EQ(base, parse_manifest(c.merged)) << write_manifest(base);
    }
}

TEST(ModelMerge, LoaderProfileOntoGameVersion) {
    auto merged = parse_manifest(fixtures::modern_version);
    // Set by hand, since parsing leaves this list empty; the merge has to append the child's
    // entries after it.
    merged.extra_classpath = {"base.jar"};
    // Has to be independent of the original, which the merge below changes in place; the
    // comparison near the end confirms it.
    const auto vanilla = merged.clone();
    auto child = parse_manifest(fixtures::loader_child);
    child.extra_classpath = {"child.jar"};
    // Copied before the move, after which child can no longer be relied on for comparisons.
    const auto loader = child;
    merged += std::move(child);

    EXPECT_EQ(merged.id, vanilla.id);
    EXPECT_EQ(merged.inherits_from, "");
    EXPECT_EQ(merged.main_class, loader.main_class);
    EXPECT_EQ(merged.java_version, vanilla.java_version);
    EXPECT_EQ(merged.extra_classpath, (std::vector<std::string>{"base.jar", "child.jar"}));
    // Must stop the test on failure, because the next check steps back from the end by the
    // loader's count.
    ASSERT_EQ(merged.libraries.size(), vanilla.libraries.size() + loader.libraries.size());
    // The loader's libraries form the tail of the list, in their own order.
    EXPECT_TRUE(std::equal(loader.libraries.begin(), loader.libraries.end(),
                           merged.libraries.end() - static_cast<std::ptrdiff_t>(loader.libraries.size())));
    EXPECT_EQ(merged.arguments->game, vanilla.arguments->game);
    EXPECT_EQ(merged.arguments->jvm.back(), loader.arguments->jvm.back());
    // The loader adds a single JVM argument and no game arguments, so the game list above equals
    // the base's.
    EXPECT_EQ(merged.arguments->jvm.size(), vanilla.arguments->jvm.size() + 1);
    // The copy taken before the merge is untouched by it.
    auto expected_vanilla = parse_manifest(fixtures::modern_version);
    // The fresh parse has an empty list, so it needs the same entry that was set before the copy
    // was taken.
    expected_vanilla.extra_classpath = {"base.jar"};
    EXPECT_EQ(vanilla, expected_vanilla);

    // The installers store the merged document; it must read back as it was.
    const auto text = write_manifest(merged);
    auto reread = parse_manifest(text);
    // Not part of the written text, so it is put back before the two models are compared.
    reread.extra_classpath = merged.extra_classpath;
    EXPECT_EQ(reread, merged);
}

}  // namespace
}  // namespace wrenfold::model::minecraft_version_manifest
