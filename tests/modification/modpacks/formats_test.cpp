/*
 * Checks how modpack archives are turned into a list of files to install, for both the Modrinth
 * index and the CurseForge manifest. Most tests build a small zip from literal JSON, pass it to a
 * reader as bytes or as an opened file, and compare the parsed entries or the exact error text.
 * Pure helpers for loader ids, download URLs and file stems are tested from tables, and the packed
 * entry container is tested by putting entries in and reading them back. The CurseForge tests also
 * need a server, so their fixture points the process-wide network settings at a local fake before
 * each test and resets them afterwards.
 */
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "modification/modpacks/formats.hpp"
#include "platform/error.hpp"
#include "platform/zip/reader.hpp"
#include "support/curseforge/fake.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::modification::modpacks {
namespace {

using installation::model::LoaderType;
using testing::http::Reply;
using testing::zip::FixtureEntry;

// Builds the archive on disk and hands back its bytes. The bytes are read before tmp goes out of
// scope, so the caller depends on no file and can pass the result straight to the readers that
// take memory.
std::string zip_of(const std::vector<FixtureEntry>& entries) {
    testing::TempDir tmp{"modpack-formats"};
    testing::zip::write_zip(tmp / "a.zip", entries);
    return testing::read_file(tmp / "a.zip");
}

// Turns a call's outcome into text that can be compared. A call that succeeds gives "(no error)",
// so a test expecting a failure message fails when nothing is thrown, and two readers can be
// compared on success as well as on failure. An exception not derived from std::exception passes
// through.
template <class F>
std::string error_of(F&& f) {
    try {
        f();
        return "(no error)";
    } catch (const std::exception& e) {
        return e.what();
    }
}

TEST(ModpackFormats, LoaderIdsUrlsAndStems) {
    struct Case {
        std::string id;
        std::optional<Modloader> loader;
    };
    // The loader name must match in lower case from the start of the id and be followed by a dash.
    // "forge-" therefore parses with an empty version, while "forge" without the dash gives
    // nothing. "neoforge-20.4.80" must not be taken for Forge merely because it contains "forge-".
    const std::vector<Case> cf = {
        {"neoforge-20.4.80", Modloader{LoaderType::NeoForge, "20.4.80"}},
        {"fabric-0.15.7", Modloader{LoaderType::Fabric, "0.15.7"}},
        {"quilt-0.25.0", Modloader{LoaderType::Quilt, "0.25.0"}},
        {"forge-47.2.0", Modloader{LoaderType::Forge, "47.2.0"}},
        {"forge-", Modloader{LoaderType::Forge, ""}},
        {"forge", std::nullopt},
        {"Forge-47", std::nullopt},
        {"neoforge", std::nullopt},
        {"liteloader-1", std::nullopt},
    };
    for (const auto& c : cf) EXPECT_EQ(parse_cf_modloader_id(c.id), c.loader) << c.id;

    // When a pack names several loaders, a fixed precedence decides: Fabric goes before Forge
    // here, and Quilt before NeoForge below. The second pair rules out a choice by key order,
    // since "neoforge" sorts before "quilt-loader" and is also listed first.
    EXPECT_EQ(extract_modloader_from_mrpack({{"minecraft", "1.20.1"}, {"forge", "47"}, {"fabric-loader", "0.15"}}),
              (Modloader{LoaderType::Fabric, "0.15"}));
    EXPECT_EQ(extract_modloader_from_mrpack({{"neoforge", "20.4"}, {"quilt-loader", "0.25"}}),
              (Modloader{LoaderType::Quilt, "0.25"}));
    EXPECT_EQ(extract_modloader_from_mrpack({{"minecraft", "1.20.1"}}), std::nullopt);

    EXPECT_EQ(parse_modrinth_cdn_ids("https://cdn.modrinth.com/data/AAA/versions/BBB/mod.jar"), (CdnIds{"AAA", "BBB"}));
    // The first data and versions segments decide. The later "data/CCC" must not replace AAA.
    EXPECT_EQ(parse_modrinth_cdn_ids("https://cdn/data/AAA/versions/BBB/x/data/CCC"), (CdnIds{"AAA", "BBB"}));
    // An empty segment counts as an id of zero length. Skipping it would shift the parse and take
    // "versions" or "f" for an id.
    EXPECT_EQ(parse_modrinth_cdn_ids("https://cdn/data//versions//f"), (CdnIds{"", ""}));
    EXPECT_EQ(parse_modrinth_cdn_ids("https://cdn/files/mod.jar"), CdnIds{});
    // Both markers are needed: without a versions segment the project id AAA is not reported on
    // its own.
    EXPECT_EQ(parse_modrinth_cdn_ids("https://cdn/data/AAA/files/BBB/mod.jar"), CdnIds{});

    // The directory is dropped at either kind of slash, then the lower-case ".jar" suffix is
    // removed repeatedly, so "a.jar.jar" becomes "a". Other extensions and an upper-case ".JAR"
    // stay in the name, and a path ending in a slash leaves an empty stem.
    for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{
             {"mods/a.jar", "a"}, {"a.jar.jar", "a"}, {"mods/A.JAR", "A.JAR"}, {"a.zip", "a.zip"}, {"mods/", ""},
             {"mods\\b.jar", "b"}})
        EXPECT_EQ(file_stem_of(in), out) << in;
}

