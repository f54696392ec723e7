/*
 * Drives a modpack's content install end to end, from the pack's entry list and archive bytes to
 * the files, cache and lock in a game folder. Small tests check the path rules alone; the
 * fixture-based ones serve files from a scripted HTTP server, run install_pack_contents and then
 * look at the disk, the requests made and the error text. Tests about timing run the install on
 * its own thread, hold the server's answers until the state they need is reached, and join before
 * reading results. The link_resources setting lives outside the fixture, so tests that turn it off
 * inside a loop turn it on again afterwards.
 */
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/origins.hpp"
#include "installation/resource_store/fixture.hpp"
#include "modification/content_download.hpp"
#include "modification/kept_downloads.hpp"
#include "modification/modpacks/contents.hpp"
#include "modification/modpacks/lock.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/zip/reader.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;

// Checks the two path rules on strings alone, with no file system behind them.
// relative_override_path strips the prefix and refuses what climbs out of it; is_confined judges a
// whole path below the game folder.
TEST(PackContents, OverridePathsStayBelowTheirStart) {
    struct Case {
        std::string entry;
        std::string prefix;
        std::optional<std::string> rel;
    };
    // The prefix matches as a whole folder name, with or without its slash, so "overrides2/a.cfg"
    // is not below "overrides". A path that dips back without passing its start is returned as
    // written: in "a/../b.txt" the depth goes 1, 0, 1, while "../x" would be at -1 after its first
    // part. The bare folder gives nullopt, as there is nothing below it to write.
    const std::vector<Case> cases = {
        {"overrides/config/a.cfg", "overrides", "config/a.cfg"},
        {"overrides/config/a.cfg", "overrides/", "config/a.cfg"},
        {"overrides2/a.cfg", "overrides", std::nullopt},
        {"overrides/", "overrides", std::nullopt},
        {"overrides", "overrides", std::nullopt},
        {"overrides/../../x", "overrides", std::nullopt},
        {"overrides/../x", "overrides", std::nullopt},
        {"overrides/a/../b.txt", "overrides", "a/../b.txt"},
        {"overrides/./c.txt", "overrides", "./c.txt"},
        {"other/a.cfg", "overrides", std::nullopt},
        {"files/x/", "files", "x/"},
    };
    for (const auto& c : cases) EXPECT_EQ(relative_override_path(c.entry, c.prefix), c.rel) << c.entry;

    // The depth is what counts, not the mere presence of "..": "mods/../config/x.txt" comes back
    // to the start and goes down again, whereas "mods/../../x" ends one above it. Absolute and
    // empty paths are refused too.
    for (const auto& [path, ok] : std::vector<std::pair<std::string, bool>>{
             {"mods/a.jar", true}, {"mods/../config/x.txt", true}, {"../x", false}, {"/tmp/x", false},
             {"mods/../../x", false}, {"a/./b", true}, {"", false}})
        EXPECT_EQ(is_confined(path), ok) << path;
}

TEST(PackContents, EntriesLeftOutAreNamedWithWhereToFetchThemAndLogged) {
    // Arguments come as path, address, source and project, so each row below shows just the fields
    // that decide whether an entry is left out.
    const auto entry = [](std::string path, std::optional<std::string> url, std::string source,
                          std::optional<std::string> project) {
        PackEntry e;
        e.path = std::move(path);
        e.url = std::move(url);
        e.project_id = std::move(project);
        e.source = std::move(source);
        return e;
    };
    // Two of these eight can be placed: the first, and "config/../options.txt", whose dots stay
    // inside the game folder. The others lack an address, leave the folder, or both.
    const std::vector<PackEntry> entries = {
        entry("mods/fine.jar", "https://cdn/fine.jar", "modrinth", "P"),
        entry("mods/withheld.jar", std::nullopt, "curseforge", "238222"),
        entry("mods/no-project.jar", std::nullopt, "curseforge", std::nullopt),
        entry("mods/no-address.jar", std::nullopt, "modrinth", "P"),
        entry("../escaped.jar", "https://cdn/e.jar", "modrinth", "P"),
        entry("/abs/olute.jar", std::nullopt, "modrinth", "P"),
        entry("mods/../../climbed.jar", "https://cdn/c.jar", "modrinth", "P"),
        entry("config/../options.txt", "https://cdn/o.txt", "modrinth", "P"),
    };
    // Capturing has to start before skipped_entries runs, since the log lines checked at the end
    // are written during that call.
    testing::LogCapture logs;
    const auto skipped = skipped_entries(entries);
    const std::string site = config::origins::get("curseforge_site").value_or("");
    using content::SkippedFile;
    // The result keeps the order of the input. "/abs/olute.jar" has neither a confined path nor an
    // address and is reported as unsafe_path, so the path is what decides first. A page to fetch
    // by hand is given just for the CurseForge entry with a project id; the one without an id has
    // nothing to build it from.
    EXPECT_EQ(skipped, (std::vector<SkippedFile>{
                           {"mods/withheld.jar", "no_download", site + "/minecraft/mc-mods/238222"},
                           {"mods/no-project.jar", "no_download", std::nullopt},
                           {"mods/no-address.jar", "no_download", std::nullopt},
                           {"../escaped.jar", "unsafe_path", std::nullopt},
                           {"/abs/olute.jar", "unsafe_path", std::nullopt},
                           {"mods/../../climbed.jar", "unsafe_path", std::nullopt},
                       }));
    // placeable has to agree with skipped_entries: an entry is either installed or reported, so a
    // change to one rule must be made in the other.
    for (const PackEntry& e : entries) EXPECT_EQ(placeable(e), e.path == "mods/fine.jar" || e.path == "config/../options.txt") << e.path;
    // Six entries were left out, giving six log lines, and one of those also carries the address
    // to fetch from.
    EXPECT_EQ(logs.matching("Skipped modpack file ").size(), 6u);
    EXPECT_EQ(logs.matching("can be fetched by hand from " + site + "/minecraft/mc-mods/238222").size(), 1u);
}

