// The file work around a Forge installer: the edited installer copy, the
// bundled libraries and the pre-fetch list, and the old archive merge.

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "platform/json/indent.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/reader.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {
namespace {

namespace fs = std::filesystem;
using error::ClientDownloaderError;
using wrenfold::testing::LogCapture;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::zip::FixtureEntry;

// Parses the profile, lets the edit change the value in place and prints it again. The default id
// is the one the expected texts of the table below carry.
std::string edited(std::string_view profile, std::string_view id = "1.20.1-forge-47.2.0") {
    json::Value v = json::parse(profile);
    edit_install_profile(v, id);
    return json::to_text(v);
}

// Both sides of a comparison go through the same print, so spacing and the order of keys in an
// object don't decide a case; only keys and values do.
std::string sorted(std::string_view compact) { return json::indent(compact, json::KeyOrder::Sorted); }

std::vector<std::string> names(const zip::Archive& a) {
    std::vector<std::string> out;
    for (const auto& e : a.entries()) out.push_back(e.name);
    return out;
}

// Joins the chunks read_raw hands to its callback, in the order they arrive, so that two archives
// can be compared on the stored bytes of an entry and not just on its content.
std::string raw_bytes(const zip::Archive& a, std::size_t i) {
    std::string out;
    a.read_raw(i, [&](std::string_view chunk) { out.append(chunk); });
    return out;
}

// ---- the profile edit ----------------------------------------------------------

TEST(InstallProfileEdit, TableOfEdits) {
    struct Case {
        const char* what;
        std::string profile;
        std::string expected;
    };
    // The first two cases differ in one rule: in the new kind each library object gets clientreq,
    // while under versionInfo one with neither serverreq nor clientreq, such as "n", stays bare.
    // The bare 7 passes through untouched. In the third case the whole prefix up to and including
    // /maven/ is swapped, so .../maven/net/x.jar ends as .../net/x.jar, and only a url directly on
    // the library is changed, not the one inside downloads.
    const std::vector<Case> cases = {
        {"new kind: version id, every library client-side",
         R"({"version":"1.20.1-forge-47.2.0-x","libraries":[{"name":"a","serverreq":true},{"name":"b","clientreq":false},7]})",
         R"({"version":"1.20.1-forge-47.2.0","libraries":[{"name":"a","clientreq":true},{"name":"b","clientreq":true},7]})"},
        {"old kind: install.target, versionInfo libraries with a mark only",
         R"({"install":{"target":"old","path":"x"},"versionInfo":{"libraries":[{"name":"s","serverreq":true},{"name":"c","clientreq":false},{"name":"n"}]}})",
         R"({"install":{"target":"1.20.1-forge-47.2.0","path":"x"},"versionInfo":{"libraries":[{"name":"s","clientreq":true},{"name":"c","clientreq":true},{"name":"n"}]}})"},
        {"old file server urls move to the Forge maven, http and others stay",
         R"({"libraries":[{"url":"https://files.minecraftforge.net/maven/net/x.jar"},{"url":"http://files.minecraftforge.net/maven/net/y.jar"},{"url":"https://maven.minecraftforge.net/z.jar"},{"downloads":{"artifact":{"url":"https://files.minecraftforge.net/maven/a.jar"}}}]})",
         R"({"libraries":[{"url":"https://maven.minecraftforge.net/net/x.jar","clientreq":true},{"url":"http://files.minecraftforge.net/maven/net/y.jar","clientreq":true},{"url":"https://maven.minecraftforge.net/z.jar","clientreq":true},{"downloads":{"artifact":{"url":"https://files.minecraftforge.net/maven/a.jar"}},"clientreq":true}]})"},
        {"a version that is no text and an empty object stay", R"({"version":5})", R"({"version":5})"},
        {"no object", R"([{"version":"x"}])", R"([{"version":"x"}])"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sorted(edited(c.profile)), sorted(c.expected));
    }
}

// ---- the installer copy -----------------------------------------------------------

class InstallerCopy : public ::testing::Test {
  protected:
    // Runs the copy to its end and turns the outcome into text: "ok", or the message of the error,
    // whose kind is kept for the test. Both descriptors are moved into the call, so nothing here
    // may use them afterwards.
    std::string modify(const fs::path& installer) {
        UniqueFd in(::open(installer.c_str(), O_RDONLY | O_CLOEXEC));
        // O_TRUNC matters because one test calls this several times with the same path; without
        // it, bytes of an earlier, longer copy could remain behind the new one.
        UniqueFd out(::open(copy.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        try {
            runtime::testing::block_on(client_downloader::DownloadForge::download_forge_modify(
                std::move(in), std::move(out), "1.20.1-forge-47.2.0"));
        } catch (const ClientDownloaderError& e) {
            kind = e.kind();
            return e.what();
        }
        return "ok";
    }

    // Written only when modify catches an error, so after an "ok" it still holds the value from
    // before.
    ClientDownloaderError::Kind kind{};
    // Has to stay declared above the two paths: members are initialised in the order of
    // declaration, and both paths are built from it.
    TempDir dir{"forge-modify"};
    fs::path installer = dir / "installer.jar";
    fs::path copy = dir / "copy.jar";
};

TEST_F(InstallerCopy, EditsTheProfileInPlaceDropsSignaturesAndRawCopiesTheRest) {
    // The keys are out of order on both levels, and version and serverreq both need changing, so
    // the exact text expected further down shows the sorting and the edit together.
    const std::string profile = R"({"version":"47.2.0","spec":1,"libraries":[{"name":"x","serverreq":true}],"a":{"z":1,"b":2}})";
    // Thirteen entries go in and eight come out. The .SF, .RSA, .DSA and .EC files under META-INF
    // are dropped, in a subdirectory too, and so is the link. A jar signature covers digests of
    // the entries, so it would no longer match once the profile is edited.
    testing::zip::write_zip(installer, {{"META-INF/", ""},
                                        {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                        {"META-INF/FORGE.SF", "sig"},
                                        {"META-INF/FORGE.RSA", "sig"},
                                        {"META-INF/sub/X.DSA", "sig"},
                                        {"META-INF/X.EC", "sig"},
                                        {"META-INF/keep.sf", "lower case stays"},
                                        {"net/", ""},
                                        {"net/Main.class", std::string(3000, 'm')},
                                        {"install_profile.json", profile},
                                        {"data/install_profile.json", profile},
                                        {"link", "", std::nullopt, "/etc/passwd"},
                                        {"version.json", "{}"}});
    ASSERT_EQ(modify(installer), "ok");
    const zip::Archive in = zip::Archive::open(installer);
    const zip::Archive out = zip::Archive::open(copy);
    // The order of the input is kept: the edited profile stays between net/Main.class and
    // data/install_profile.json instead of moving to the end.
    EXPECT_EQ(names(out), (std::vector<std::string>{"META-INF/", "META-INF/MANIFEST.MF", "META-INF/keep.sf", "net/",
                                                    "net/Main.class", "install_profile.json",
                                                    "data/install_profile.json", "version.json"}));
    // Pins the exact bytes: two spaces per level, keys sorted at each depth and no newline after
    // the last brace.
    EXPECT_EQ(out.read(*out.find("install_profile.json"), 1 << 20),
              "{\n  \"a\": {\n    \"b\": 2,\n    \"z\": 1\n  },\n  \"libraries\": [\n    {\n      \"clientreq\": true,\n"
              "      \"name\": \"x\"\n    }\n  ],\n  \"spec\": 1,\n  \"version\": \"1.20.1-forge-47.2.0\"\n}");
    // Only the profile at the root is edited; the same name and text below data/ comes out byte
    // for byte.
    EXPECT_EQ(out.read(*out.find("data/install_profile.json"), 1 << 20), profile);
    for (const char* name : {"net/Main.class", "META-INF/MANIFEST.MF", "version.json"}) {
        SCOPED_TRACE(name);
        // Each archive needs its own lookup, since dropped entries shift the later ones:
        // net/Main.class has index 8 in the input and 4 in the copy.
        const auto i = *in.find(name), o = *out.find(name);
        EXPECT_EQ(out.entry(o).crc32, in.entry(i).crc32);
        EXPECT_EQ(out.entry(o).dos_time, in.entry(i).dos_time);
        // An equal CRC only proves equal content. Equal raw bytes show that the stored form was
        // carried over too, as an unpack and repack need not give the same stream.
        EXPECT_EQ(raw_bytes(out, o), raw_bytes(in, i));
    }
}

// Such entries are skipped and don't fail the copy. "a/../../b" starts harmlessly, but its second
// ".." climbs above the root, so looking at the start of a name isn't enough.
TEST_F(InstallerCopy, HostileNamesAreLeftOut) {
    using testing::zip::stored;
    testing::zip::write_raw_zip(installer, {stored("../x", "up"), stored("/abs", "abs"), stored("a/../../b", "up"),
                                            stored("ok.txt", "fine")});
    ASSERT_EQ(modify(installer), "ok");
    EXPECT_EQ(names(zip::Archive::open(copy)), std::vector<std::string>{"ok.txt"});
}

TEST_F(InstallerCopy, FailuresNameTheirCause) {
    write_file(installer, "not a zip");
    EXPECT_EQ(modify(installer), "Failed to open Forge installer");
    testing::zip::write_zip(installer, {{"install_profile.json", "{not json"}});
    EXPECT_NE(modify(installer), "ok");
    // The message of a JSON failure isn't pinned, only that there is one and that its kind is
    // Json.
    EXPECT_EQ(kind, ClientDownloaderError::Kind::Json);
    using testing::zip::stored;
    testing::zip::write_raw_zip(installer, {stored("twice", "1"), stored("twice", "2")});
    // rfind with position 0 can match only at the very start, so 0 means "begins with" and a miss
    // gives npos. The repeated name doesn't stop the archive from being opened; the failure comes
    // from the copying step.
    EXPECT_EQ(modify(installer).rfind("Failed to copy file ZipError(", 0), 0u);
}

// ---- bundled libraries ----------------------------------------------------------

TEST(InstallerLibraries, ExtractsMavenAndListsWhatIsStillMissing) {
    TempDir dir("forge-libs");
    const fs::path libraries = dir / "libraries";
    // Both files hold content that is plainly wrong, to show that a file's presence alone decides:
    // one isn't overwritten by the bundled copy, the other isn't listed for download.
    write_file(libraries / "present/exists.jar", "damaged");
    write_file(libraries / "listed/present.jar", "damaged");
    // Of these eleven entries three end up in the list. An empty url, a file already on disk, a
    // path leading out of the libraries folder and an entry without an artifact each drop out. A
    // size of -1 or 1.5 becomes 0 and a sha1 that is no text becomes empty, but the library is
    // still listed.
    const std::string profile = R"({"libraries":[
        {"downloads":{"artifact":{"url":"https://m/a.jar","path":"g/a/1/a-1.jar","sha1":"abc","size":12}}},
        {"downloads":{"artifact":{"url":"","path":"built/by/installer.jar"}}},
        {"downloads":{"artifact":{"url":"https://m/p.jar","path":"listed/present.jar"}}},
        {"downloads":{"artifact":{"url":"https://m/b.jar","path":"bundled/b.jar","size":3}}},
        {"downloads":{"artifact":{"url":"https://m/n.jar","path":"g/n.jar","size":-1,"sha1":5}}},
        {"downloads":{"artifact":{"url":"https://m/f.jar","path":"g/f.jar","size":1.5}}},
        {"downloads":{"artifact":{"url":"https://m/evil.jar","path":"../../evil.jar"}}},
        {"downloads":{"artifact":{"url":"https://m/abs.jar","path":"/abs.jar"}}},
        {"downloads":{}}, {"name":"no downloads"}, 3]})";
    const fs::path installer = dir / "installer.tmp.0.jar";
    // Only names below "maven/", slash included, are unpacked, with that prefix removed;
    // "mavenish/x.jar" probes the slash. The profile in sub/ comes before the root one, so a
    // search by the last part of the name would find the empty object first.
    testing::zip::write_zip(installer, {{"maven/", ""},
                                        {"maven/bundled/", ""},
                                        {"maven/bundled/b.jar", "bbb"},
                                        {"maven/present/exists.jar", "new"},
                                        {"maven/link.jar", "", std::nullopt, "/etc/passwd"},
                                        {"mavenish/x.jar", "not under maven/"},
                                        {"sub/install_profile.json", "{}"},
                                        {"install_profile.json", profile}});
    LogCapture logs;
    // Unpacking has to come before the list is made: bundled/b.jar has a url as well, and is left
    // out only because it is on disk by then.
    const auto list = collect_installer_libraries(installer, libraries);
    EXPECT_EQ(read_file(libraries / "bundled/b.jar"), "bbb");
    EXPECT_EQ(read_file(libraries / "present/exists.jar"), "damaged");
    // symlink_status doesn't follow links, so a link created here would be noticed whatever it
    // points to.
    EXPECT_FALSE(fs::exists(fs::symlink_status(libraries / "link.jar")));
    EXPECT_FALSE(fs::exists(libraries / "x.jar"));
    EXPECT_FALSE(fs::exists(dir / "evil.jar"));
    // The count covers files really written: b.jar alone, not the directories, the link or the jar
    // that was already present.
    EXPECT_EQ(logs.matching("Extracted 1 bundled libraries from installer jar").size(), 1u);
    const std::vector<service::DownloadData> expected = {
        {"https://m/a.jar", libraries / "g/a/1/a-1.jar", "abc", 12},
        {"https://m/n.jar", libraries / "g/n.jar", "", 0},
        {"https://m/f.jar", libraries / "g/f.jar", "", 0},
    };
    EXPECT_EQ(list, expected);
    // Eight entries drop out but just two of these lines appear, so the other cases pass without
    // this message.
    EXPECT_EQ(logs.matching("Skipping installer library").size(), 2u);
    // No temporary file is left beside an extracted library.
    std::vector<fs::path> bundled;
    for (const auto& e : fs::directory_iterator(libraries / "bundled")) bundled.push_back(e.path().filename());
    EXPECT_EQ(bundled, std::vector<fs::path>{"b.jar"});
}

TEST(InstallerLibraries, NoProfileEmptyProfileAndBadProfile) {
    TempDir dir("forge-libs-none");
    const fs::path installer = dir / "i.jar";
    LogCapture logs;
    testing::zip::write_zip(installer, {{"a.txt", "a"}});
    EXPECT_TRUE(collect_installer_libraries(installer, dir / "libraries").empty());
    EXPECT_TRUE(logs.matching("Extracted").empty());
    testing::zip::write_zip(installer, {{"install_profile.json", ""}});
    // A profile of zero bytes counts as having no libraries, whereas the text "nope" below is a
    // parse error.
    EXPECT_TRUE(collect_installer_libraries(installer, dir / "libraries").empty());
    testing::zip::write_zip(installer, {{"install_profile.json", "nope"}});
    try {
        collect_installer_libraries(installer, dir / "libraries");
        // The checks sit in the catch block, so without this line a call that returns normally
        // would pass the test.
        ADD_FAILURE() << "no failure";
    } catch (const ClientDownloaderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to parse install_profile.json: ", 0), 0u)
            << e.what();
    }
    try {
        collect_installer_libraries(dir / "missing.jar", dir / "libraries");
        ADD_FAILURE() << "no failure";
    } catch (const ClientDownloaderError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("Failed to open tmp installer: ", 0), 0u);
    }
}

// ---- the old archive merge -------------------------------------------------------------

class LegacyMerge : public ::testing::Test {
  protected:
    // Merges once and returns "ok" or the error's message. Kind and subject are reset first, so
    // what a test reads afterwards can't stem from an earlier call.
    std::string merge() {
        kind = ErrorKind::Unknown;
        subject.clear();
        try {
            runtime::testing::block_on(merge_legacy_forge(dir.path(), "1.5.2", "7.8.1.738", "universal"));
        } catch (const ClientDownloaderError& e) {
            kind = e.error_kind();
            subject = e.subject();
            return e.what();
        }
        return "ok";
    }
    // Of the last failed merge.
    ErrorKind kind = ErrorKind::Unknown;
    // The path of the archive the error is about, which tells a damaged client jar from a damaged
    // Forge archive.
    std::string subject;