TEST(ModpackFormats, MrpackIndexReadsWhatItNeedsAndRefusesTheRest) {
    // Keys the reader has no use for, such as "game" and "versionId", must not cause a refusal,
    // and neither must format version 2. The first file is marked unsupported on the client and is
    // still expected among the entries.
    const std::string index = R"({"formatVersion":2,"game":"minecraft","name":"P","versionId":"1",
        "files":[{"path":"mods/a.jar","downloads":["https://cdn/data/P1/versions/V1/a.jar","https://other/a.jar"],
                  "fileSize":10,"hashes":{"sha1":"0123456789012345678901234567890123456789"},"env":{"server":"required","client":"unsupported"}},
                 {"path":"config/x.toml","downloads":[],"fileSize":3}],
        "dependencies":{"minecraft":"1.20.1"}})";
    // The platform is given with a capital letter here, yet the entries carry the lower-case
    // source "modrinth".
    const auto contents = testing::http::run(read_pack_contents("Modrinth", zip_of({{"modrinth.index.json", index}})));
    ASSERT_EQ(contents.entries.size(), 2u);
    // The first download supplies the URL, and the project and version ids are cut out of that
    // same URL. The second address is ignored. With no sha512 given, the sha1 becomes the digest.
    EXPECT_EQ(contents.entries[0], (PackEntry{.path = "mods/a.jar",
                                              .name = "a",
                                              .url = "https://cdn/data/P1/versions/V1/a.jar",
                                              .project_id = "P1",
                                              .version_id = "V1",
                                              .display_name = std::nullopt,
                                              .source = "modrinth",
                                              .size = 10,
                                              .digest = "0123456789012345678901234567890123456789"}));
    // An empty download list is accepted: the entry keeps its path and size but has no URL and no
    // ids. The name keeps ".toml" because just the jar suffix is stripped.
    EXPECT_EQ(contents.entries[1], (PackEntry{.path = "config/x.toml", .name = "x.toml", .source = "modrinth", .size = 3}));
    EXPECT_EQ(contents.override_prefixes, (std::vector<std::string>{"overrides", "client-overrides"}));

    // Calling rfind with position 0 and comparing with 0 is a test for a prefix. The wording after
    // the prefix is deliberately left open, while the wrapper text must differ between the two
    // formats.
    EXPECT_EQ(error_of([] { read_mrpack_index("not a zip"); }).rfind("Failed to read mrpack: ", 0), 0u);
    EXPECT_EQ(error_of([] { read_cf_manifest("not a zip"); }).rfind("Failed to read modpack archive: ", 0), 0u);
    // The index must lie at the root of the archive under its exact name. A copy in a subfolder
    // does not count, nor does "Manifest.json" with a capital letter in the next check.
    EXPECT_EQ(error_of([] { read_mrpack_index(zip_of({{"sub/modrinth.index.json", "{}"}})); }),
              "modrinth.index.json not found in mrpack");
    EXPECT_EQ(error_of([] { read_cf_manifest(zip_of({{"Manifest.json", "{}"}})); }),
              "manifest.json not found in modpack archive");
    // The "dependencies" object is required, even though the file list is present and empty.
    EXPECT_EQ(error_of([] {
                  read_mrpack_index(zip_of({{"modrinth.index.json", R"({"formatVersion":1,"name":"P","files":[]})"}}));
              }).rfind("Failed to parse modrinth.index.json: ", 0),
              0u);
    EXPECT_EQ(error_of([] {
                  read_mrpack_index(zip_of({{"modrinth.index.json",
                                             R"({"formatVersion":-1,"name":"P","files":[],"dependencies":{}})"}}));
              }).rfind("Failed to parse modrinth.index.json: ", 0),
              0u);
    // Numbers are not converted from text: a fileID of "2" in quotes refuses the whole manifest.
    EXPECT_EQ(error_of([] {
                  read_cf_manifest(zip_of({{"manifest.json", R"({"minecraft":{"version":"1","modLoaders":[]},"name":"n",
                      "files":[{"projectID":1,"fileID":"2","required":true}]})"}}));
              }).rfind("Failed to parse manifest.json: ", 0),
              0u);
    EXPECT_EQ(error_of([] { read_mrpack_index(zip_of({{"modrinth.index.json", "\xff\xfe"}})); }),
              "modrinth.index.json is not valid UTF-8");
}

// Every way a pack's archive or its index can be broken reads as a damaged
// archive, whatever the reader that found it.
TEST(ModpackFormats, ABrokenArchiveOrIndexIsDamaged) {
    // Returns the kind that classify assigns to the thrown exception. If the read succeeds it
    // returns Unknown, which differs from the expected Damaged, so an archive accepted by mistake
    // still fails the test.
    const auto kind_of = [](const std::function<void()>& read) {
        try {
            read();
        } catch (const std::exception& e) {
            return classify(e).kind;
        }
        return ErrorKind::Unknown;
    };
    // Each case is kept as a callable so that its exception is thrown inside kind_of rather than
    // while the table is being built.
    const std::pair<std::string, std::function<void()>> cases[] = {
        {"no ZIP archive", [] { read_mrpack_index("not a zip"); }},
        {"no index", [] { read_mrpack_index(zip_of({{"sub/modrinth.index.json", "{}"}})); }},
        {"no manifest", [] { read_cf_manifest(zip_of({{"Manifest.json", "{}"}})); }},
        {"a field missing",
         [] { read_mrpack_index(zip_of({{"modrinth.index.json", R"({"formatVersion":1,"name":"P","files":[]})"}})); }},
        {"a cut text", [] { read_mrpack_index(zip_of({{"modrinth.index.json", R"({"formatVersion":1,"na)"}})); }},
        {"a manifest's wrong type",
         [] {
             read_cf_manifest(zip_of({{"manifest.json", R"({"minecraft":{"version":"1","modLoaders":[]},"name":"n",
                 "files":[{"projectID":1,"fileID":"2","required":true}]})"}}));
         }},
        {"no UTF-8", [] { read_mrpack_index(zip_of({{"modrinth.index.json", "\xff\xfe"}})); }},
    };
    for (const auto& [name, read] : cases) EXPECT_EQ(kind_of(read), ErrorKind::Damaged) << name;
}

TEST(ModpackFormats, IndexFaultsAreNamedTextFirstAndTheArchiveIsReadFromItsFile) {
    testing::TempDir tmp{"modpack-index"};
    // Each call writes to the same path, so an archive has to be read before the next call
    // replaces it. Passing false for deflate stores the index uncompressed.
    const auto pack = [&](const std::string& index, bool deflate = true) {
        testing::zip::write_zip(tmp / "p.mrpack", {{"modrinth.index.json", index}}, deflate);
        return tmp / "p.mrpack";
    };
    // Opening and reading both happen inside error_of, so a failure of either step ends up in the
    // returned text.
    const auto error_in = [&](const std::string& index, bool deflate = true) {
        return error_of([&] { read_mrpack_index(open_pack_archive("modrinth", pack(index, deflate))); });
    };
    // A fault of the text is named even when a fault of the records comes before it.
    const std::string bad_record = R"({"formatVersion":1,"name":"P","files":[{"path":"a"}],"dependencies":{}})";
    EXPECT_EQ(error_in(bad_record), "Failed to parse modrinth.index.json: missing field `downloads` at `files[0]`");
    // Dropping the final brace leaves two faults: files[0] still lacks "downloads", and the text
    // now ends too early. The syntax error must be the one reported, although a reader going from
    // front to back meets the missing field first.
    const std::string cut = error_in(bad_record.substr(0, bad_record.size() - 1));
    EXPECT_TRUE(cut.starts_with("Failed to parse modrinth.index.json: ") && cut.find("syntax error") != std::string::npos)
        << cut;
    // The bad byte sits in "dependencies", after the faulty record, and still takes priority over
    // it. The raw literal is interrupted around "\xff" because escapes are not processed inside
    // raw strings.
    EXPECT_EQ(error_in(R"({"formatVersion":1,"name":"P","files":[{"path":"a"}],"dependencies":{"x":")" "\xff" R"("}})"),
              "modrinth.index.json is not valid UTF-8");
    // The limit holds however the text starts.
    EXPECT_EQ(error_in("{]" + std::string(kMaxIndexBytes, ' '), false), "modrinth.index.json is larger than 64 MiB");

    const MrpackIndex index = read_mrpack_index(open_pack_archive(
        "modrinth", pack(R"({"formatVersion":1,"name":"P","files":[{"path":"mods/a.jar","downloads":["u"],"fileSize":2}],)"
                         R"("dependencies":{"minecraft":"1.20.1"}})")));
    ASSERT_EQ(index.files.size(), 1u);
    EXPECT_EQ(index.files[0].path, "mods/a.jar");
    EXPECT_EQ(index.dependencies.at("minecraft"), "1.20.1");

    // A file that is no zip is refused by open_pack_archive itself, before any index is looked
    // for. The platform argument selects which of the two message prefixes is used.
    testing::write_file(tmp / "not.zip", "not a zip");
    EXPECT_EQ(error_of([&] { open_pack_archive("modrinth", tmp / "not.zip"); }).rfind("Failed to read mrpack: ", 0), 0u);
    EXPECT_EQ(error_of([&] { open_pack_archive("curseforge", tmp / "not.zip"); }).rfind("Failed to read modpack archive: ", 0),
              0u);
}

// The entries as the install reads them (each file packed as the stream
// reads it) and the index as read_mrpack_index reads it agree: the same
// entries, and the same refusal of a faulty index, from memory and from a file.
TEST(ModpackFormats, PackedEntriesReadAsTheIndexWithItsErrors) {
    // The two records cover both ends: one has a URL with ids and a sha512, the other has no
    // downloads, size 0 and an empty hashes object.
    const std::string good =
        R"({"formatVersion":1,"name":"P","files":[{"path":"mods/a.jar","downloads":["https://cdn/data/P1/versions/V1/a.jar"],)"
        R"("fileSize":10,"hashes":{"sha512":"ab"}},{"path":"x","downloads":[],"fileSize":0,"hashes":{}}],)"
        R"("dependencies":{"minecraft":"1.20.1"}})";
    // The faults are placed where two ways of reading could disagree: a valid record before a
    // broken one, "files" as an object, missing or given twice, a text cut at the end, an unpaired
    // surrogate escape, and a byte order mark. No message is written down here; the test demands
    // that the readers agree.
    const std::string cases[] = {
        good,
        R"({"formatVersion":1,"name":"P","files":[],"dependencies":{}})",
        R"({"formatVersion":1,"name":"P","files":[{"path":"a"}],"dependencies":{}})",
        R"({"formatVersion":1,"name":"P","files":[{"path":"a","downloads":[],"fileSize":1},{"path":"b","downloads":[],"fileSize":-1}],"dependencies":{}})",
        R"({"formatVersion":1,"name":"P","files":{"path":"a"},"dependencies":{}})",
        R"({"formatVersion":1,"name":"P","dependencies":{}})",
        R"({"formatVersion":1,"name":"P","files":[],"files":[],"dependencies":{}})",
        R"({"formatVersion":1,"name":"P","files":[{"path":"a","downloads":[],"fileSize":1}],"dependencies":{})",
        R"({"formatVersion":1,"name":"P","files":[{"path":"a\uD800","downloads":[],"fileSize":1}],"dependencies":{}})",
        "\xef\xbb\xbf{}",
    };
    testing::TempDir tmp{"modpack-packed"};
    for (const std::string& index : cases) {
        SCOPED_TRACE(index);
        const std::string archive = zip_of({{"modrinth.index.json", index}});
        // The paths are collected after the read has returned. When the read throws, the string
        // stays empty on both sides, so entries taken in before the fault must not reach the
        // caller.
        std::string expected_entries;
        const std::string expected = error_of([&] {
            const MrpackIndex whole = read_mrpack_index(archive);
            for (const MrpackFile& f : whole.files) expected_entries += f.path + "|";
        });
        std::string got_entries;
        const std::string got = error_of([&] {
            const PackContents c = testing::http::run(read_pack_contents("modrinth", archive));
            for (const PackEntry& e : c.entries) got_entries += e.path + "|";
        });
        EXPECT_EQ(got, expected);
        EXPECT_EQ(got_entries, expected_entries);
        testing::write_file(tmp / "p.mrpack", archive);
        // This reader returns no files but must still check them. A fault within "files" has to
        // give the same message as the full read, and a good index must give "(no error)".
        EXPECT_EQ(error_of([&] {
                      const MrpackIndex meta = read_mrpack_index_without_files(open_pack_archive("modrinth", tmp / "p.mrpack"));
                      EXPECT_TRUE(meta.files.empty());
                  }),
                  expected);
    }
    // The loop above compares just the paths, so the remaining fields are checked here once on the
    // good index.
    const PackContents c = testing::http::run(read_pack_contents("modrinth", zip_of({{"modrinth.index.json", good}})));
    ASSERT_EQ(c.entries.size(), 2u);
    EXPECT_EQ(c.entries[0], (PackEntry{.path = "mods/a.jar",
                                       .name = "a",
                                       .url = "https://cdn/data/P1/versions/V1/a.jar",
                                       .project_id = "P1",
                                       .version_id = "V1",
                                       .source = "modrinth",
                                       .size = 10,
                                       .digest = "ab"}));
    EXPECT_EQ(c.entries[1], (PackEntry{.path = "x", .name = "x", .source = "modrinth"}));
}

// Packed entries give back each string as it was put, an absent one apart
// from an empty one, however long; a copy keeps its entries when the
// original grows.
TEST(ModpackFormats, PackedEntriesGiveBackWhatWasPut) {
    const std::string long_text(3u << 20, 'u');  // longer than a block of the packed text
    // The first entry leaves its optional fields absent and the second sets them to empty strings,
    // so a container that stored both alike would fail. The others put the long text in the URL
    // and then in the path, use the largest 64-bit size, and mix absent with present fields.
    const std::vector<PackEntry> put = {
        {},
        {.path = "mods/a.jar", .name = "a", .url = "", .project_id = "", .version_id = "", .display_name = "",
         .source = "", .size = 1, .digest = ""},
        {.path = "p", .name = "n", .url = long_text, .project_id = "P", .version_id = std::nullopt,
         .display_name = "Shown", .source = "curseforge", .size = UINT64_MAX, .digest = std::nullopt},
        {.path = long_text, .name = "", .url = std::nullopt, .project_id = std::nullopt, .version_id = "V",
         .display_name = std::nullopt, .source = "modrinth", .size = 0, .digest = std::string(128, 'f')},
        {.path = "config/x.toml", .name = "x.toml", .source = "modrinth", .size = 3},
    };
    PackEntries packed;
    for (const PackEntry& e : put) packed.push_back(e);
    ASSERT_EQ(packed.size(), put.size());
    for (std::size_t i = 0; i < put.size(); ++i) EXPECT_TRUE(packed[i] == put[i]) << i;
    // Walks the container by iterator and counts along in put, which also proves that the order of
    // insertion is kept.
    std::size_t i = 0;
    for (const PackEntry& e : packed) EXPECT_TRUE(e == put[i++]);
    EXPECT_EQ(packed.end() - packed.begin(), static_cast<std::ptrdiff_t>(put.size()));
    // Indexing from an iterator must reach the same entry as indexing the container, here the one
    // with the long URL.
    EXPECT_TRUE(packed.begin()[2] == put[2]);
    // Building from a whole vector must give a container equal to the one filled by repeated
    // push_back.
    EXPECT_TRUE(packed == PackEntries(put));

    // The copy is taken before the original grows. Afterwards it must still hold 5 entries while
    // the original holds 6, with the new one at index 5.
    const PackEntries copy = packed;
    packed.push_back(put[1]);
    EXPECT_EQ(copy.size(), put.size());
    EXPECT_EQ(packed.size(), put.size() + 1);
    EXPECT_TRUE(packed[put.size()] == put[1]);
    EXPECT_TRUE(copy == PackEntries(put));
    EXPECT_TRUE(PackEntries{}.empty());
}

// Runs the CurseForge reader against a local fake. The helpers build a manifest, script the
// replies of the batch lookup, and read back which ids were asked.
class CurseForgeContents : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lock on the shared settings is released when SetUp returns, before the test body
        // starts a read that depends on them.
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->network_settings.curseforge_base_url = api.base_url();
        s->network_settings.curseforge_api_key.reset();
    }
    // Resets the whole network settings to their defaults rather than to earlier values. It runs
    // before the fixture's members are destroyed, so the settings stop naming the fake's address
    // while the fake still exists.
    void TearDown() override { config::common_config::COMMON_CONFIG->lock()->network_settings = {}; }

    // Returns a finished archive, not JSON. Required files get file ids from 1 and project ids
    // from 101; optional ones get file ids from 9001 and project ids from 901. An optional file
    // that was looked up by mistake would therefore show among the requested ids. Without the
    // third argument the "overrides" key is left out altogether.
    static std::string manifest(int required, int optional, std::optional<std::string> overrides = std::nullopt) {
        nlohmann::json files = nlohmann::json::array();
        for (int i = 1; i <= required; ++i) files.push_back({{"projectID", 100 + i}, {"fileID", i}, {"required", true}});
        for (int i = 1; i <= optional; ++i)
            files.push_back({{"projectID", 900 + i}, {"fileID", 9000 + i}, {"required", false}});
        // The additional braces around the loader make "modLoaders" an array with one object in
        // it.
        nlohmann::json m{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", {{{"id", "forge-47.2.0"}, {"primary", false}}}}}},
                         {"name", "Pack"},
                         {"files", files}};
        if (overrides) m["overrides"] = *overrides;
        return zip_of({{"manifest.json", m.dump()}});
    }

    // Answers every asked id but those of a batch starting at `failing_from`.
    void answer_batches(std::optional<int> failing_from) {
        // The failing id is captured by value because the handler runs later, after answer_batches
        // has returned.
        api.server().handle("/v1/mods/files", [failing_from](const testing::http::CapturedRequest& r) {
            const auto ids = nlohmann::json::parse(r.body)["fileIds"];
            // Just the first id of a request is compared, so a batch fails as a whole. With
            // batches of 100, the value 101 hits the second one.
            if (failing_from && ids.front() == *failing_from) return Reply::status(500);
            nlohmann::json data = nlohmann::json::array();
            for (const auto& id : ids) {
                testing::curseforge::FileFixture f{.id = id.get<std::int64_t>(),
                                                   .file_name = fmt::format("f{}.jar", id.get<int>()),
                                                   .download_url = fmt::format("https://cdn/f{}.jar", id.get<int>()),
                                                   .file_length = 7};
                // Even ids get a display name, so a single pack covers both sources of an entry's
                // name: the display name if there is one, otherwise the file stem.
                if (id.get<int>() % 2 == 0) f.display_name = fmt::format("Even {}", id.get<int>());
                data.push_back(nlohmann::json::parse(testing::curseforge::file_json(f)));
            }
            return Reply::json(nlohmann::json{{"data", data}}.dump());
        });
    }

    // Reads the ids back from the requests the fake recorded, one inner list per request and in
    // the order of arrival. Repeated reads within a test add to the same record.
    std::vector<std::vector<int>> batches_sent() {
        std::vector<std::vector<int>> out;
        for (const auto& r : api.server().requests("/v1/mods/files"))
            out.push_back(nlohmann::json::parse(r.body)["fileIds"].get<std::vector<int>>());
        return out;
    }

    testing::curseforge::CurseForgeFake api;
};

TEST_F(CurseForgeContents, RequiredFilesAreLookedUpInBatchesOfAHundred) {
    answer_batches(std::nullopt);
    // 250 required files split into 100, 100 and 50. The 3 optional ones must not be asked for,
    // which the sizes and the last id of 250 confirm.
    const auto contents = testing::http::run(read_pack_contents("curseforge", manifest(250, 3, "files")));
    const auto sent = batches_sent();
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].size(), 100u);
    EXPECT_EQ(sent[1].size(), 100u);
    EXPECT_EQ(sent[2].size(), 50u);
    EXPECT_EQ(sent[2].back(), 250);
    ASSERT_EQ(contents.entries.size(), 250u);
    // The project and file ids come out as text, here 100 + 1 and 1. The path is the returned file
    // name placed under "mods/".
    EXPECT_EQ(contents.entries[0], (PackEntry{.path = "mods/f1.jar",
                                              .name = "f1",
                                              .url = "https://cdn/f1.jar",
                                              .project_id = "101",
                                              .version_id = "1",
                                              .display_name = std::nullopt,
                                              .source = "curseforge",
                                              .size = 7}));
    // The display name takes the place of the stem "f2" and is also kept in its own field.
    EXPECT_EQ(contents.entries[1].name, "Even 2");
    EXPECT_EQ(contents.entries[1].display_name, "Even 2");
    // A folder named by the manifest replaces the default instead of being added to it.
    EXPECT_EQ(contents.override_prefixes, std::vector<std::string>{"files"});
}

TEST_F(CurseForgeContents, AFailedMiddleBatchRefusesThePack) {
    // The second batch covers ids 101 to 200, so its failure leaves 250 - 100 = 150 files with
    // metadata, the two numbers in the expected message.
    answer_batches(101);
    testing::LogCapture logs;
    EXPECT_EQ(error_of([&] { testing::http::run(read_pack_contents("curseforge", manifest(250, 0))); }),
              "CurseForge returned metadata for only 150 of 250 required files; installing now would silently drop 100 mods");
    const auto sent = batches_sent();
    // The check asks for at least three requests, which leaves room for the failed batch being
    // sent more than once. It comes before the second read below, which would add further requests
    // to the record.
    ASSERT_GE(sent.size(), 3u);
    EXPECT_EQ(sent.back().front(), 201) << "the third batch is still asked";
    EXPECT_EQ(logs.matching("CurseForge batch file lookup failed: ").size(), 1u);
    // The refusal keeps what the failed lookup was: here its HTTP status.
    try {
        // The pack is read again because error_of keeps just the text, whereas the error class
        // needs the exception object itself.
        testing::http::run(read_pack_contents("curseforge", manifest(250, 0)));
        // Without this line the test would pass silently if the second read threw nothing.
        ADD_FAILURE() << "the pack was read";
    } catch (const Error& e) {
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Http, 500}));
    }
}

TEST_F(CurseForgeContents, OnlyOptionalFilesSendNothing) {
    answer_batches(std::nullopt);
    // With no required file the lookup is skipped entirely instead of being sent with an empty id
    // list. The pack is still valid, and the override folder falls back to "overrides".
    const auto contents = testing::http::run(read_pack_contents("curseforge", manifest(0, 2)));
    EXPECT_TRUE(contents.entries.empty());
    EXPECT_EQ(contents.override_prefixes, std::vector<std::string>{"overrides"});
    EXPECT_TRUE(batches_sent().empty());
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