// Gives each test an installation folder, a server for the pack's files and short ways to build
// archives and targets.
class PackContentsInstall : public testing::ResourceStoreTest {
  protected:
    // The base set-up goes first because the installation and the installs path used here come
    // from the base class.
    void SetUp() override {
        ResourceStoreTest::SetUp();
        use_installations({"inst"});
        game = installs / "inst";
    }
    // Returns the archive's bytes, not its path, because that is what install_pack_contents takes.
    // Each call rewrites the same a.zip, which does no harm to strings returned earlier.
    std::string zip_of(const std::vector<testing::zip::FixtureEntry>& entries) {
        testing::zip::write_zip(tmp / "a.zip", entries);
        return testing::read_file(tmp / "a.zip");
    }
    // Registers the answer and hands back its full address, so a file can be served in the middle
    // of an entry's initializer.
    std::string serve(const std::string& path, const std::string& bytes) {
        cdn.route(path, Reply::text(bytes));
        return cdn.url(path);
    }
    // The sixth field is left at its default here; ALinkPutInANewGameFolderLeadsNothingOutside
    // sets it to true for a game folder the install made itself. The game folder's own links are
    // treated differently in the two cases.
    InstallTarget target() { return {game, "op", "inst", "Pack", cancellation::CancelWatch{}}; }

    // Requests add up over the whole test, so a test that installs twice compares the count before
    // and after.
    testing::http::ScriptedServer cdn;
    fs::path game;
};