    TempDir dir{"forge-merge"};
    fs::path vanilla = dir / "versions/1.5.2/1.5.2.jar";
    fs::path archive = dir / "libraries/net/minecraftforge/forge/1.5.2-7.8.1.738/forge-1.5.2-7.8.1.738-universal.zip";
    fs::path target = dir / "versions/1.5.2-forge-7.8.1.738/1.5.2-forge-7.8.1.738.jar";
};

TEST_F(LegacyMerge, ClientThenArchiveWithoutMetaInfTheArchiveWinning) {
    // Only the folders of the two inputs are made here; the one for the target is left to the
    // merge.
    fs::create_directories(vanilla.parent_path());
    fs::create_directories(archive.parent_path());
    testing::zip::write_zip(vanilla, {{"META-INF/", ""},
                                      {"META-INF/MANIFEST.MF", "m"},
                                      {"META-INF/MOJANG.SF", "s"},
                                      {"a.class", "vanilla a"},
                                      {"net/", ""},
                                      {"b.class", "vanilla b"},
                                      {"link", "", std::nullopt, "/etc/passwd"}});
    testing::zip::write_zip(archive, {{"META-INF/", ""},
                                      {"META-INF/FORGE.MF", "f"},
                                      {"b.class", "forge b"},
                                      {"forge/", ""},
                                      {"forge/F.class", "forge f"}});
    ASSERT_EQ(merge(), "ok");
    const zip::Archive out = zip::Archive::open(target);
    // A name found in both archives keeps the place it had in the client jar, as b.class does, but
    // takes the Forge content. Names that only Forge has follow at the end.
    EXPECT_EQ(names(out), (std::vector<std::string>{"a.class", "net/", "b.class", "forge/", "forge/F.class"}));
    EXPECT_EQ(out.read(*out.find("b.class"), 100), "forge b");
    EXPECT_FALSE(fs::exists(target.parent_path() / "1.5.2-forge-7.8.1.738.tmp.jar"));
    EXPECT_TRUE(fs::exists(vanilla));
    // An earlier merge's jar is the input of the next one.
    testing::zip::write_zip(archive, {{"c.class", "forge c"}});
    ASSERT_EQ(merge(), "ok");
    // The archive now holds c.class alone and the client jar never had forge/F.class, so that
    // entry can only come from the previous target.
    EXPECT_EQ(names(zip::Archive::open(target)),
              (std::vector<std::string>{"a.class", "net/", "b.class", "forge/", "forge/F.class", "c.class"}));
}

TEST_F(LegacyMerge, FailuresLeaveTheClientJarAlone) {
    fs::create_directories(vanilla.parent_path());
    // The streamed merge() runs only if the check fails, to show the full message.
    EXPECT_EQ(merge().rfind("No such file", 0), 0u) << merge();  // no archive: IO
    fs::create_directories(archive.parent_path());
    write_file(archive, "not a zip");
    // One input is damaged at a time while the other is a valid zip, so message and subject must
    // name the right one of the two.
    testing::zip::write_zip(vanilla, {{"a.class", "a"}});
    EXPECT_EQ(merge(), "Failed to open zip file " + archive.string());
    EXPECT_EQ(kind, ErrorKind::Damaged);
    EXPECT_EQ(subject, archive.string());
    testing::zip::write_zip(archive, {{"b.class", "b"}});
    write_file(vanilla, "not a zip either");
    EXPECT_EQ(merge(), "Failed to open zip file " + vanilla.string());
    EXPECT_EQ(kind, ErrorKind::Damaged);
    EXPECT_EQ(subject, vanilla.string());
    EXPECT_EQ(read_file(vanilla), "not a zip either");
    // Checked last, so it covers all three failures: none of them may leave a target, which a
    // later merge would take as its input.
    EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace wrenfold::game::downloader::modloader::forge_downloader