TEST_F(PackContentsInstall, FilesOverridesAndTheirPlaces) {
    const std::string jar = "jar bytes";
    // The first two entries can be placed. "mods/nourl.jar" has no address and "../escape.txt"
    // leaves the game folder, though the server would answer for it; both are skipped and the
    // install still succeeds.
    std::vector<PackEntry> entries = {
        {.path = "mods/a.jar", .name = "a", .url = serve("/a.jar", jar), .project_id = "P", .version_id = "V",
         .display_name = "A 1.0", .source = "curseforge", .size = jar.size()},
        {.path = "mods/../config/x.txt", .name = "x", .url = serve("/x.txt", "xx"), .source = "modrinth", .size = 2},
        {.path = "mods/nourl.jar", .name = "nourl", .source = "modrinth", .size = 3},
        {.path = "../escape.txt", .name = "e", .url = serve("/e.txt", "e"), .source = "modrinth", .size = 1},
    };
    // Mixes ordinary overrides with ones that must not arrive: a climbing path, a forged lock and
    // a symbolic link. "same.txt" stands under both prefixes to show which one wins.
    const std::string archive = zip_of({{"overrides/", ""},
                                        {"overrides/mods/extra.jar", "extra"},
                                        {"overrides/same.txt", "first"},
                                        {"client-overrides/same.txt", "second"},
                                        {"overrides/../../x", "x"},
                                        {"overrides/a/../b.txt", "b"},
                                        {"overrides/.wrenfold-modpack.json", "{\"version_id\":\"forged\"}"},
                                        {"overrides/evil-link", "", std::nullopt, "/etc/passwd"}});
    // Prefixes are applied in the order given, so a file in "client-overrides" replaces the one of
    // the same name from "overrides".
    testing::http::run(install_pack_contents(archive, entries, {"overrides", "client-overrides"}, target()));

    EXPECT_EQ(testing::read_file(game / "mods" / "a.jar"), jar);
    EXPECT_EQ(testing::read_file(game / "config" / "x.txt"), "xx");
    EXPECT_FALSE(fs::exists(game / "mods" / "nourl.jar"));
    EXPECT_FALSE(fs::exists(installs / "escape.txt"));
    EXPECT_EQ(testing::read_file(game / "mods" / "extra.jar"), "extra");
    EXPECT_GE(stat_of(game / "mods" / "extra.jar").st_nlink, 2u) << "overrides in mods go through the store";
    EXPECT_EQ(testing::read_file(game / "same.txt"), "second");
    EXPECT_EQ(testing::read_file(game / "b.txt"), "b");
    // This is where game/overrides/../../x would end up if the entry's name were joined to the
    // game folder as it stands.
    EXPECT_FALSE(fs::exists(installs / "x"));
    // symlink_status looks at the link itself. A plain exists would follow it and report on its
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "evil-link")));
    // The lock is the launcher's record of what it installed, never the pack's.
    EXPECT_FALSE(fs::exists(game / ".wrenfold-modpack.json"));

    const auto cache = nlohmann::json::parse(testing::read_file(game / "mods" / ".mod_cache.json"));
    EXPECT_EQ(cache.at("a.jar")["project_id"], "P");
    EXPECT_EQ(cache.at("a.jar")["version_id"], "V");
    // The cached version is the entry's display_name, "A 1.0", while version_id is kept apart
    // under its own key.
    EXPECT_EQ(cache.at("a.jar")["version"], "A 1.0");
    EXPECT_EQ(cache.at("a.jar")["source"], "curseforge");
    EXPECT_FALSE(cache.contains("nourl.jar"));

    // Every event names the installation; the counter never goes back and
    // reaches the total.
    std::uint64_t last = 0;
    // Two separate checks: seen holds the previous counter of any event and shows it does not
    // fall, while last takes the highest counter among events that name no current item.
    std::uint64_t seen = 0;
    for (const auto& e : window->payloads("mod-download:progress")) {
        const auto j = nlohmann::json::parse(e);
        EXPECT_EQ(j["installation_id"], "inst");
        EXPECT_EQ(j["total"], 4);
        EXPECT_GE(j["current"].get<std::uint64_t>(), seen);
        seen = j["current"].get<std::uint64_t>();
        if (j["current_item"].is_null()) last = std::max<std::uint64_t>(last, j["current"]);
    }
    EXPECT_EQ(last, 4u);

    // A second run keeps files of the right size and digest and fetches the rest again.
    const auto served_before = cdn.requests("/a.jar").size();
    // Ten bytes stand where the entry records two, so the size alone forces a new fetch of x.txt.
    // a.jar matches in size and now also has a digest that agrees with it, so its request count
    // must stay put. With no prefixes given, this run writes no overrides.
    testing::write_file(game / "config" / "x.txt", "wrong size");
    entries[0].digest = digest::hash_hex(digest::Algorithm::Sha1, jar);
    testing::http::run(install_pack_contents(archive, entries, {}, target()));
    EXPECT_EQ(cdn.requests("/a.jar").size(), served_before);
    EXPECT_EQ(testing::read_file(game / "config" / "x.txt"), "xx");

    // Asks the deciding function directly, one condition at a time, with a.jar on disk at the
    // recorded size and digest.
    EXPECT_FALSE(needs_download(game / "mods" / "a.jar", entries[0]));
    PackEntry other_digest = entries[0];
    // Well formed as a SHA-1 but not this file's, and the size still agrees, so the digest alone
    // makes the answer true.
    other_digest.digest = std::string(40, 'a');
    EXPECT_TRUE(needs_download(game / "mods" / "a.jar", other_digest));
    // Size 0 means the pack recorded none. With the digest gone as well there is nothing to
    // compare, so any file present is kept and just a missing one is fetched.
    PackEntry any_size = entries[0];
    any_size.size = 0;
    any_size.digest.reset();
    EXPECT_FALSE(needs_download(game / "mods" / "a.jar", any_size));
    EXPECT_TRUE(needs_download(game / "mods" / "missing.jar", any_size));
}

TEST_F(PackContentsInstall, FailuresAndCancel) {
    // Turns the outcome into text so each case is one comparison; an install that succeeds gives
    // "(no error)", which matches none of the expected messages. Arguments are taken by value
    // because the install consumes them.
    const auto error_of = [&](std::vector<PackEntry> entries, std::string archive, InstallTarget t) {
        try {
            testing::http::run(install_pack_contents(std::move(archive), std::move(entries), {"overrides"}, t));
            return std::string("(no error)");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    cdn.route("/missing.jar", Reply::status(404));
    const std::string good = zip_of({{"overrides/a.txt", "a"}});
    // rfind with start 0 can match at the beginning alone, so a result of 0 means "starts with".
    // The fixed part names the pack's path; what follows comes from the transfer and is left open.
    EXPECT_EQ(error_of({{.path = "mods/m.jar", .name = "m", .url = cdn.url("/missing.jar"), .source = "modrinth"}}, good,
                       target())
                  .rfind("Failed to download modpack file mods/m.jar: ", 0),
              0u);
    // The archive is read again from its bytes here, so damaged bytes fail with a message of their
    // own even when there are no files to fetch.
    EXPECT_EQ(error_of({}, "not a zip", target()).rfind("Failed to re-read modpack archive: ", 0), 0u);
    // An address that cannot be fetched fails with its own text, wherever it stands in the list.
    EXPECT_EQ(error_of({{.path = "mods/ok.jar", .name = "ok", .url = serve("/ok.jar", "ok"), .source = "modrinth"},
                        {.path = "mods/f.jar", .name = "f", .url = "ftp://example.test/f.jar", .source = "modrinth"}},
                       good, target()),
              "Failed to download modpack file mods/f.jar: Refusing to download \"ftp://example.test/f.jar\": only "
              "http and https addresses are allowed");

    // A jar whose bytes are not the pack's SHA-1, through the store or as a
    // plain file, is refused and leaves neither a file nor a blob.
    for (const bool linking : {true, false}) {
        SCOPED_TRACE(linking);
        // Both roads must refuse the jar: on, it goes through the resource store; off, it is
        // written as a plain file.
        config::common_config::COMMON_CONFIG->lock()->link_resources = linking;
        const std::string bytes = "not what the pack names";
        const std::string wrong = digest::hash_hex(digest::Algorithm::Sha1, "other bytes");
        // The recorded size is that of the bytes really served, so the size check passes and the
        // digest is the one thing left to refuse the file.
        EXPECT_EQ(error_of({{.path = "mods/w.jar", .name = "w", .url = serve("/w.jar", bytes), .source = "modrinth",
                             .size = bytes.size(), .digest = wrong}},
                           good, target()),
                  "Failed to download modpack file mods/w.jar: Digest mismatch: \"w.jar\" has SHA-1 " +
                      digest::hash_hex(digest::Algorithm::Sha1, bytes) + ", expected " + wrong);
        EXPECT_FALSE(fs::exists(game / "mods" / "w.jar"));
        // Looks over the whole installs folder, as a refused transfer could leave its temporary
        // beside the target or elsewhere below it.
        EXPECT_EQ(temporaries(installs), std::vector<std::string>{});
    }
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;

    // A file where the override's folder should be.
    testing::write_file(game / "blocked", "file");
    // "blocked" is a plain file, so the folder for a.txt cannot be made. The message names the
    // entry as it stands in the archive, prefix included.
    EXPECT_EQ(error_of({}, zip_of({{"overrides/blocked/a.txt", "a"}}), target())
                  .rfind("Failed to write modpack override overrides/blocked/a.txt: ", 0),
              0u);

    // The stop is requested before the install begins, so this covers a cancel seen at the start;
    // the next test covers one in the middle of transfers.
    std::stop_source stop;
    stop.request_stop();
    InstallTarget cancelled = target();
    cancelled.cancel = cancellation::CancelWatch(stop.get_token(), std::stop_token{});
    EXPECT_EQ(error_of({{.path = "mods/m.jar", .name = "m", .url = serve("/m.jar", "m"), .source = "modrinth"}}, good,
                       cancelled),
              "cancelled");
    // A cancelled install must not go on to write the overrides either.
    EXPECT_FALSE(fs::exists(game / "a.txt"));
}

TEST_F(PackContentsInstall, OnlyTheFilesInFlightAreOpenAndACancelLeavesNoneBehind) {
    // Every answer stops after its first byte: the install holds as many
    // files as it has transfers, each opened as its transfer started.
    const std::size_t parallel = content::download_concurrency();
    std::vector<PackEntry> entries;
    // Four times as many files as transfers may run at once, so most have to wait. If files were
    // opened ahead of their transfers, the count of temporaries would show it.
    for (std::size_t i = 0; i < 4 * parallel; ++i) {
        const std::string path = "/m" + std::to_string(i) + ".jar";
        cdn.route(path, Reply::text("jar bytes").stall_after(1));
        entries.push_back({.path = "mods" + path, .name = "m", .url = cdn.url(path), .source = "modrinth", .size = 9});
    }
    std::stop_source stop;
    InstallTarget t = target();
    t.cancel = cancellation::CancelWatch(stop.get_token(), std::stop_token{});
    // Written by the install thread and read after join, which is what makes it fine without a
    // lock.
    std::string failure;
    std::thread install([&] {
        try {
            testing::http::run(install_pack_contents(zip_of({{"overrides/a.txt", "a"}}), entries, {"overrides"}, t));
        } catch (const std::exception& e) {
            failure = e.what();
        }
    });
    // Waits until as many answers hang as there are transfers. At that point every slot is taken
    // and no more requests can start, so the count of open temporaries is steady.
    ASSERT_TRUE(eventually([&] { return cdn.stalls() == parallel; }));
    EXPECT_EQ(temporaries(installs).size(), parallel);
    stop.request_stop();
    install.join();
    EXPECT_EQ(failure, "cancelled");
    EXPECT_EQ(cdn.requests().size(), parallel) << "no transfer starts after the cancel";
    EXPECT_EQ(temporaries(installs), std::vector<std::string>{});
    // The folder itself stays, since the install makes it before the transfers; what must be gone
    // is any finished or partial jar.
    EXPECT_TRUE(fs::is_empty(game / "mods"));
}

// A folder of the game folder swapped for a link while the install runs
// (after it made its folders, before the file's transfer began) is refused
// with the file's name, through the store and as a plain file alike, and
// nothing is written where the link leads nor left in the folder moved away.
// One swapped for another folder gets the file, though the batch opened the
// first: nothing is left in either.
TEST_F(PackContentsInstall, AFolderSwappedForALinkMidInstallIsRefused) {
    struct Case {
        const char* what;
        const char* folder;  // swapped for a link, below the game folder
        const char* late;    // the file written there once the swap is done
        bool linking;
        bool link = true;    // else swapped for another folder
    };
    // The first three swap in a link and expect a refusal; the last two swap in a real folder and
    // expect the file to arrive. The two roads for jars are both covered because link_resources
    // changes how a file reaches "mods".
    const std::vector<Case> cases = {
        {"mods, through the store", "mods", "mods/late.jar", true},
        {"mods, as a plain file", "mods", "mods/late.jar", false},
        {"a folder of config", "config/deep", "config/deep/late.toml", true},
        {"mods for another folder, as a plain file", "mods", "mods/late.jar", false, false},
        {"config for another folder", "config/deep", "config/deep/late.toml", true, false},
    };
    // One held file for each transfer fills all the slots, which keeps the late file, last in the
    // list, from starting before the swap.
    const std::size_t parallel = content::download_concurrency();
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        config::common_config::COMMON_CONFIG->lock()->link_resources = c.linking;
        // The game folder is reused from case to case, so the case number goes into outside
        // folders, routes and held files. Without it, held files from the last case would already
        // be in place and need no request.
        const fs::path outside = tmp / ("outside-" + std::to_string(n));
        fs::create_directories(outside);
        // The first files' answers wait for the swap: the late file starts only once a transfer is free.
        std::mutex mutex;
        std::condition_variable changed;
        bool swapped = false;
        std::vector<PackEntry> entries;
        for (std::size_t i = 0; i < parallel; ++i) {
            const std::string path = "/held-" + std::to_string(n) + "-" + std::to_string(i) + ".txt";
            // Blocks the server's answer until the swap is done. It captures this turn's locals by
            // reference, so the install must be joined before the turn ends; the case number in
            // the path keeps later turns from calling it again.
            cdn.handle(path, [&](const testing::http::CapturedRequest&) {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return swapped; });
                return Reply::text("held");
            });
            entries.push_back(
                {.path = "held" + path, .name = "h", .url = cdn.url(path), .source = "modrinth", .size = 4});
        }
        // Served at once and with its true size of 10 bytes, so nothing but the swapped folder can
        // make it fail.
        entries.push_back({.path = c.late, .name = "late", .url = serve("/late-" + std::to_string(n), "late bytes"),
                           .source = "modrinth", .size = 10});
        std::string failure;
        ErrorKind kind = ErrorKind::Unknown;
        std::thread install([&] {
            try {
                testing::http::run(install_pack_contents(zip_of({{"overrides/a.txt", "a"}}), entries, {"overrides"},
                                                         target()));
            } catch (const Error& e) {
                failure = e.what();
                kind = e.error_kind();
            }
        });
        // A path such as "held/held-0-0.txt" loses its first four characters and becomes the route
        // "/held-0-0.txt". When every held route has been asked for, the folders exist and all
        // transfers are busy, which is the moment to swap.
        EXPECT_TRUE(eventually([&] {
            std::size_t asked = 0;
            for (const PackEntry& e : entries)
                if (e.name == "h") asked += cdn.requests(e.path.substr(4)).size();
            return asked == parallel;
        }));
        const fs::path folder = game / c.folder;
        // Moves the folder aside instead of deleting it, so a handle opened on it earlier stays
        // valid and anything written through that handle can still be found.
        fs::rename(folder, tmp / ("moved-" + std::to_string(n)));
        if (c.link)
            fs::create_directory_symlink(outside, folder);
        else
            fs::create_directory(folder);
        {
            // The flag changes under the lock. Otherwise a handler that had just found it false,
            // but was not yet waiting, could miss the wake-up and hold its transfer for good.
            std::lock_guard lock(mutex);
            swapped = true;
        }
        changed.notify_all();
        install.join();
        // A real folder in the old one's place is accepted: the file must land in the folder now
        // at that path, with no temporary left in it or in the one moved away. The new folder then
        // stays for the cases that follow.
        if (!c.link) {
            EXPECT_EQ(failure, "");
            EXPECT_EQ(testing::read_file(game / c.late), "late bytes");
            EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
            EXPECT_EQ(temporaries(tmp / ("moved-" + std::to_string(n))), std::vector<std::string>{});
            continue;
        }
        // The refusal names the late file and mentions the link, so the player can tell which
        // folder to look at, and it is a file error, not a network one.
        EXPECT_EQ(failure.rfind("Failed to download modpack file " + std::string(c.late) + ": ", 0), 0u) << failure;
        EXPECT_NE(failure.find("link"), std::string::npos) << failure;
        EXPECT_EQ(kind, ErrorKind::File);
        EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written where the link leads";
        // Removes the link, not what it leads to, then puts the first folder back. This lets its
        // contents be checked and gives the next case a real folder to start from.
        fs::remove(folder);
        fs::rename(tmp / ("moved-" + std::to_string(n)), folder);
        EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    }
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
}

// In a game folder the install made, nothing is the player's: a link another
// program puts there before the install makes its folders leads no file
// outside, whichever road the file takes.
TEST_F(PackContentsInstall, ALinkPutInANewGameFolderLeadsNothingOutside) {
    enum class Road { Fetched, Kept, Override };
    struct Case {
        const char* what;
        const char* linked;  // the folder that is a link before the install makes it
        const char* path;    // the pack's file below it
        Road road;
        bool linking;
    };
    // Each road by which a file reaches the game folder gets a link in its way. In the
    // "config/deep" case the link is the parent, so checking just the file's own folder would not
    // be enough.
    const std::vector<Case> cases = {
        {"a fetched jar, through the store", "mods", "mods/a.jar", Road::Fetched, true},
        {"a fetched jar, as a plain file", "mods", "mods/a.jar", Road::Fetched, false},
        {"a fetched file of a deeper folder", "config", "config/deep/a.toml", Road::Fetched, true},
        {"a jar a failed try kept", "mods", "mods/k.jar", Road::Kept, true},
        {"an override", "config", "config/o.toml", Road::Override, true},
    };
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.what);
        config::common_config::COMMON_CONFIG->lock()->link_resources = c.linking;
        const std::string tag = std::to_string(n);
        // The case number makes the bytes, and so their digest, differ from case to case; nothing
        // stored by one case can serve another.
        const std::string bytes = "the pack's bytes " + tag;
        const fs::path fresh = installs / ("fresh-" + tag);
        const fs::path outside = tmp / ("outside-" + tag);
        fs::create_directories(fresh);
        fs::create_directories(outside);
        // Put in place before the install starts, unlike the swap in the test above, so the
        // install meets the link when it makes its folders.
        fs::create_directory_symlink(outside, fresh / c.linked);
        std::vector<PackEntry> entries;
        std::vector<testing::zip::FixtureEntry> archive = {{"overrides/", ""}};
        if (c.road == Road::Override) archive.push_back({std::string("overrides/") + c.path, bytes});
        if (c.road == Road::Fetched)
            entries.push_back({.path = c.path,
                               .name = "f",
                               .url = serve("/fetched-" + tag, bytes),
                               .source = "modrinth",
                               .size = bytes.size()});
        // Keeps the jar under its SHA-1 and gives the entry the same digest, which is how the
        // install finds it again.
        if (c.road == Road::Kept) {
            const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, bytes);
            testing::write_file(tmp / "kept.jar", bytes);
            content::kept::keep(content::kept::default_folder(), tmp / "kept.jar", sha1);
            // Nothing to fetch: the file can only come from where it was kept.
            cdn.route("/gone-" + tag, Reply::status(404));
            entries.push_back({.path = c.path,
                               .name = "k",
                               .url = cdn.url("/gone-" + tag),
                               .source = "modrinth",
                               .size = bytes.size(),
                               .digest = sha1});
        }
        // The final true says the install made this game folder. target() leaves it out, and there
        // a link the player set up is followed, as the durability test below relies on.
        InstallTarget into{fresh, "op", "fresh", "Pack", cancellation::CancelWatch{}, true};
        // All roads must end in an Error; skipping the file quietly would leave the pack
        // incomplete without a word.
        EXPECT_THROW(testing::http::run(install_pack_contents(zip_of(archive), entries, {"overrides"}, into)),
                     Error);
        EXPECT_TRUE(fs::is_empty(outside)) << "nothing is written where the link leads";
    }
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
}

// A pack whose files each fit the disk but not all together is refused, as a
// full disk, before its first file is fetched: the disk is not filled on the
// way to the file that does not fit.
TEST_F(PackContentsInstall, FilesTheDiskCannotHoldAreRefusedBeforeAnyIsFetched) {
    testing::SmallDisk disk(4, "pack-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    // As plain files, the jars take their room on the small disk that holds the game folder.
    config::common_config::COMMON_CONFIG->lock()->link_resources = false;
    disk.fill(1 << 20);
    // One jar is 600 KiB, below the 1 MiB (1,024 KiB) given to fill, while three come to 1,800
    // KiB. A check of each file by itself would pass, so the sum has to be tested.
    const std::string jar(600 << 10, 'j');
    std::vector<PackEntry> entries;
    for (const std::string name : {"a", "b", "c"}) {
        PackEntry e;
        e.path = "mods/" + name + ".jar";
        e.name = name;
        // The jars can really be fetched, so an empty request list at the end shows the install
        // stopped by itself.
        e.url = serve("/" + name + ".jar", jar);
        e.source = "modrinth";
        e.size = jar.size();
        entries.push_back(std::move(e));
    }
    InstallTarget t = target();
    // Only the game folder moves to the small disk; the server and the archive stay where the
    // fixture put them.
    t.game_dir = disk / "game";
    try {
        testing::http::run(install_pack_contents(zip_of({{"overrides/a.txt", "a"}}), entries, {"overrides"}, t));
        ADD_FAILURE() << "installed";
    } catch (const Error& e) {
        EXPECT_EQ(e.error_kind(), ErrorKind::Disk) << e.what();
        EXPECT_TRUE(std::string(e.what()).starts_with("Not enough free space in ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("the modpack download needs "), std::string::npos) << e.what();
    }
    // The refusal comes after the folders are made but before any transfer: is_empty would throw
    // if "mods" did not exist.
    EXPECT_TRUE(cdn.requests().empty());
    EXPECT_TRUE(fs::is_empty(disk / "game" / "mods"));
}

TEST_F(PackContentsInstall, AFolderEntryKnownOnlyByItsUnixModeIsAFolder) {
    // The name stands in both the local header and the central directory, hence the loop. Old and
    // new names are 18 characters each, so the lengths and offsets recorded in the archive stay
    // right.
    std::string archive = zip_of({{"overrides/shaders/", ""}});
    // The same entry without its trailing slash: only the mode says folder.
    for (std::size_t at; (at = archive.find("overrides/shaders/")) != std::string::npos;)
        archive.replace(at, 18, "overrides/shadersX");
    testing::http::run(install_pack_contents(archive, {}, {"overrides"}, target()));
    // Without the mode check the entry would look like an empty file called "shadersX".
    EXPECT_TRUE(fs::is_directory(game / "shadersX"));
}

TEST_F(PackContentsInstall, OverridesThatCannotFitAreRefusedBeforeAnyIsWritten) {
    // A crafted central directory: a size no disk holds, or two that wrap
    // around to nothing when added without care.
    const std::vector<std::vector<testing::zip::RawEntry>> bombs = {
        {testing::zip::declaring("overrides/world.dat", std::uint64_t{1} << 50)},
        {testing::zip::declaring("overrides/a.bin", std::uint64_t{1} << 63),
         testing::zip::declaring("overrides/b.bin", std::uint64_t{1} << 63)},
    };
    for (const auto& bomb : bombs) {
        // A small, honest entry goes first: if space were checked entry by entry, first.txt would
        // be on disk before the large one was refused. In the second archive, 5 + 2^63 + 2^63
        // wraps to 5 in 64 bits, which would seem to fit.
        std::vector<testing::zip::RawEntry> entries{testing::zip::stored("overrides/first.txt", "first")};
        entries.insert(entries.end(), bomb.begin(), bomb.end());
        testing::zip::write_raw_zip(tmp / "bomb.zip", entries, true);
        const auto archive = zip::Archive::open(tmp / "bomb.zip");
        try {
            extract_overrides_from_zip(archive, "overrides", game);
            ADD_FAILURE();
        } catch (const paths::NoSpaceError& e) {
            EXPECT_EQ(std::string(e.what()).rfind("Not enough free space in ", 0), 0u) << e.what();
            EXPECT_NE(std::string(e.what()).find("the modpack's override folder needs"), std::string::npos) << e.what();
        }
        // The sum is taken over all entries under the prefix before the first write, so not even
        // the small file is there.
        EXPECT_FALSE(fs::exists(game / "first.txt"));
        // Entries outside the prefix are not counted.
        EXPECT_NO_THROW(extract_overrides_from_zip(archive, "elsewhere", game));
    }

    // An override whose data inflates past its recorded size stops there and
    // leaves no file.
    auto lying = testing::zip::deflated("overrides/config/big.cfg", std::string(1 << 20, 'z'));
    // The header now claims 16 bytes for data that inflates to 1 MiB. The space check trusts the
    // claim, so the limit has to be kept again while the data is written.
    lying.uncompressed_size = 16;
    testing::zip::write_raw_zip(tmp / "lying.zip", {lying});
    try {
        extract_overrides_from_zip(zip::Archive::open(tmp / "lying.zip"), "overrides", game);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("content is longer than its recorded size"), std::string::npos) << e.what();
    }
    // The bytes written before the limit was reached must be removed as well, or a cut-off config
    // would pass for a real one.
    EXPECT_FALSE(fs::exists(game / "config" / "big.cfg"));
}

TEST_F(PackContentsInstall, TheLockMakesEveryFileSystemThePackWroteToDurable) {
    // "mods" on a disk of its own, and a folder of "config" on another.
    testing::SmallDisk mods_disk(8, "pack-mods");
    testing::SmallDisk config_disk(8, "pack-config");
    if (!mods_disk.mounted()) GTEST_SKIP() << mods_disk.skip_reason();
    // A link cannot be created where something already stands, so the fixture's "mods" has to go
    // first.
    fs::remove_all(game / "mods");
    fs::create_symlink(mods_disk.path(), game / "mods");
    fs::create_directories(game / "config");
    fs::create_symlink(config_disk.path(), game / "config" / "deep");
    const std::string jar = "jar bytes";
    PackEntry mod;
    mod.path = "mods/a.jar";
    mod.name = "a";
    mod.url = serve("/a.jar", jar);
    mod.source = "modrinth";
    mod.size = jar.size();
    const std::vector<PackEntry> entries = {mod};
    // One override goes through the link to the config disk and one stays on the game folder's own
    // disk. With the jar on the mods disk, the pack writes to three file systems.
    const std::string archive = zip_of({{"overrides/config/deep/b.toml", "b = 1"}, {"overrides/options.txt", "o"}});
    // The install returns the paths it wrote, and write_lock needs them to find the file systems
    // to sync; the entry list alone says nothing of the overrides.
    const std::vector<fs::path> written =
        testing::http::run(install_pack_contents(archive, entries, {"overrides"}, target()));
    EXPECT_EQ(testing::read_file(mods_disk.path() / "a.jar"), jar);
    EXPECT_EQ(testing::read_file(config_disk.path() / "b.toml"), "b = 1");

    // stat follows links, so a path through "mods" gives the device of the disk behind it; lstat
    // would give that of the link.
    const auto device = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_dev;
    };
    // A set, because what matters is that each device is reached; several synced folders on one
    // disk count once.
    std::set<dev_t> synced;
    // Has to be alive while write_lock runs, as it records the folders synced during that call.
    const download::SyncWatch watch([&](const fs::path& folder) { synced.insert(device(folder)); });
    write_lock(game, {"1.20.1", std::nullopt, "pv", std::nullopt}, entries, written);
    // Compared for equality: a missing device would mean files that might not survive a power cut
    // although the lock says they are installed, and an extra one a sync of a disk the pack did
    // not touch.
    EXPECT_EQ(synced, (std::set<dev_t>{device(game), device(mods_disk.path()), device(config_disk.path())}));
    EXPECT_TRUE(fs::exists(game / ".wrenfold-modpack.json"));
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
