/*
 * Runs the launcher as a separate headless process against local fake services and checks modpack
 * installs, updates, cancels, kills and rollbacks from the outside. A test first serves its packs
 * on the fakes, then opens a session, sends numbered invocations and finally ends the run, whose
 * captured lines hold the answers by number and the progress events in order. The fixture's
 * temporary home is shared by the sessions of one test, so a second session sees what the first
 * one left on disk. Where one command has to see the result of another, the test waits for the
 * earlier answer, since commands may overlap. Tests that need an operation caught half-way use
 * replies that stall or request handlers that block on a condition variable, and these have to be
 * released before the test returns.
 */
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "installation/resource_store/sweep.hpp"
#include "installation/snapshot/dir_key.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/part_file.hpp"
#include "platform/json/codec.hpp"
#include "support/curseforge/fake.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/environment.hpp"
#include "support/http/refusing_port.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::modification::modpacks {
namespace {

namespace fs = std::filesystem;
using testing::invocation;
using testing::as_json;
using testing::ok_json;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::http::Reply;
using testing::zip::FixtureEntry;
using testing::modpacks::index_json;
using testing::modpacks::mrpack_file;
using testing::modpacks::zip_bytes;

// Keeps the payloads in the order the lines came, so front() is the first event and back() the
// last. An install reports under the pack's project id, such as "upack", while plans and updates
// report under the installation's id, such as "Upd"; the wrong one of the two gives an empty list,
// and back() on that is undefined.
std::vector<nlohmann::json> progress_of(const HeadlessRun& run, const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& l : run.lines) {
        auto j = as_json(l);
        // Answer lines carry no event, so value() gives "" for them and the payload is not looked
        // at.
        if (j.value("event", "") == "mod-download:progress" && j["payload"]["id"] == id) out.push_back(j["payload"]);
    }
    return out;
}

// The test for one live line, made for wait_for, where progress_of works on a run that has ended.
bool is_progress(const json::Value& l, const std::string& id, const std::string& phase) {
    const auto j = as_json(l);
    // The event name has to be compared first: j is const, and nlohmann's const operator[] has
    // undefined behaviour for a missing key, so an answer line without a payload must stop here.
    return j.value("event", "") == "mod-download:progress" && j["payload"]["id"] == id &&
           j["payload"]["phase"] == phase;
}

// Lists one level only, names that start with a dot included. The error code makes a folder that
// does not exist give the same empty list as an empty one instead of throwing. The sort is needed
// because directory_iterator promises no order, and callers compare the whole list.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Polls every 20 ms for up to 60 seconds. The condition is asked once more on return, so one that
// came true during the last sleep still counts; it also means that a condition which holds at once
// is evaluated twice. It should therefore have no side effects and stay true once it is true.
bool waits_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return done();
}

// A blob of the store being written, and a download's part file.
bool store_temporary(const std::string& name) { return name.starts_with(".tmp"); }
// A plain function of this signature, so that partial_write_in can take either name test through
// the same function pointer.
bool part_file(const std::string& name) { return download::is_part_file_name(name); }

// Whether a file below `dir` whose name `named` accepts holds at least
// `bytes`: a write under way, which a kill then cuts short.
bool partial_write_in(const fs::path& dir, bool (*named)(const std::string&), std::uintmax_t bytes) {
    // The launcher writes in the folder while it is walked. An error of the walk itself, such as a
    // folder that is not there yet, ends the loop and reads as "not yet", so a caller can simply
    // poll again.
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        // A file may vanish between being listed and being measured. file_size then sets the error
        // code and returns the largest uintmax_t, which would pass any size limit; the check of
        // `inner` after the comparison is what turns that into a miss.
        std::error_code inner;
        if (named(it->path().filename().string()) && it->is_regular_file(inner) &&
            fs::file_size(it->path(), inner) >= bytes && !inner)
            return true;
    }
    return false;
}

// Every JSON document below `dir` that does not parse.
std::vector<std::string> unparsed_documents(const fs::path& dir) {
    // accept() only checks the syntax and does not throw, and an empty file counts as unparsed
    // too. Paths are returned rather than a flag, so that a failed comparison with the empty list
    // prints which documents were cut short. The folder has to exist, as this iterator throws
    // where it does not.
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file() && e.path().extension() == ".json" &&
            !nlohmann::json::accept(testing::read_file(e.path())))
            out.push_back(e.path().string());
    return out;
}

// GoogleTest builds a new fixture for each test, so the fakes, their request counts and the folder
// tree start fresh every time. Within a test they outlive the sessions, which are locals of the
// test body.
class HeadlessModpacks : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(sys_tmp);
        // The launcher inherits it: its temporary folders land where the test can see them.
        env.set("TMPDIR", sys_tmp.string());
        // Points the launcher's four service names at the fakes' own origins. The path is handed
        // over by session(), so this has to be written before the first session starts.
        services = testing::services_file(home, {{"modrinth_api", modrinth.server().origin()},
                                                 {"modrinth_cdn", cdn.server().origin()},
                                                 {"curseforge_api", curseforge.server().origin()},
                                                 {"curseforge_cdn", cf_cdn.origin()}});
        // The setting the tests start from: mods are linked out of the store and four files load
        // at once. A test that needs one download at a time, no linking or a snapshot switch
        // overwrites the whole document before it opens its session.
        testing::write_file(launcher / "common.json", R"({"link_resources":true,"parallel_downloads":4})");
    }

    // Each call starts another launcher on the same home, which is how a restart is tested. The
    // tests finish or kill one session before they open the next.
    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }

    // A CurseForge pack archive whose manifest requires `files`, served as file `id`.
    testing::curseforge::FileFixture cf_pack(std::int64_t id, const std::vector<testing::curseforge::FileFixture>& files) {
        // Besides the manifest entry, each file is remembered in cf_files, which is where the
        // handler of answer_cf_files looks it up when the launcher asks for its metadata.
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& f : files) {
            // The project id is derived from the file id: file 12 belongs to project 112.
            // Expectations that name a project, such as the page of a withheld file, depend on
            // this sum.
            listed.push_back({{"projectID", 100 + f.id}, {"fileID", f.id}, {"required", true}});
            cf_files[f.id] = f;
        }
        const auto manifest = nlohmann::json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                                             {"name", "CF"},
                                             {"files", listed}};
        const std::string name = fmt::format("cf{}.zip", id);
        return cf_cdn.file(id, name, zip_bytes(tmp.path(), name, {{"manifest.json", manifest.dump()}}));
    }
    // POST /v1/mods/files answers the files the packs above named.
    void answer_cf_files() {
        // The handler reads cf_files when a request comes, not when it is set up, and leaves ids
        // it does not know out of the answer instead of failing. It takes no lock on the map, so
        // the packs are to be built before a session can ask for them.
        curseforge.server().handle("/v1/mods/files", [this](const testing::http::CapturedRequest& r) {
            nlohmann::json data = nlohmann::json::array();
            const auto asked = nlohmann::json::parse(r.body);
            for (const auto& id : asked["fileIds"])
                if (auto it = cf_files.find(id.get<std::int64_t>()); it != cf_files.end())
                    data.push_back(nlohmann::json::parse(testing::curseforge::file_json(it->second)));
            return Reply::json(nlohmann::json{{"data", data}}.dump());
        });
    }
    std::map<std::int64_t, testing::curseforge::FileFixture> cf_files;

    // The order of these members matters, since they are initialised from top to bottom: the paths
    // are built from tmp, launcher from home, and packs keeps to the fakes declared above it.
    // Destruction runs the other way, so the temporary folder is removed last, after TMPDIR was
    // put back and the servers are gone.
    testing::TempDir tmp{"headless-modpacks"};
    fs::path home = tmp / "home";
    fs::path sys_tmp = tmp / "sys-tmp";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path installs = launcher / "installations";
    fs::path services;
    testing::http::ScopedEnv env;  // TMPDIR, put back when the test ends
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
    testing::curseforge::CurseForgeFake curseforge;
    testing::curseforge::CdnServer cf_cdn;
    testing::modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
};

TEST_F(HeadlessModpacks, ModrinthPackBecomesALinkedInstallationWithItsFilesAndLock) {
    // One pack carries ordinary files, override folders, a link and paths that leave the game
    // folder, so a single install shows both what must be written and what must not.
    const std::string sodium(5000, 's');
    const std::string conf = "conf = 1\n";
    const nlohmann::json files = nlohmann::json::array(
        {mrpack_file("mods/sodium.jar", packs.pack_file("AAA", "BBB", "sodium.jar", {Reply::text(sodium)}), sodium),
         mrpack_file("config/pack.toml", packs.pack_file("CCC", "DDD", "pack.toml", {Reply::text(conf)}), conf),
         // Hostile paths: never written, anywhere.
         mrpack_file("../escaped.jar", packs.pack_file("E", "E", "e.jar", {Reply::text("x")}), "x"),
         mrpack_file((tmp / "absolute.jar").string(), packs.pack_file("F", "F", "f.jar", {Reply::text("x")}), "x"),
         mrpack_file("mods/../../climbed.jar", packs.pack_file("G", "G", "g.jar", {Reply::text("x")}), "x")});
    // Only entries below overrides/ and client-overrides/ are meant to reach the game folder,
    // without that first part: client-overrides/options.txt becomes options.txt, while
    // elsewhere/skip.txt has no place there. The link entry targets the test's home folder.
    const std::string archive =
        zip_bytes(tmp.path(), "pack.mrpack",
                  {{"modrinth.index.json", index_json(files)},
                   {"overrides/", ""},
                   {"overrides/config/a.cfg", "a=1"},
                   {"overrides/mods/extra.jar", "extra jar"},
                   {"overrides/../../override-escape.txt", "x"},
                   {"overrides/link", "", std::nullopt, (tmp / "home").string()},
                   {"client-overrides/options.txt", "gamma:1"},
                   {"elsewhere/skip.txt", "not an override"}});
    packs.serve_mrpack("packproj", "pv1", archive);

    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"},
                                       {"modpackId", "packproj"},
                                       {"modpackName", "../Evil Pack/.."},
                                       {"iconUrl", "https://cdn.example/icon.png"},
                                       {"author", "Someone"},
                                       {"websiteUrl", "https://modrinth.example/packproj"}}));
    // The list is asked for only after the install has answered, because a command sent at once
    // could be served before the installation is complete.
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    const std::string id = installed["id"];
    EXPECT_EQ(installed["version"], "1.20.1");
    EXPECT_EQ(installed["modloader"], (nlohmann::json{{"type", "Fabric"}, {"version", "0.15.7"}}));
    EXPECT_EQ(installed["icon"], (nlohmann::json{{"value", "https://cdn.example/icon.png"}, {"type", "Url"}}));
    // Compared as a whole object, so an extra or missing field fails as well. The title is
    // recorded exactly as it was sent, although the folder made for it below may not contain its
    // slashes.
    EXPECT_EQ(installed["linked_modpack"],
              (nlohmann::json{{"source", "modrinth"},
                              {"project_id", "packproj"},
                              {"version_id", "pv1"},
                              {"name", "../Evil Pack/.."},
                              {"author", "Someone"},
                              {"icon_url", "https://cdn.example/icon.png"},
                              {"website_url", "https://modrinth.example/packproj"},
                              {"version_number", "1.0"}}));
    // The size is asserted before the element is read, since indexing an empty const array is
    // undefined.
    ASSERT_EQ(ok_json(run, 2).size(), 1u);
    EXPECT_EQ(ok_json(run, 2)[0]["id"], id);

    // The hostile title became one folder of the installations directory.
    EXPECT_EQ(id.find('/'), std::string::npos);
    EXPECT_NE(id, "..");
    const fs::path game = installs / id;
    ASSERT_TRUE(fs::is_directory(game));
    // Both sides are made canonical first, which resolves dots and links, so the comparison shows
    // where the folder really is: directly below the installations folder and not merely under a
    // path that begins that way.
    EXPECT_EQ(fs::canonical(game).parent_path(), fs::canonical(installs));

    EXPECT_EQ(testing::read_file(game / "mods" / "sodium.jar"), sodium);
    struct stat st {};
    ASSERT_EQ(::stat((game / "mods" / "sodium.jar").c_str(), &st), 0);
    // A copied jar would have a link count of 1. It is "at least 2" and not "exactly 2" because
    // the launcher may hold further names of the same blob, such as the one in its kept downloads.
    EXPECT_GE(st.st_nlink, 2u) << "the mod comes from the store";
    EXPECT_EQ(testing::read_file(game / "config" / "pack.toml"), conf);
    EXPECT_EQ(testing::read_file(game / "config" / "a.cfg"), "a=1");
    EXPECT_EQ(testing::read_file(game / "mods" / "extra.jar"), "extra jar");
    EXPECT_EQ(testing::read_file(game / "options.txt"), "gamma:1");
    EXPECT_FALSE(fs::exists(game / "elsewhere"));
    // symlink_status looks at the entry itself. A plain exists(path) would follow a link and
    // answer for its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(game / "link")));
    // Where the paths would land if they were followed from installations/<id>: "../escaped.jar"
    // in installations, "mods/../../climbed.jar" in installations too, since the first ".." only
    // undoes "mods", and "../../override-escape.txt" one level higher in the launcher folder. The
    // other combinations cover a base folder one step off.
    for (const fs::path& outside : {installs / "escaped.jar", tmp / "absolute.jar", installs / "climbed.jar",
                                    launcher / "climbed.jar", installs / "override-escape.txt",
                                    launcher / "override-escape.txt"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
    // The id's spelling is not known beforehand, so the expected list is sorted the way names_in
    // sorts. The exact match also rules out a second folder or a leftover of the install.
    std::vector<std::string> expected_names{".store", id};
    std::sort(expected_names.begin(), expected_names.end());
    EXPECT_EQ(names_in(installs), expected_names);

    // Compared byte for byte, so the indentation and the order of the keys count. Only the indexed
    // file below mods/ has an entry: config/pack.toml came from the index too but is not listed,
    // and neither is extra.jar, which came as an override. The ids are the ones pack_file was
    // given for the download.
    EXPECT_EQ(testing::read_file(game / ".wrenfold-modpack.json"),
              "{\n"
              "  \"version_id\": \"pv1\",\n"
              "  \"version_number\": \"1.0\",\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"path\": \"mods/sodium.jar\",\n"
              "      \"name\": \"sodium\",\n"
              "      \"project_id\": \"AAA\",\n"
              "      \"version_id\": \"BBB\"\n"
              "    }\n"
              "  ]\n"
              "}");
    // The mods folder has its own record of where a jar came from, keyed by file name. Plans fall
    // back on it when the pack's lock is gone.
    const auto cache = nlohmann::json::parse(testing::read_file(game / "mods" / ".mod_cache.json"));
    EXPECT_EQ(cache.at("sodium.jar")["project_id"], "AAA");
    EXPECT_EQ(cache.at("sodium.jar")["version_id"], "BBB");
    EXPECT_EQ(cache.at("sodium.jar")["source"], "modrinth");

    // The temporary folder the archive was unpacked from must be gone once the install has ended.
    EXPECT_EQ(names_in(sys_tmp), std::vector<std::string>{});

    const auto events = progress_of(run, "packproj");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["phase"], "downloading_pack");
    bool saw_installing = false;
    for (const auto& e : events)
        if (e["phase"] == "installing_mods") {
            saw_installing = true;
            EXPECT_EQ(e["installation_id"], id);
            // The total counts the five files of the index, the three refused ones included, so it
            // is 5 although only two of them are downloaded.
            EXPECT_EQ(e["total"], 5);
        }
    EXPECT_TRUE(saw_installing);
    // The refused paths are named to the player.
    EXPECT_EQ(events.back(),
              (nlohmann::json{{"id", "packproj"}, {"name", "../Evil Pack/.."}, {"current", 0}, {"total", 0},
                              {"phase", "done"}, {"current_item", nullptr}, {"installation_id", nullptr},
                              {"skipped", {{{"path", "../escaped.jar"}, {"reason", "unsafe_path"}, {"page", nullptr}},
                                           {{"path", (tmp / "absolute.jar").string()}, {"reason", "unsafe_path"}, {"page", nullptr}},
                                           {{"path", "mods/../../climbed.jar"}, {"reason", "unsafe_path"}, {"page", nullptr}}}}}));
    // The API is asked for the pack's versions alone: the search's tags first
    // would cost the install two round trips before its first file.
    std::vector<std::string> asked;
    for (const auto& r : modrinth.server().requests()) asked.push_back(r.path);
    EXPECT_EQ(asked, std::vector<std::string>{"/v2/project/packproj/version"});
}

TEST_F(HeadlessModpacks, CurseForgePackAsksForItsFilesInBatches) {
    const std::string jei(4000, 'j');
    auto jei_file = cf_cdn.file(111, "jei.jar", jei);
    // Two choices are tested by this manifest. It names "extra" as its override folder, so the
    // usual overrides/ must be ignored, and its second file is not required, so file 222 must not
    // even be asked for.
    const auto pack_zip = zip_bytes(
        tmp.path(), "cf.zip",
        {{"manifest.json", nlohmann::json{{"minecraft", {{"version", "1.20.1"},
                                                         {"modLoaders", {{{"id", "forge-47.2.0"}, {"primary", true}}}}}},
                                          {"name", "CF Pack"},
                                          {"files", {{{"projectID", 11}, {"fileID", 111}, {"required", true}},
                                                     {{"projectID", 12}, {"fileID", 222}, {"required", false}}}},
                                          {"overrides", "extra"}}
                               .dump()},
         {"extra/config/cf.cfg", "cf=1"},
         {"overrides/ignored.txt", "not this pack's folder"}});
    auto pack = cf_cdn.file(5001, "pack.zip", pack_zip);
    pack.display_name = "CF Pack 1.2";
    curseforge.files("4242", {pack});
    // Doubled braces are fmt's escape for single ones; the lone pair in the brackets takes the
    // file's JSON, which gives an object with one entry in "data".
    const std::string batch = fmt::format(R"({{"data":[{}]}})", testing::curseforge::file_json(jei_file));
    curseforge.server().route("/v1/mods/files", Reply::json(batch));

    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"},
                                       {"modpackId", "4242"},
                                       {"modpackName", "CF Pack"},
                                       {"installationName", "  My CF  "}}));
    // finish() is called with the install still unanswered, and the test relies on the answer
    // being in the run all the same: ending a session this way lets the command under way
    // complete.
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    const std::string id = installed["id"];
    // The installation name wins over the pack's title, and the spaces around it are dropped.
    EXPECT_EQ(installed["name"], "My CF");
    EXPECT_EQ(installed["version"], "1.20.1");
    // The manifest's loader id "forge-47.2.0" is split at its dash into the loader and its
    // version.
    EXPECT_EQ(installed["modloader"], (nlohmann::json{{"type", "Forge"}, {"version", "47.2.0"}}));
    // The icon may be absent or null. The contains() test has to come first, as indexing a const
    // object with a missing key is undefined.
    EXPECT_FALSE(installed.contains("icon") && !installed["icon"].is_null());
    EXPECT_EQ(installed["linked_modpack"]["version_id"], "5001");
    EXPECT_EQ(installed["linked_modpack"]["version_number"], "CF Pack 1.2");
    EXPECT_EQ(installed["linked_modpack"]["source"], "curseforge");

    const fs::path game = installs / id;
    EXPECT_EQ(testing::read_file(game / "mods" / "jei.jar"), jei);
    struct stat st {};
    ASSERT_EQ(::stat((game / "mods" / "jei.jar").c_str(), &st), 0);
    EXPECT_GE(st.st_nlink, 2u);
    EXPECT_EQ(testing::read_file(game / "config" / "cf.cfg"), "cf=1");
    EXPECT_FALSE(fs::exists(game / "ignored.txt"));
    // The numeric ids of the manifest appear as strings here, so the lock has the same shape as
    // one written for a Modrinth pack. The name is the display name the service gives, not the
    // jar's file name.
    EXPECT_EQ(testing::read_file(game / ".wrenfold-modpack.json"),
              "{\n"
              "  \"version_id\": \"5001\",\n"
              "  \"version_number\": \"CF Pack 1.2\",\n"
              "  \"files\": [\n"
              "    {\n"
              "      \"path\": \"mods/jei.jar\",\n"
              "      \"name\": \"Display jei.jar\",\n"
              "      \"project_id\": \"11\",\n"
              "      \"version_id\": \"111\"\n"
              "    }\n"
              "  ]\n"
              "}");
    const auto cache = nlohmann::json::parse(testing::read_file(game / "mods" / ".mod_cache.json"));
    EXPECT_EQ(cache.at("jei.jar")["project_id"], "11");
    EXPECT_EQ(cache.at("jei.jar")["source"], "curseforge");
    EXPECT_EQ(cache.at("jei.jar")["version"], "Display jei.jar");

    const auto batches = curseforge.server().requests("/v1/mods/files");
    ASSERT_EQ(batches.size(), 1u);
    // The one request names only file 111: the optional file was dropped before the batch was put
    // together.
    EXPECT_EQ(nlohmann::json::parse(batches[0].body), (nlohmann::json{{"fileIds", {111}}}));
    EXPECT_EQ(names_in(sys_tmp), std::vector<std::string>{});

    const auto events = progress_of(run, "4242");
    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front()["phase"], "downloading_pack");
    EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const nlohmann::json& e) {
        return e["phase"] == "installing_mods" && e["installation_id"] == id;
    }));
    EXPECT_EQ(events.back()["phase"], "done");
}

TEST_F(HeadlessModpacks, CurseForgeVersionsBeyondTheFirstPageAreAskedForDirectly) {
    // Every archive names its own game version, so the "version" field of an answer tells which
    // archive was really installed and not only which id was recorded.
    const auto manifest_zip = [&](const std::string& name, const std::string& version) {
        return zip_bytes(tmp.path(), name,
                         {{"manifest.json", nlohmann::json{{"minecraft", {{"version", version}, {"modLoaders", nlohmann::json::array()}}},
                                                           {"name", "P"},
                                                           {"files", nlohmann::json::array()}}
                                                .dump()}});
    };
    auto listed = cf_cdn.file(5001, "listed.zip", manifest_zip("listed.zip", "1.20.1"));
    // Type 2 is a beta, as the version list in VersionsAndUnlink shows. With 5001 first in the
    // list but no release, an unknown id has to fall through to 5002; without this line the first
    // entry would be right as well and the test would show nothing.
    listed.release_type = 2;
    auto latest = cf_cdn.file(5002, "latest.zip", manifest_zip("latest.zip", "1.20.2"));
    curseforge.files("4242", {listed, latest});
    // Answered when asked for by its id, but not part of the list set above, like a file on a
    // later page.
    curseforge.file("4242", cf_cdn.file(6001, "old.zip", manifest_zip("old.zip", "1.16.5")));

    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "P"}, {"versionId", "6001"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "P"}, {"versionId", "424242"}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    // This id is in the list already, so the request count at the end expects no separate question
    // about it.
    s.send(invocation(3, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "P"}, {"versionId", "5001"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_json(run, 1)["linked_modpack"]["version_id"], "6001");
    EXPECT_EQ(ok_json(run, 1)["version"], "1.16.5");
    // Unknown to the service: its first release.
    EXPECT_EQ(ok_json(run, 2)["linked_modpack"]["version_id"], "5002");
    EXPECT_EQ(ok_json(run, 2)["version"], "1.20.2");
    EXPECT_EQ(ok_json(run, 3)["linked_modpack"]["version_id"], "5001");
    EXPECT_EQ(ok_json(run, 1)["name"], "P");
    // Two installs under the same name P end up in separate installations instead of one replacing
    // the other.
    EXPECT_NE(ok_json(run, 1)["id"], ok_json(run, 2)["id"]);
    EXPECT_EQ(curseforge.server().requests("/v1/mods/4242/files/5001").size(), 0u);
}

TEST_F(HeadlessModpacks, FailuresLeaveNoInstallationAndEndWithDone) {
    const std::string good(3000, 'g');
    // Serves a Modrinth pack whose version id is the project's name with "-v" added, which keeps
    // the packs of this test apart.
    const auto mrpack_with = [&](const std::string& project, const nlohmann::json& files) {
        packs.serve_mrpack(project, project + "-v", zip_bytes(tmp.path(), project + ".mrpack", {{"modrinth.index.json", index_json(files)}}));
    };
    // A 500 on one of the pack files.
    mrpack_with("p500", nlohmann::json::array(
                            {mrpack_file("mods/good.jar", packs.pack_file("g", "1", "good.jar", {Reply::text(good)}), good),
                             mrpack_file("mods/bad.jar", packs.pack_file("b", "1", "bad.jar", {Reply::status(500)}), good)}));
    // A digest that the body does not have.
    mrpack_with("pdigest", nlohmann::json::array({mrpack_file(
                               "mods/wrong.jar", packs.pack_file("w", "1", "wrong.jar", {Reply::text(good)}), good,
                               std::string(40, 'a'))}));
    // An archive that is no ZIP archive.
    packs.serve_mrpack("pnotzip", "pnotzip-v", "this is not a zip archive");
    // A CurseForge pack of 250 required files whose second batch fails; half
    // of that batch names files of the first again, so 50 stay unknown.
    nlohmann::json manifest_files = nlohmann::json::array();
    // Entries 101 to 150 name files 1 to 50 again, so the manifest has 250 entries but 200
    // different files. Entry 101 gives 101 - 100 = 1, and entry 151 is file 151 again. In batches
    // of 100 entries the second one holds files 1 to 50 and 151 to 200.
    for (int i = 1; i <= 250; ++i)
        manifest_files.push_back({{"projectID", 1000 + i}, {"fileID", i > 100 && i <= 150 ? i - 100 : i}, {"required", true}});
    const auto cf_zip = zip_bytes(tmp.path(), "cf250.zip",
                                  {{"manifest.json", nlohmann::json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                                                                    {"name", "Big"},
                                                                    {"files", manifest_files}}
                                                         .dump()}});
    curseforge.files("777", {cf_cdn.file(9001, "big.zip", cf_zip)});
    curseforge.server().handle("/v1/mods/files", [](const testing::http::CapturedRequest& r) {
        const auto ids = nlohmann::json::parse(r.body)["fileIds"];
        // File 151 occurs in the second batch alone, so its presence picks out that batch, also
        // when it is sent again, whatever order the requests come in.
        if (std::find(ids.begin(), ids.end(), 151) != ids.end()) return Reply::status(500);
        nlohmann::json data = nlohmann::json::array();
        // Only the metadata matters: the install ends at the count of known files, so the download
        // addresses given here are not used.
        for (const auto& fid : ids)
            data.push_back(nlohmann::json::parse(testing::curseforge::file_json(
                {.id = fid.get<std::int64_t>(), .file_name = fmt::format("f{}.jar", fid.get<int>()),
                 .download_url = "http://127.0.0.1:9/x.jar", .file_length = 1})));
        return Reply::json(nlohmann::json{{"data", data}}.dump());
    });
    // Cancels: one while the archive arrives, one while a pack file does.
    const std::string big(300000, 'z');
    // The server sends 1000 of the 300000 bytes and then holds the rest back, so the cancel is
    // sure to meet a transfer under way. The body is no archive, which does not matter, as it
    // never arrives whole.
    const auto slow_archive = cdn.file("slowarchive.mrpack", big, {Reply::text(big).stall_after(1000)});
    modrinth.versions("pcancel1", {{.id = "c1", .project_id = "pcancel1", .files = {slow_archive}}});
    mrpack_with("pcancel2", nlohmann::json::array({mrpack_file(
                                "mods/slow.jar", packs.pack_file("s", "1", "slow.jar", {Reply::text(big).stall_after(1000)}), big)}));

    auto s = session();
    const auto install = [&](int id, const std::string& source, const std::string& project) {
        s.send(invocation(id, "install_modpack", {{"source", source}, {"modpackId", project}, {"modpackName", "Pack " + project}}));
    };
    // The four failing installs are sent together and told apart by their numbers. The cancelled
    // ones follow one after the other, because each needs its cancel at a certain moment.
    install(1, "modrinth", "p500");
    install(2, "modrinth", "pdigest");
    install(3, "modrinth", "pnotzip");
    install(4, "curseforge", "777");
    for (int id = 1; id <= 4; ++id) ASSERT_TRUE(s.wait_for_answer(id, std::chrono::seconds(120)));

    install(5, "modrinth", "pcancel1");
    ASSERT_TRUE(s.wait_for([](const json::Value& l) { return is_progress(l, "pcancel1", "downloading_pack"); }));
    // The progress event only says that the phase has begun. Waiting until the server has the
    // request as well makes the cancel hit the transfer and not the moment before it.
    ASSERT_TRUE(waits_until([&] { return cdn.served(slow_archive) > 0; }));
    // An install is cancelled by the pack's project id, the same id its progress events carry.
    s.send(invocation(6, "cancel_download", {{"id", "pcancel1"}}));
    ASSERT_TRUE(s.wait_for_answer(5));

    install(7, "modrinth", "pcancel2");
    ASSERT_TRUE(s.wait_for([](const json::Value& l) { return is_progress(l, "pcancel2", "installing_mods"); }));
    ASSERT_TRUE(waits_until([&] { return cdn.server().requests("/data/s/versions/1/slow.jar").size() > 0; }));
    s.send(invocation(8, "cancel_download", {{"id", "pcancel2"}}));
    ASSERT_TRUE(s.wait_for_answer(7));
    // Asked after the last install has answered, so the list shows what remains when all six are
    // over.
    s.send(invocation(9, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // rfind with position 0 can only match at the start, so this is a prefix test. The rest of the
    // message depends on the cause and is left open.
    EXPECT_EQ(testing::error_of(run.answer(1)).rfind("Failed to download modpack file mods/bad.jar: ", 0), 0u)
        << testing::error_of(run.answer(1));
    EXPECT_EQ(testing::error_of(run.answer(2)).rfind("Failed to download modpack file mods/wrong.jar: ", 0), 0u)
        << testing::error_of(run.answer(2));
    EXPECT_EQ(testing::error_of(run.answer(3)).rfind("Failed to read mrpack: ", 0), 0u) << testing::error_of(run.answer(3));
    // Of the 250 entries, 1 to 100 are known from the first batch, 101 to 150 name files of that
    // batch, and 201 to 250 come with the third, which makes 200. Entries 151 to 200 were in the
    // failed batch only, and they are the 50 that would be missing.
    EXPECT_EQ(testing::error_of(run.answer(4)),
              "CurseForge returned metadata for only 200 of 250 required files; installing now would silently drop 50 mods");
    // Three batches, with the second one sent twice: 1 + 2 + 1 = 4. A launcher that dropped
    // repeated ids before batching would need only two batches and give another count.
    EXPECT_EQ(curseforge.server().requests("/v1/mods/files").size(), 4u) << "the failed batch is tried twice";
    EXPECT_EQ(testing::error_of(run.answer(5)), "cancelled");
    EXPECT_EQ(testing::error_of(run.answer(7)), "cancelled");

    EXPECT_EQ(ok_json(run, 9), nlohmann::json::array());
    // Only the launcher's own dot folders, such as .store, may be left beside the installations
    // that were not made.
    for (const auto& name : names_in(installs)) EXPECT_EQ(name.front(), '.') << name;
    EXPECT_EQ(names_in(sys_tmp), std::vector<std::string>{});
    // "done" marks the end of an operation and not its success: it has to come after an error and
    // after a cancel too.
    for (const std::string project : {"p500", "pdigest", "pnotzip", "777", "pcancel1", "pcancel2"}) {
        const auto events = progress_of(run, project);
        ASSERT_FALSE(events.empty()) << project;
        EXPECT_EQ(events.back()["phase"], "done") << project;
    }
}

// A failed install answers its cause's kind, status and the file it was
// about beside its text, through every wrap on the way, so that the page says
// which file failed and how in its own sentence.
TEST_F(HeadlessModpacks, AFailedInstallAnswersItsCausesKindStatusAndFile) {
    const std::string good(3000, 'g');
    // Each row is one way to fail and the fields the answer must carry. Without a digest of its
    // own a row lists the digest of `good`, so "pshort", which serves 2999 of the 3000 bytes, is
    // found damaged although its HTTP status is fine.
    const struct {
        std::string project;
        std::string file;  // the pack file that fails ("" for the archive itself)
        std::vector<Reply> replies;
        std::optional<std::string> sha1;
        std::string kind;
        int status;
        std::string subject;
    } rows[] = {
        {"pgone", "mods/gone.jar", {Reply::status(404)}, std::nullopt, "http", 404, "mods/gone.jar"},
        {"pbusy", "mods/busy.jar", {Reply::status(503)}, std::nullopt, "http", 503, "mods/busy.jar"},
        {"pdigest", "mods/wrong.jar", {Reply::text(good)}, std::string(40, 'a'), "damaged", 0, "mods/wrong.jar"},
        {"pshort", "mods/short.jar", {Reply::text(good.substr(0, 2999))}, std::nullopt, "damaged", 0, "mods/short.jar"},
        {"pnotzip", "", {}, std::nullopt, "damaged", 0, ""},
        // An override whose folder is a file the pack itself wrote.
        {"poverride", "", {}, std::nullopt, "file", 0, "config/a.cfg"},
    };
    for (const auto& r : rows) {
        // This row needs an archive of its own: "config" is written as a file first, and the next
        // entry then needs a folder of that name. The expected subject is the path inside the game
        // folder, without the overrides/ part.
        if (r.project == "poverride") {
            packs.serve_mrpack(r.project, r.project + "-v",
                               zip_bytes(tmp.path(), r.project + ".mrpack",
                                         {{"modrinth.index.json", index_json(nlohmann::json::array())},
                                          {"overrides/config", "a file"},
                                          {"overrides/config/a.cfg", "x"}}));
            continue;
        }
        if (r.file.empty()) {
            packs.serve_mrpack(r.project, r.project + "-v", "this is not a zip archive");
            continue;
        }
        // The URL leads to the row's replies while the index below lists the size and digest of
        // the full body, so the two disagree exactly where a row wants them to.
        const std::string url = packs.pack_file(r.project, "1", fs::path(r.file).filename().string(), r.replies);
        packs.serve_mrpack(r.project, r.project + "-v",
                           zip_bytes(tmp.path(), r.project + ".mrpack",
                                     {{"modrinth.index.json", index_json(nlohmann::json::array({mrpack_file(
                                                                  r.file, url, good, r.sha1)}))}}));
    }
    auto s = session();
    int id = 0;
    // The rows get the numbers 1 to 6 in their order and run at the same time. The answers may
    // come in any order; the number ties each one to its row.
    for (const auto& r : rows)
        s.send(invocation(++id, "install_modpack",
                          {{"source", "modrinth"}, {"modpackId", r.project}, {"modpackName", "Pack " + r.project}}));
    for (int i = 1; i <= id; ++i) ASSERT_TRUE(s.wait_for_answer(i, std::chrono::seconds(120)));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // Starts again from zero, so that the second walk over the rows meets the same numbers as the
    // first.
    id = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.project);
        const nlohmann::json answer = as_json(*run.answer(++id));
        ASSERT_TRUE(answer.contains("err")) << answer.dump();
        EXPECT_EQ(answer.value("kind", ""), r.kind) << answer.dump();
        // A row with status 0 or an empty subject also matches an answer that leaves the field
        // out, because value() supplies the same default.
        EXPECT_EQ(answer.value("status", 0), r.status) << answer.dump();
        EXPECT_EQ(answer.value("subject", ""), r.subject) << answer.dump();
    }
}

// The pack's file host refuses connections at first (a link coming back):
// its files are tried again, the install ends whole, and each file is asked
// for once the host answers.
TEST_F(HeadlessModpacks, AFileHostThatRefusesAtFirstStillGivesAWholeInstall) {
    // A port of its own that stands in front of the CDN: connections are refused until answer() is
    // called, after which requests reach the CDN behind it and show up in its counts.
    testing::http::RefusingPort host(cdn.server().address(), cdn.server().port());
    // The pack's files name the refusing port; the archive comes from the CDN itself.
    const auto through_host = [&](std::string url) {
        const std::string origin = cdn.server().origin();
        // The lambda cuts the CDN's origin off by its length, which gives a usable address only if
        // the URL really begins with it.
        EXPECT_TRUE(url.starts_with(origin)) << url;
        return host.origin() + url.substr(origin.size());
    };
    nlohmann::json files = nlohmann::json::array();
    std::vector<std::string> bodies;
    for (int i = 0; i < 3; ++i) {
        const std::string name = fmt::format("r{}.jar", i);
        // Each body differs in length and letter, so jars mixed up while being tried again would
        // not pass the comparison at the end.
        bodies.push_back(std::string(4000 + i, static_cast<char>('a' + i)));
        const std::string url =
            packs.pack_file("R" + std::to_string(i), "1", name, {Reply::text(bodies.back())});
        files.push_back(mrpack_file("mods/" + name, through_host(url), bodies.back()));
    }
    packs.serve_mrpack("refused", "refused-v",
                       zip_bytes(tmp.path(), "refused.mrpack", {{"modrinth.index.json", index_json(files)}}));
    auto s = session();
    s.send(
        invocation(1, "install_modpack",
                   {{"source", "modrinth"}, {"modpackId", "refused"}, {"modpackName", "Refused at first"}}));
    // The host answers once the install has said it is trying again.
    ASSERT_TRUE(s.wait_for(
        [](const auto& line) {
            // Searches the line's text for the exact spelling without spaces. By the time this
            // shows up at least one connection was refused, so opening the port afterwards tests
            // the second try and not a lucky first one.
            return json::to_text(line).find(R"("link":"retrying")") != std::string::npos;
        },
        std::chrono::seconds(120)));
    host.answer();
    ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(120)));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    const std::string id = installed["id"];
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(testing::read_file(installs / id / "mods" / fmt::format("r{}.jar", i)), bodies[i]) << i;
    // Refused connections never got to the CDN, so the count holds only what was asked after the
    // port opened: one request, with no repeat after the success.
    EXPECT_EQ(cdn.server().requests("/data/R0/versions/1/r0.jar").size(), 1u);
}

TEST_F(HeadlessModpacks, VersionsAndUnlink) {
    auto a = cdn.file("a.mrpack", "a");
    // The second version has no id, and the list is expected to show its version number "1.0" in
    // that place.
    modrinth.versions("mpack", {{.id = "v2", .project_id = "mpack", .version_number = "2.0", .version_type = "beta", .files = {a}},
                                {.id = std::nullopt, .project_id = "mpack", .version_number = "1.0", .files = {a}}});
    auto f1 = cf_cdn.file(31, "pack-1.zip", "x");
    f1.release_type = 2;
    // CurseForge keeps game versions and loaders in one list. The expected answer splits them:
    // "1.20.1" is a game version, and the other entries go to the loaders in lower case, the empty
    // one included.
    f1.game_versions = {"1.20.1", "Forge", "Client", "NeoForge", ""};
    auto f2 = cf_cdn.file(32, "pack-2.zip", "y");
    // Without a display name the file name "pack-2.zip" serves as both the name and the version
    // number.
    f2.display_name.reset();
    f2.release_type = 3;
    curseforge.files("55", {f1, f2});

    auto s = session();
    s.send(invocation(1, "get_modpack_versions", {{"source", "modrinth"}, {"modpackId", "mpack"}}));
    s.send(invocation(2, "get_modpack_versions", {{"source", "curseforge"}, {"modpackId", "55"}}));
    // The source is matched by its exact spelling, so the capital letter makes it unknown.
    s.send(invocation(3, "get_modpack_versions", {{"source", "Modrinth"}, {"modpackId", "mpack"}}));
    // An installation that is not linked: unlinking it succeeds and keeps its files.
    s.send(R"({"id":4,"cmd":"add_installation","args":{"installation":)" +
           json::to_text(installation::model::Installation::make("Plain", "1.20.1")) + "}}");
    // The file written next lies in the new installation's folder, so that installation has to
    // exist first.
    ASSERT_TRUE(s.wait_for_answer(4));
    testing::write_file(installs / "Plain" / ".wrenfold-modpack.json", R"({"version_id":"x"})");
    s.send(invocation(5, "unlink_modpack", {{"id", "Plain"}}));
    // Ids are compared with their case: "plain" is not "Plain", and the answer is that there is no
    // such installation.
    s.send(invocation(6, "unlink_modpack", {{"id", "plain"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_json(run, 1), nlohmann::json::parse(R"([
        {"id":"v2","name":"Version 2.0","version_number":"2.0","version_type":"beta","game_versions":["1.20.1"],
         "loaders":["fabric"],"date":"2024-01-01T00:00:00Z"},
        {"id":"1.0","name":"Version 1.0","version_number":"1.0","version_type":"release","game_versions":["1.20.1"],
         "loaders":["fabric"],"date":"2024-01-01T00:00:00Z"}])"));
    EXPECT_EQ(ok_json(run, 2), nlohmann::json::parse(R"([
        {"id":"31","name":"Display pack-1.zip","version_number":"Display pack-1.zip","version_type":"beta",
         "game_versions":["1.20.1"],"loaders":["forge","client","neoforge",""],"date":""},
        {"id":"32","name":"pack-2.zip","version_number":"pack-2.zip","version_type":"alpha",
         "game_versions":["1.20.1"],"loaders":["fabric"],"date":""}])"));
    EXPECT_EQ(testing::error_of(run.answer(3)), "Unknown source: Modrinth");
    EXPECT_EQ(ok_json(run, 5), nullptr);
    EXPECT_EQ(testing::error_of(run.answer(6)), "Installation not found");
    EXPECT_EQ(testing::read_file(installs / "Plain" / ".wrenfold-modpack.json"), R"({"version_id":"x"})");
}

TEST_F(HeadlessModpacks, FilesThePackLeavesOutAreNamedInTheDoneEvent) {
    const std::string jei(3000, 'j');
    auto withheld = cf_cdn.file(12, "optifine.jar", "never asked for");
    // With no download address the launcher cannot fetch this file. The install is expected to go
    // on without it and to name it at the end, not to fail.
    withheld.download_url.reset();
    curseforge.files("4242", {cf_pack(5001, {cf_cdn.file(11, "jei.jar", jei), withheld})});
    answer_cf_files();

    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "CF"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    const fs::path mods = installs / installed["id"].get<std::string>() / "mods";
    EXPECT_EQ(testing::read_file(mods / "jei.jar"), jei);
    EXPECT_FALSE(fs::exists(mods / "optifine.jar"));
    const auto done = progress_of(run, "4242").back();
    EXPECT_EQ(done["phase"], "done");
    // The page ends in 112, the project cf_pack gave to file 12 (100 + 12), so the player is led
    // to the project and not to the file's id.
    EXPECT_EQ(done["skipped"], nlohmann::json::parse(R"([{"path":"mods/optifine.jar","reason":"no_download",
        "page":"http://127.0.0.1:9/minecraft/mc-mods/112"}])"));
}

TEST_F(HeadlessModpacks, AnInstallCutShortByAKillIsRolledBackAtTheNextStart) {
    const std::string keep(2000, 'k'), fast(1000, 'f'), slow(400000, 's');
    // A finished pack is installed first, so the rollback after the kill has something it must
    // leave alone.
    packs.serve_versions("keeppack", {{"kv1", "1.0", packs.mrpack("keep.mrpack", {{"mods/keep.jar", keep, "K", "k1"}})}});
    packs.serve_versions("cutpack", {{"cv1", "1.0", packs.mrpack("cut.mrpack", {{"mods/fast.jar", fast, "F", "f1"},
                                                                                {"mods/slow.jar", slow, "S", "s1", {Reply::text(slow).stall_after(1000)}}})}});
    // Set inside the first session and used after it has been killed, which is why it is declared
    // outside the block.
    std::string cut_id;
    {
        auto s = session();
        s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "keeppack"}, {"modpackName", "Keep"}}));
        ASSERT_TRUE(s.wait_for_answer(1));
        s.send(invocation(2, "install_modpack", {{"source", "modrinth"}, {"modpackId", "cutpack"}, {"modpackName", "Cut"}}));
        ASSERT_TRUE(s.wait_for([&](const json::Value& l) {
            const auto j = as_json(l);
            // Events of this phase may come before the installation has an id. The wait goes on
            // until one carries it as a string, since the checks below need the folder's name.
            if (!is_progress(l, "cutpack", "installing_mods") || !j["payload"]["installation_id"].is_string()) return false;
            cut_id = j["payload"]["installation_id"];
            return true;
        }));
        // Killed once the slow jar's first bytes came, its store blob begun (they gather in memory).
        ASSERT_TRUE(waits_until([&] {
            // Together these say that the install is half-way: the first jar is in place, the
            // server is holding the second back and a temporary file for it lies in the store. The
            // limit of 0 bytes accepts that file while it is still empty.
            return fs::exists(installs / cut_id / "mods" / "fast.jar") && cdn.server().stalls() > 0 &&
                   partial_write_in(installs / ".store" / "mods", store_temporary, 0);
        }));
        const HeadlessRun killed = s.kill();
        // No answer before the kill means that the install had not ended. With an answer the rest
        // of the test would look at a finished installation.
        EXPECT_EQ(killed.answer(2), nullptr);
    }
    // What the kill left: a registered installation with part of its mods.
    const std::string saved = testing::read_file(launcher / "installations.json");
    // Asserted on the saved text, because the next start can only roll back an installation that
    // was really registered; without it the empty result below would prove nothing.
    ASSERT_NE(saved.find("\"" + cut_id + "\""), std::string::npos) << saved;
    ASSERT_TRUE(fs::exists(installs / cut_id / "mods" / "fast.jar"));

    // The rollback happens while this launcher starts, so the first list it gives already lacks
    // the cut installation.
    auto s = session();
    s.send(invocation(1, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const nlohmann::json all = ok_json(run, 1);
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["name"], "Keep");
    EXPECT_FALSE(fs::exists(installs / cut_id));
    EXPECT_EQ(testing::read_file(installs / all[0]["id"].get<std::string>() / "mods" / "keep.jar"), keep);
    // No entry of an install under way may be left in the staging folder. A missing folder is fine
    // too, as names_in then gives nothing to walk over.
    for (const auto& name : names_in(launcher / "staging")) EXPECT_FALSE(name.starts_with("install-")) << name;

    // The kill also left the half-written blob and the archive folder; once stale they go.
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(2);
    // The cleaner takes the current time as an argument, so a time two hours ahead makes the fresh
    // leftovers count as stale without any waiting.
    EXPECT_GE(installation::resource_store::remove_stale_temporaries(installs / ".store", later), 1u);
    // Exactly one folder, the killed install's: the finished install removed its own, and the
    // restart did not take this one away yet.
    EXPECT_EQ(names_in(sys_tmp).size(), 1u);
    remove_stale_temp_dirs(sys_tmp, later);
    EXPECT_EQ(names_in(sys_tmp), std::vector<std::string>{});
}

TEST_F(HeadlessModpacks, AFailedInstallKeepsTheFolderOfItsNameThatWasThereBefore) {
    const std::string good(3000, 'g');
    // The second body is made different by one letter so that the two jars have different digests;
    // with equal ones a store could serve the missing file from the first.
    packs.serve_versions("mypack", {{"mv1", "1.0", packs.mrpack("my.mrpack", {{"mods/good.jar", good, "G", "g1"},
                                                                              {"mods/gone.jar", good + "x", "X", "x1", {Reply::status(404)}}})}});
    // Another launcher's instance, or a leftover: not an installation of this one.
    testing::write_file(installs / "MyPack" / "saves" / "w" / "level.dat", "the player's world");
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "mypack"}, {"modpackName", "MyPack"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // The failure has to come from the missing jar, after the install had made its folder. A
    // failure earlier on would leave nothing to undo and the checks below would pass for the wrong
    // reason.
    EXPECT_EQ(testing::error_of(run.answer(1)).rfind("Failed to download modpack file mods/gone.jar: ", 0), 0u)
        << testing::error_of(run.answer(1));
    EXPECT_EQ(ok_json(run, 2), nlohmann::json::array());
    EXPECT_EQ(testing::read_file(installs / "MyPack" / "saves" / "w" / "level.dat"), "the player's world");
    // The install made a folder of its own: nothing of the pack is left in the player's.
    EXPECT_EQ(names_in(installs / "MyPack"), std::vector<std::string>{"saves"});
    // An install whose name is taken puts a number after it, as the kill tests show with this same
    // name. That folder must be gone after the failure.
    EXPECT_FALSE(fs::exists(installs / "MyPack (1)"));
    for (const auto& name : names_in(launcher / "staging")) EXPECT_FALSE(name.starts_with("install-")) << name;
}

// A pack install's new game folder is the install's own: links another
// program puts there while the install looks its files up lead nothing
// outside, neither a fetched jar nor an override.
TEST_F(HeadlessModpacks, LinksPutInANewInstallationMidInstallLeadNothingOutside) {
    const std::string jar(4000, 'j');
    auto jar_file = cf_cdn.file(311, "linked.jar", jar);
    const auto pack_zip = zip_bytes(
        tmp.path(), "held.zip",
        {{"manifest.json",
          nlohmann::json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                         {"name", "Held"},
                         {"files", {{{"projectID", 31}, {"fileID", 311}, {"required", true}}}},
                         {"overrides", "overrides"}}
              .dump()},
         {"overrides/config/held.cfg", "held=1"}});
    curseforge.files("4343", {cf_cdn.file(5101, "held.zip", pack_zip)});
    // The lookup of the pack's files waits until the links are in.
    std::mutex mutex;
    std::condition_variable changed;
    // Each flag goes one way: `asked` tells the test that the lookup has arrived, `planted` tells
    // the waiting handler that it may answer. Both share one condition variable, so the waits test
    // their own flag and the notices go to all waiters.
    bool asked = false, planted = false;
    const std::string batch = fmt::format(R"({{"data":[{}]}})", testing::curseforge::file_json(jar_file));
    curseforge.server().handle("/v1/mods/files", [&](const testing::http::CapturedRequest&) {
        std::unique_lock lock(mutex);
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return planted; });
        return Reply::json(batch);
    });
    const fs::path outside = tmp / "outside";
    fs::create_directories(outside / "mods");
    fs::create_directories(outside / "config");
    // Let go however the test ends: the fake's threads are held until then.
    const auto let_go = [&] {
        {
            // The flag changes under the mutex, so a handler that has just tested it and is about
            // to sleep cannot miss the notice. The lock is dropped before notifying, so that the
            // woken thread can take it at once.
            std::lock_guard lock(mutex);
            planted = true;
        }
        changed.notify_all();
    };
    // A failed ASSERT returns from the test at once, and this destructor then releases the
    // handler. It is declared after the mutex and the condition variable, so it runs before they
    // are destroyed. On the normal path let_go was called already, and the second call only sets
    // the flag again.
    struct LetGo {
        std::function<void()> go;
        ~LetGo() { go(); }
    } on_exit{let_go};
    auto s = session();
    s.send(invocation(1, "install_modpack",
                      {{"source", "curseforge"}, {"modpackId", "4343"}, {"modpackName", "Held"}}));
    {
        std::unique_lock lock(mutex);
        // From here the launcher is inside its file lookup: it cannot place anything until the
        // handler answers, which gives the test a fixed moment to change the folders.
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return asked; }));
    }
    // The installation is listed, its folder laid out, its contents not yet placed.
    std::vector<std::string> folders;
    // Dot folders such as .store are the launcher's own; the one name left is the new
    // installation, whose id no answer has given yet.
    for (const std::string& name : names_in(installs))
        if (!name.starts_with(".")) folders.push_back(name);
    ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(names_in(installs));
    const fs::path game = installs / folders.front();
    // fs::remove takes a folder away only when it is empty and throws otherwise, so this also
    // shows that nothing was placed yet. The two folders cover both ways a file comes in: the jar
    // goes to mods, the override to config.
    for (const char* folder : {"mods", "config"}) {
        // What the new installation laid out is replaced by a link to a folder outside.
        fs::remove(game / folder);
        fs::create_directory_symlink(outside / folder, game / folder);
    }
    let_go();
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // The install must fail and not go round the links in silence; the outside folders are then
    // checked separately, since an error alone does not show that nothing was written first.
    EXPECT_FALSE(testing::error_of(run.answer(1)).empty()) << "a link in the way is refused";
    EXPECT_EQ(names_in(outside / "mods"), std::vector<std::string>{});
    EXPECT_EQ(names_in(outside / "config"), std::vector<std::string>{});
}

// With the store on, a kept file is a name of the blob its installation
// linked: changed in place, the blob changed with it. Installed again, every
// jar has the SHA-1 its index gives, also when a kill ended the try that
// found the kept files damaged before it fetched them again.
TEST_F(HeadlessModpacks, KeptJarsChangedInPlaceAreFetchedAgainAndPlacedWhole) {
    struct Case {
        const char* name;
        bool killed;  // a try that dropped the damaged kept files is killed before its downloads end
    };
    const std::vector<Case> cases = {{"in one run", false}, {"after a kill", true}};
    // One at a time: the three jars are in place and kept before the fourth fails.
    testing::write_file(launcher / "common.json", R"({"link_resources":true,"parallel_downloads":1})");
    // Both cases share one home, so the number of the case goes into the bytes, ids and project
    // name. With equal bytes the second case would find blobs and kept files of the first.
    for (std::size_t n = 0; n < cases.size(); ++n) {
        const Case& c = cases[n];
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(n);
        std::vector<testing::modpacks::PackFile> files;
        for (const char* name : {"a", "b", "c"}) {
            const std::string bytes = std::string(4000, name[0]) + tag;
            // The try that is killed holds at the first jar.
            std::vector<Reply> replies = {Reply::text(bytes)};
            // Only the first jar of the killed case gets this script: whole for the try that fails
            // at the fourth file, stalled after 100 bytes for the try that is killed, and whole
            // again for the last.
            if (c.killed && files.empty())
                replies = {Reply::text(bytes), Reply::text(bytes).stall_after(100), Reply::text(bytes)};
            files.push_back(
                {fmt::format("mods/{}.jar", name), bytes, "P" + tag + name, "V" + tag + name, replies});
        }
        const std::string last = std::string(3000, 'd') + tag;
        // The 404 ends the first try after the three other jars have arrived, which is what leaves
        // them kept. When the file is asked for again, it is served whole.
        files.push_back(
            {"mods/d.jar", last, "P" + tag + "d", "V" + tag + "d", {Reply::status(404), Reply::text(last)}});
        const std::string project = "kept" + tag;
        packs.serve_versions(project, {{"k1", "1.0", packs.mrpack(project + ".mrpack", files)}});
        const auto install = [&project](int id) {
            return invocation(id, "install_modpack",
                              {{"source", "modrinth"}, {"modpackId", project}, {"modpackName", "Kept"}});
        };
        {
            auto s = session();
            s.send(install(1));
            ASSERT_TRUE(s.wait_for_answer(1));
            // The first try is meant to fail; a success would have installed the jars and left no
            // reason to use kept ones.
            EXPECT_FALSE(testing::error_of(s.finish().answer(1)).empty());
        }
        // Each kept jar changed in place: the same file, the same size, other bytes.
        for (std::size_t i = 0; i < 3; ++i) {
            // A kept download is named by the SHA-1 of its bytes in hex, so its path can be worked
            // out from what was served.
            const fs::path kept = launcher / "cache" / "kept-downloads" /
                                  digest::hash_hex(digest::Algorithm::Sha1, files[i].bytes);
            ASSERT_TRUE(fs::exists(kept)) << files[i].path;
            // The damage has to reach the store too, and that takes a second name for the same
            // file. With a single name the write below would change the kept copy alone.
            ASSERT_GE(fs::hard_link_count(kept), 2u) << "a name of the store's blob";
            // Opened for reading and writing, the file is not truncated and stays the same inode.
            // The seven letters of "changed" overwrite the start of its 4001 bytes, so the size is
            // still right and only a digest can show the damage.
            std::fstream out(kept, std::ios::in | std::ios::out | std::ios::binary);
            out << "changed";
        }
        // The server counts stalls over the whole test, so the count from before the try is needed
        // to recognise a new one.
        const std::size_t stalls = cdn.server().stalls();
        if (c.killed) {
            auto s = session();
            s.send(install(2));
            // The stall is the second reply of the first jar. Reaching it proves that the launcher
            // gave up the damaged kept file and is fetching it again, which is the moment the kill
            // should cut.
            ASSERT_TRUE(waits_until([&] { return cdn.server().stalls() > stalls; }));
            s.kill();
        }
        auto s = session();
        s.send(install(3));
        const HeadlessRun run = s.finish();
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        const nlohmann::json installed = ok_json(run, 3);
        ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(3));
        const fs::path mods = installs / installed["id"].get<std::string>() / "mods";
        for (const auto& f : files) {
            const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, f.bytes);
            const fs::path placed = mods / fs::path(f.path).filename();
            // Hashes the file on disk against the served bytes, so a kept file taken over by name
            // or size alone would be caught.
            EXPECT_EQ(digest::hash_file_hex(digest::Algorithm::Sha1, placed), sha1) << f.path;
            // Placed through the store: the blob holds the right bytes too.
            const fs::path blob = installs / ".store" / "mods" / sha1.substr(0, 2) / sha1;
            // equivalent() is true only for two names of the same file, so the digest checked just
            // above holds for the blob as well.
            EXPECT_TRUE(fs::equivalent(placed, blob)) << f.path;
        }
    }
}

// Where a kill cuts an install short: while the archive arrives (`stalled`
// -1), while pack file `stalled` arrives after the ones before it, or after
// the answer (`stalled` past the last file).
struct KillPoint {
    std::string name;
    int stalled;
    // GoogleTest finds this function and prints the name with a failed case instead of the bytes
    // of the struct.
    friend void PrintTo(const KillPoint& p, std::ostream* os) { *os << p.name; }
};

class HeadlessModpackKills : public HeadlessModpacks, public ::testing::WithParamInterface<KillPoint> {};

// The generator turns the name into the test's suffix. GoogleTest takes only letters, digits and
// underscores there, so a new point needs a name without spaces.
INSTANTIATE_TEST_SUITE_P(Points, HeadlessModpackKills,
                         ::testing::Values(KillPoint{"WhileTheArchiveArrives", -1}, KillPoint{"AtTheFirstFile", 0},
                                           KillPoint{"AfterTwoOfFourFiles", 2}, KillPoint{"AtTheLastFile", 3},
                                           KillPoint{"AfterTheAnswer", 4}),
                         [](const auto& info) { return info.param.name; });

TEST_P(HeadlessModpackKills, TheNextStartFindsTheInstallGoneOrWholeAndThePlayersFolderKept) {
    // The bodies have 3000 bytes and more, so a stall after 1000 cuts in the middle of a file.
    constexpr std::size_t kStall = 1000;
    constexpr int kFiles = 4;
    const int stalled = GetParam().stalled;
    // One file at a time: the files before the stalled one are in place.
    testing::write_file(launcher / "common.json", R"({"link_resources":true,"parallel_downloads":1})");
    std::vector<testing::modpacks::PackFile> files;
    for (int i = 0; i < kFiles; ++i) {
        const std::string bytes(3000 + i, static_cast<char>('a' + i));
        std::vector<Reply> replies;
        // Only the chosen file stalls; the others have no script and are served whole. For -1 and
        // 4 no index matches, so the files themselves arrive without a hold.
        if (i == stalled) replies.push_back(Reply::text(bytes).stall_after(kStall));
        files.push_back({fmt::format("mods/m{}.jar", i), bytes, fmt::format("P{}", i), fmt::format("v{}", i), replies});
    }
    const std::string archive = packs.mrpack("kill.mrpack", files, {{"overrides/config/pack.toml", "v=1"}});
    // The archive is small: it stalls half-way.
    const std::size_t cut_at = stalled < 0 ? archive.size() / 2 : kStall;
    if (stalled < 0) {
        auto slow = cdn.file("kill.mrpack", archive, {Reply::text(archive).stall_after(cut_at)});
        // The same version id as in the other branch, because the checks at the end do not ask
        // which way the pack was served.
        modrinth.versions("killpack", {{.id = "kv1", .project_id = "killpack", .version_number = "1.0", .files = {slow}}});
    } else {
        packs.serve_versions("killpack", {{"kv1", "1.0", archive}});
    }
    // A folder of the pack's name is the player's: the install makes its own beside it.
    const fs::path theirs = installs / "MyPack";
    testing::write_file(theirs / "saves" / "w" / "level.dat", "the player's world");
    // The name the install is expected to choose, since the folder written just above already has
    // the pack's name.
    const fs::path game = installs / "MyPack (1)";
    const fs::path mods = game / "mods";
    // Counts the pack's jars that are in place, which tells how far the install came. With one
    // download at a time the count equals the index of the stalled file.
    const auto placed = [&] {
        int n = 0;
        for (int i = 0; i < kFiles; ++i) n += fs::exists(mods / fmt::format("m{}.jar", i)) ? 1 : 0;
        return n;
    };
    {
        auto s = session();
        s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "killpack"}, {"modpackName", "MyPack"}}));
        if (stalled >= kFiles) {
            ASSERT_TRUE(s.wait_for_answer(1));
        } else {
            // The state the kill cuts: the stalled file's first bytes on disk.
            const fs::path partial_dir = stalled < 0 ? sys_tmp : installs / ".store" / "mods";
            // An archive is downloaded to a part file below the temporary folder, a mod to a
            // temporary blob in the store, so the place and the name test change together.
            const auto named = stalled < 0 ? part_file : store_temporary;
            // A part file or a blob gathers a small body in memory: only the file itself is seen before the stall.
            const std::uintmax_t on_disk = 0;
            // For `stalled` 2 this waits until m0 and m1 are in place and m2 hangs. For -1 the
            // maximum makes the expected count 0. The exact count matters: the name of each case
            // promises how far the install had come.
            ASSERT_TRUE(waits_until([&] {
                return cdn.server().stalls() > 0 && partial_write_in(partial_dir, named, on_disk) &&
                       placed() == std::max(stalled, 0);
            })) << "placed " << placed();
        }
        const HeadlessRun killed = s.kill();
        // An answer would mean that the install ended before the kill. Only the point after the
        // answer may have one.
        if (stalled < kFiles) { EXPECT_EQ(killed.answer(1), nullptr); }
    }

    auto s = session();
    s.send(invocation(1, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    // A kill may fall into the middle of a write, so the launcher's documents must still parse,
    // whichever of the two outcomes this case has.
    EXPECT_EQ(unparsed_documents(launcher), std::vector<std::string>{});
    const nlohmann::json all = ok_json(run, 1);
    // Nothing in between is accepted: after the answer the installation is listed with each file
    // whole and its lock, and before it neither the record nor the folder remains.
    if (stalled >= kFiles) {
        ASSERT_EQ(all.size(), 1u) << all.dump();
        EXPECT_EQ(all[0]["id"], "MyPack (1)");
        for (const auto& f : files) EXPECT_EQ(testing::read_file(game / f.path), f.bytes) << f.path;
        EXPECT_EQ(nlohmann::json::parse(testing::read_file(game / ".wrenfold-modpack.json"))["version_id"], "kv1");
    } else {
        EXPECT_EQ(all, nlohmann::json::array());
        EXPECT_FALSE(fs::exists(game));
    }
    EXPECT_EQ(testing::read_file(theirs / "saves" / "w" / "level.dat"), "the player's world");
    // Whatever the kill point, the folder that had the name before holds exactly what the player
    // put there.
    EXPECT_EQ(names_in(theirs), std::vector<std::string>{"saves"});
    for (const auto& name : names_in(launcher / "staging")) EXPECT_FALSE(name.starts_with("install-")) << name;
}

// ---- updates ------------------------------------------------------------------------

class HeadlessModpackUpdates : public HeadlessModpacks {
  protected:
    // Replaces the whole document, so call it before the session starts. Tests that leave it out
    // run without the snapshot switch in their settings and still expect a snapshot to be made.
    void settings(bool snapshots) {
        testing::write_file(launcher / "common.json",
                            fmt::format(R"({{"link_resources":true,"parallel_downloads":4,"create_snapshots":{}}})",
                                        snapshots ? "true" : "false"));
    }

    // Installs version "uv1" of "upack" as "Upd" and gives its id.
    std::string install(HeadlessSession& s, int call) {
        // The version is named because tests also serve a newer one, listed first, that would
        // otherwise be a candidate. The wait makes the installation complete before the caller
        // changes its files.
        s.send(invocation(call, "install_modpack", {{"source", "modrinth"},
                                                   {"modpackId", "upack"},
                                                   {"modpackName", "Upd"},
                                                   {"versionId", "uv1"}}));
        // EXPECT and not ASSERT, because ASSERT returns without a value and does not compile in a
        // function that gives a string.
        EXPECT_TRUE(s.wait_for_answer(call, std::chrono::seconds(120)));
        return "Upd";
    }

    // Every file below the game directory's `parts`, with its content.
    std::map<std::string, std::string> contents_of(const std::string& id, const std::vector<std::string>& parts) {
        // A part may be a file or a folder, and one that is missing adds nothing. The keys are
        // paths relative to the game folder with forward slashes, so comparing two maps finds
        // files that were added, lost or changed. Empty folders do not show.
        std::map<std::string, std::string> out;
        const fs::path game = installs / id;
        for (const auto& part : parts) {
            if (fs::is_regular_file(game / part)) {
                out[part] = testing::read_file(game / part);
                continue;
            }
            std::error_code ec;
            for (const auto& e : fs::recursive_directory_iterator(game / part, ec))
                if (e.is_regular_file()) out[fs::relative(e.path(), game).generic_string()] = testing::read_file(e.path());
        }
        return out;
    }

    // Leaves out the two phases that report progress and may come any number of times; the rest
    // can then be compared as an exact list. Given an installation id, it does not see the first
    // install, which reports under the pack's id.
    std::vector<std::string> phases(const HeadlessRun& run, const std::string& id) {
        std::vector<std::string> out;
        for (const auto& e : progress_of(run, id)) {
            const std::string phase = e["phase"];
            if (phase != "downloading_pack" && phase != "installing_mods") out.push_back(phase);
        }
        return out;
    }

    // The folder's name comes from the launcher's own dir_key, so these paths follow whatever form
    // it gives to an id.
    fs::path staging(const std::string& id) const { return launcher / "staging" / installation::snapshot::dir_key(id); }
    fs::path snapshots(const std::string& id) const {
        return launcher / "snapshots" / installation::snapshot::dir_key(id);
    }

    // Bodies of different length and letter, so one jar cannot be taken for another by size or by
    // content. a1 and a2 serve as two versions of the same project.
    const std::string a1 = std::string(3000, 'a'), a2 = std::string(3100, 'A'), b1 = std::string(2000, 'b'),
                      c1 = std::string(1500, 'c');
};

TEST_F(HeadlessModpackUpdates, CurseForgeFileNamesWithFoldersAreRefusedAndTheWorldSurvives) {
    const std::string jei(3000, 'j');
    auto v1 = cf_pack(5001, {cf_cdn.file(11, "jei.jar", jei)});
    // Joined to the mods folder, this name leads to saves/MyWorld/level.dat, the very file the
    // test writes as the player's. The next pack's "a/../../ESCAPE" begins harmlessly: one ".."
    // undoes "a", the other undoes "mods", and it ends in the game folder.
    auto v2 = cf_pack(5002, {cf_cdn.file(12, "../saves/MyWorld/level.dat", "not a world")});
    auto v3 = cf_pack(5003, {cf_cdn.file(13, "a/../../ESCAPE", "escaped")});
    curseforge.files("4242", {v3, v2, v1});
    curseforge.files("666", {cf_pack(6001, {cf_cdn.file(14, "a/../../ESCAPE", "escaped")})});
    answer_cf_files();

    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "CF"}, {"versionId", "5001"}}));
    ASSERT_TRUE(s.wait_for_answer(1));
    const std::string id = ok_json(s.finish(), 1)["id"];
    const fs::path game = installs / id;
    testing::write_file(game / "saves" / "MyWorld" / "level.dat", "the player's world");
    // Taken after the world was written, so the later comparison covers the player's file as well
    // as the jar and the lock.
    const auto before = contents_of(id, {"mods", "saves", ".wrenfold-modpack.json"});

    auto again = session();
    again.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "5002"}, {"backupSaves", false}}));
    // Both updates are for the same installation; waiting keeps the first answer from depending on
    // what the second one does.
    ASSERT_TRUE(again.wait_for_answer(2));
    again.send(invocation(3, "apply_modpack_update", {{"id", id}, {"versionId", "5003"}, {"backupSaves", false}}));
    ASSERT_TRUE(again.wait_for_answer(3));
    again.send(invocation(4, "plan_modpack_update", {{"id", id}, {"versionId", "5003"}}));
    again.send(invocation(5, "install_modpack", {{"source", "curseforge"}, {"modpackId", "666"}, {"modpackName", "Evil"}}));
    ASSERT_TRUE(again.wait_for_answer(5));
    again.send(invocation(6, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = again.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // The answer is a key, a bar and the offending name as the service gave it. Update, plan and
    // new install are expected to refuse in the same way.
    EXPECT_EQ(testing::error_of(run.answer(2)), "modpack.badFileName|../saves/MyWorld/level.dat");
    EXPECT_EQ(testing::error_of(run.answer(3)), "modpack.badFileName|a/../../ESCAPE");
    EXPECT_EQ(testing::error_of(run.answer(4)), "modpack.badFileName|a/../../ESCAPE");
    EXPECT_EQ(testing::error_of(run.answer(5)), "modpack.badFileName|a/../../ESCAPE");
    EXPECT_EQ(testing::read_file(game / "saves" / "MyWorld" / "level.dat"), "the player's world");
    EXPECT_EQ(contents_of(id, {"mods", "saves", ".wrenfold-modpack.json"}), before);
    for (const fs::path& outside : {game / "ESCAPE", installs / "ESCAPE", game / "mods" / "ESCAPE"})
        EXPECT_FALSE(fs::exists(outside)) << outside;
    const nlohmann::json all = ok_json(run, 6);
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["linked_modpack"]["version_id"], "5001");
    // None of the three files was ever fetched, so the names were refused before any download and
    // not only when the files were to be put in place.
    EXPECT_EQ(cf_cdn.served(cf_files.at(12)) + cf_cdn.served(cf_files.at(13)) + cf_cdn.served(cf_files.at(14)), 0u);
}

TEST_F(HeadlessModpackUpdates, PlansCompareTheStagedTargetWithTheInstallation) {
    // Compared with the next archive, project A changes its version, B is missing and C is new,
    // which gives one entry for each list of the plan. The resource pack in the second archive
    // must count in none of them.
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}, {"mods/b.jar", b1, "B", "b1"}},
                                  {{"overrides/config/pack.toml", "v=1"}});
    // Modrinth knows the number of C's version, not of A's.
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}, {"mods/c.jar", c1, "C", "c1", {}, "3.1"},
                                                 {"resourcepacks/r.zip", "r", "R", "r1"}});
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});

    auto s = session();
    const std::string id = install(s, 1);
    // The 1234 bytes come back as saves_size_bytes in the plan.
    testing::write_file(installs / id / "saves" / "w" / "level.dat", std::string(1234, 'l'));
    // No target is named here. The plan is expected to aim at the installed version uv1, although
    // uv2 stands first in the list, and to find no difference.
    s.send(invocation(2, "plan_modpack_update", {{"id", id}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    // Looked at now, because the next plan for this installation stages another target in the same
    // folder.
    const bool staged_after_same = fs::exists(staging(id) / "staged.json");
    s.send(invocation(3, "plan_modpack_update", {{"id", id}, {"versionId", "uv2"}}));
    ASSERT_TRUE(s.wait_for_answer(3));
    const auto staged = nlohmann::json::parse(testing::read_file(staging(id) / "staged.json"));
    // Without the lock the installed files come from the mods cache.
    fs::remove(installs / id / ".wrenfold-modpack.json");
    s.send(invocation(4, "plan_modpack_update", {{"id", id}, {"versionId", "uv2"}}));
    s.send(R"({"id":5,"cmd":"add_installation","args":{"installation":)" +
           json::to_text(installation::model::Installation::make("Plain", "1.20.1")) + "}}");
    ASSERT_TRUE(s.wait_for_answer(5));
    // The plan of 4 asks for version numbers too; it may end after 5.
    ASSERT_TRUE(s.wait_for_answer(4));
    // Counted only after the earlier plans have ended, as a request of theirs still under way
    // would be blamed on the next one.
    const auto requests_before = modrinth.server().requests().size();
    // An installation without a pack has to be turned away before the service is asked and before
    // a staging folder is made.
    s.send(invocation(6, "plan_modpack_update", {{"id", "Plain"}, {"versionId", "uv2"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json same = ok_json(run, 2);
    ASSERT_TRUE(same.is_object()) << same.dump();
    EXPECT_TRUE(staged_after_same);
    EXPECT_EQ(same["target_version_id"], "uv1");
    EXPECT_EQ(same["added"], nlohmann::json::array());
    EXPECT_EQ(same["updated"], nlohmann::json::array());
    EXPECT_EQ(same["removed"], nlohmann::json::array());

    const nlohmann::json plan = ok_json(run, 3);
    // The jar of project A was renamed from a.jar to a-2.jar, yet it is one update and not a
    // removal and an addition: entries are matched by project. The label "3.1" is filled in only
    // where the service knew a version number. C and A are the target's two mods.
    EXPECT_EQ(plan, nlohmann::json::parse(R"({
        "installation_id":"Upd","modpack_name":"Upd","source":"modrinth",
        "current_version_id":"uv1","current_version_number":"1.0",
        "target_version_id":"uv2","target_version_number":"2.0",
        "current_mc_version":"1.20.1","target_mc_version":"1.20.1",
        "current_loader":"fabric","target_loader":"fabric",
        "current_mod_count":2,"target_mod_count":2,
        "added":[{"name":"c","filename":"c.jar","from_version":null,"to_version":"c1","from_label":null,"to_label":"3.1"}],
        "updated":[{"name":"a","filename":"a-2.jar","from_version":"a1","to_version":"a2","from_label":null,"to_label":null}],
        "removed":[{"name":"b","filename":"b.jar","from_version":"b1","to_version":null,"from_label":null,"to_label":null}],
        "saves_size_bytes":1234,"inferred_current_state":false})"))
        << plan.dump();
    EXPECT_EQ(staged["meta"]["version_id"], "uv2");
    EXPECT_EQ(staged["archive"], "modpack.archive");

    // Without the lock the count of 2 comes from the mods cache, and the flag tells the page that
    // the current state was worked out and not read.
    const nlohmann::json inferred = ok_json(run, 4);
    EXPECT_EQ(inferred["inferred_current_state"], true) << inferred.dump();
    EXPECT_EQ(inferred["current_mod_count"], 2);

    EXPECT_EQ(testing::error_of(run.answer(6)), "Installation is not linked to a modpack");
    EXPECT_EQ(modrinth.server().requests().size(), requests_before);
    EXPECT_FALSE(fs::exists(staging("Plain")));
    // One "done" for each of the plans 2, 3 and 4. The refused plan was for another installation.
    EXPECT_EQ(phases(run, id), (std::vector<std::string>{"done", "done", "done"}));
}

TEST_F(HeadlessModpackUpdates, ACancelledPlanLeavesNoStagingFolder) {
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}});
    const std::string big(4 << 20, 'z');
    // For the install only uv1 is listed. The list is replaced afterwards, and archives[0] keeps
    // uv1 pointing at the archive served before.
    const auto archives = packs.serve_versions("upack", {{"uv1", "1.0", v1}});
    auto slow = cdn.file("slow.mrpack", big, {Reply::text(big).stall_after(1000)});
    auto s = session();
    const std::string id = install(s, 1);
    modrinth.versions("upack", {{.id = "uv2", .project_id = "upack", .version_number = "2.0", .files = {slow}},
                                {.id = "uv1", .project_id = "upack", .version_number = "1.0", .files = {archives[0]}}});
    s.send(invocation(2, "plan_modpack_update", {{"id", id}, {"versionId", "uv2"}}));
    ASSERT_TRUE(waits_until([&] { return cdn.served(slow) > 0; }));
    // A plan is cancelled by the installation's id, not by the pack's as an install is.
    s.send(invocation(3, "cancel_download", {{"id", id}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(testing::error_of(run.answer(2)), "cancelled");
    EXPECT_FALSE(fs::exists(staging(id)));
    EXPECT_EQ(progress_of(run, id).back()["phase"], "done");
}

// With the resource store linking mods and without it.
class HeadlessModpackRollback : public HeadlessModpackUpdates, public ::testing::WithParamInterface<bool> {};

// Bool() runs the test with false and true, which becomes link_resources. A rollback of linked
// jars and one of copied jars must give the same folder.
INSTANTIATE_TEST_SUITE_P(Linking, HeadlessModpackRollback, ::testing::Bool());

TEST_P(HeadlessModpackRollback, AFailedApplyIsRolledBackFromTheSnapshot) {
    testing::write_file(launcher / "common.json",
                        fmt::format(R"({{"link_resources":{},"parallel_downloads":4,"create_snapshots":true}})",
                                    GetParam() ? "true" : "false"));
    // The new version fails on one file while its other jar and its changed override can still
    // arrive, so the rollback may have to undo a mixture and not just a missing jar.
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}, {"mods/b.jar", b1, "B", "b1"}},
                                  {{"overrides/config/pack.toml", "v=1"}});
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2", {Reply::status(500)}},
                                                 {"mods/c.jar", c1, "C", "c1"}},
                                  {{"overrides/config/pack.toml", "v=2"}});
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});

    auto s = session();
    const std::string id = install(s, 1);
    testing::write_file(installs / id / "mods" / "mine.jar", "user's own");
    const std::vector<std::string> parts{"mods", "config", ".wrenfold-modpack.json"};
    // Taken before the update with the user's own jar in place, so the rollback must keep that
    // file as well as bring the pack's back.
    const auto before = contents_of(id, parts);
    const auto record = [&] {
        auto r = nlohmann::json::parse(testing::read_file(launcher / "installations.json"));
        // The restore counts the jars it put back; the install left the count at 0.
        r["installations"][0].erase("mods_count");
        return r;
    };
    const auto record_before = record();
    s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const std::string error = testing::error_of(run.answer(2));
    // The key says that the rollback was done, and the cause of the failure follows after the bar.
    EXPECT_EQ(error.rfind("modpack.update.rolledBack|Failed to download modpack file mods/a-2.jar", 0), 0u) << error;
    EXPECT_EQ(contents_of(id, parts), before);
    EXPECT_EQ(record(), record_before);
    EXPECT_EQ(phases(run, id), (std::vector<std::string>{"backing_up", "rolling_back", "done"}));
    // The offer to go back is made for an update that went in; here the launcher has gone back by
    // itself, so none may be left.
    EXPECT_FALSE(fs::exists(snapshots(id) / "pending.json"));
    EXPECT_TRUE(fs::exists(staging(id) / "modpack.archive")) << "kept for the next attempt";
}

TEST_F(HeadlessModpackUpdates, AFailedSnapshotChangesNothingAndSendsNoDone) {
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}});
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}});
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
    auto s = session();
    const std::string id = install(s, 1);
    // A file where the snapshots folder should be.
    testing::write_file(launcher / "snapshots", "in the way");
    // With a plain file at the snapshots path no folder can be made below it, so the update stops
    // at its first step.
    const std::vector<std::string> parts{"mods", ".wrenfold-modpack.json"};
    const auto before = contents_of(id, parts);
    s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // The snapshot's own error, with no rollback key: nothing was touched.
    const std::string error = testing::error_of(run.answer(2));
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(error.find("modpack.update."), std::string::npos) << error;
    EXPECT_EQ(contents_of(id, parts), before);
    // The single phase is the failed backup. Unlike the other failures here, this one is expected
    // to end without a "done".
    EXPECT_EQ(phases(run, id), (std::vector<std::string>{"backing_up"}));
    EXPECT_TRUE(fs::exists(staging(id) / "modpack.archive")) << "kept for the next attempt";
}

TEST_F(HeadlessModpackUpdates, ASuccessfulApplyUsesTheStagedArchiveAndKeepsSwitchedOffModsOff) {
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}, {"mods/b.jar", b1, "B", "b1"}});
    // b.jar is the same in both versions, so the update has nothing to do for it, and its
    // switched-off state must survive as it is.
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}, {"mods/b.jar", b1, "B", "b1"},
                                                 {"mods/c.jar", c1, "C", "c1"}});
    const auto archives = packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});

    auto s = session();
    const std::string id = install(s, 1);
    const fs::path mods = installs / id / "mods";
    // The user switched both pack mods off, added one of their own and one the new version brings.
    fs::rename(mods / "a.jar", mods / "a.jar.disabled");
    fs::rename(mods / "b.jar", mods / "b.jar.disabled");
    testing::write_file(mods / "mine.jar", "user's own");
    testing::write_file(mods / "c.jar", "user's c");
    s.send(invocation(2, "plan_modpack_update", {{"id", id}, {"versionId", "uv2"}}));
    // The plan must have finished staging the archive, or the update could fetch it a second time
    // and the count below would be 2.
    ASSERT_TRUE(s.wait_for_answer(2));
    s.send(invocation(3, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", true}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json updated = ok_json(run, 3);
    ASSERT_TRUE(updated.is_object()) << updated.dump();
    EXPECT_EQ(updated["linked_modpack"]["version_id"], "uv2");
    EXPECT_EQ(updated["linked_modpack"]["version_number"], "2.0");
    EXPECT_EQ(cdn.served(archives[0]), 1u) << "the planned archive is applied without a second download";

    // The renamed a.jar is still off under its new file name, b.jar is still off, and c.jar is on,
    // as the pack brings it anew. The user's own mine.jar stays, since the lock shows that it was
    // not the pack's.
    EXPECT_EQ(names_in(mods), (std::vector<std::string>{".mod_cache.json", "a-2.jar.disabled", "b.jar.disabled",
                                                        "c.jar", "mine.jar"}));
    EXPECT_EQ(testing::read_file(mods / "a-2.jar.disabled"), a2);
    EXPECT_EQ(testing::read_file(mods / "c.jar"), c1);
    const auto backups = names_in(installs / id / ".wrenfold-user-backup");
    ASSERT_EQ(backups.size(), 1u);
    // The user's c.jar had to make way for the pack's file of that name, and it lies directly in
    // the backup folder. The folder's name is not predicted, only that there is one.
    EXPECT_EQ(testing::read_file(installs / id / ".wrenfold-user-backup" / backups[0] / "c.jar"), "user's c");
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(installs / id / ".wrenfold-modpack.json"))["version_id"], "uv2");
    // A successful update uses the staged archive up; the failed ones in this group keep it for
    // another try.
    EXPECT_FALSE(fs::exists(staging(id)));

    const auto pending = nlohmann::json::parse(testing::read_file(snapshots(id) / "pending.json"));
    EXPECT_EQ(pending["installation_id"], id);
    EXPECT_EQ(pending["modpack_name"], "Upd");
    EXPECT_EQ(pending["from_version"], "1.0");
    EXPECT_EQ(pending["to_version"], "2.0");
    // The offer does not describe the snapshot itself but names it by snapshot_id, and the two
    // have to agree. includes_saves follows the backupSaves argument of the call, which was true.
    const auto manifest =
        nlohmann::json::parse(testing::read_file(snapshots(id) / pending["snapshot_id"].get<std::string>() / "manifest.json"));
    EXPECT_EQ(manifest["reason"], "modpack_update");
    EXPECT_EQ(manifest["includes_saves"], true);
    EXPECT_EQ(pending["applied_at"], manifest["created_at"]);
    // The first "done" is the plan's; the other two phases are the update's.
    EXPECT_EQ(phases(run, id), (std::vector<std::string>{"done", "backing_up", "done"}));
}

// An update that is in but whose rollback offer could not be written does
// not answer as if all were done: it says the update is in and the offer is
// not, with the write's own failure.
TEST_F(HeadlessModpackUpdates, AnUpdateWhoseRollbackOfferCannotBeWrittenSaysSo) {
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}});
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}});
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
    auto s = session();
    const std::string id = install(s, 1);
    // A folder where the offer is written.
    fs::create_directories(snapshots(id) / "pending.json");
    s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
    // The answer is awaited before the list is read, because the list has to show the state after
    // the update.
    ASSERT_TRUE(s.wait_for_answer(2, std::chrono::seconds(120)));
    s.send(invocation(3, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const std::string error = testing::error_of(run.answer(2));
    // The key differs from rolledBack on purpose: the new version is in and stays in, and only the
    // way back is missing. The kind names the failed write.
    EXPECT_TRUE(error.starts_with("modpack.update.notOffered|")) << error;
    EXPECT_EQ(as_json(*run.answer(2)).value("kind", ""), "file") << error;
    // The update itself is in.
    EXPECT_EQ(testing::read_file(installs / id / "mods" / "a-2.jar"), a2);
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(installs / id / ".wrenfold-modpack.json"))["version_id"], "uv2");
    const nlohmann::json all = ok_json(run, 3);
    ASSERT_EQ(all.size(), 1u) << all.dump();
    EXPECT_EQ(all[0]["linked_modpack"]["version_id"], "uv2");
    EXPECT_TRUE(fs::is_directory(snapshots(id) / "pending.json"));
}

TEST_F(HeadlessModpackUpdates, WithoutSnapshotsAFailureIsReportedBareAndAnInferredInstallKeepsTheUsersMods) {
    settings(false);
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}});
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}});
    // The wrong digest: the served bytes are not the listed ones.
    const std::string v3 = packs.mrpack("uv3.mrpack", {{"mods/c.jar", c1, "C", "c1", {Reply::text("not c")}}});
    // The archives come back in the order they were passed, so archives[1] is the one of uv2.
    const auto archives = packs.serve_versions("upack", {{"uv3", "3.0", v3}, {"uv2", "2.0", v2}, {"uv1", "1.0", v1}});

    auto s = session();
    const std::string id = install(s, 1);
    // A staged archive of another version is not taken for the target.
    s.send(invocation(2, "plan_modpack_update", {{"id", id}, {"versionId", "uv3"}}));
    ASSERT_TRUE(s.wait_for_answer(2));
    // Without the lock the launcher cannot tell the pack's jars from the user's.
    fs::remove(installs / id / ".wrenfold-modpack.json");
    testing::write_file(installs / id / "mods" / "mine.jar", "user's own");
    s.send(invocation(3, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", false}}));
    ASSERT_TRUE(s.wait_for_answer(3));
    const fs::path game = installs / id;
    EXPECT_EQ(testing::read_file(game / "mods" / "a-2.jar"), a2);
    // Both jars leave the mods folder, since either might be the user's, but none is lost: the
    // checks below find them in the backup. There they keep their mods/ folder, unlike a single
    // replaced jar.
    EXPECT_FALSE(fs::exists(game / "mods" / "mine.jar"));
    const auto backups = names_in(game / ".wrenfold-user-backup");
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(testing::read_file(game / ".wrenfold-user-backup" / backups[0] / "mods" / "mine.jar"), "user's own");
    EXPECT_EQ(testing::read_file(game / ".wrenfold-user-backup" / backups[0] / "mods" / "a.jar"), a1);
    s.send(invocation(4, "apply_modpack_update", {{"id", id}, {"versionId", "uv3"}, {"backupSaves", false}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json updated = ok_json(run, 3);
    ASSERT_TRUE(updated.is_object()) << updated.dump();
    // The staged archive was uv3's, so the update to uv2 had to fetch its own, exactly once.
    EXPECT_EQ(cdn.served(archives[1]), 1u);

    const std::string error = testing::error_of(run.answer(4));
    // The error begins with its cause and has no rollback key, as without a snapshot there was
    // nothing to go back to.
    EXPECT_EQ(error.rfind("Failed to download modpack file mods/c.jar", 0), 0u) << error;
    EXPECT_FALSE(fs::exists(snapshots(id)));
    const auto all = phases(run, id);
    // The list also holds the phases of the plan and of the first update; only its last two belong
    // to the failed one. "backing_up" is announced even with snapshots turned off.
    EXPECT_EQ(std::vector<std::string>(all.end() - 2, all.end()), (std::vector<std::string>{"backing_up", "done"}));
    EXPECT_EQ(std::count(all.begin(), all.end(), "rolling_back"), 0);
}

TEST_F(HeadlessModpackUpdates, ReinstallSnapshotsLeaveSavesOutAndUpdatesOfOneInstallationRunInTurn) {
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}});
    const std::string v2 = packs.mrpack("uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2"}});
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
    auto s = session();
    const std::string id = install(s, 1);
    testing::write_file(installs / id / "saves" / "w" / "level.dat", "world");
    // The two commands are sent without a wait in between, so they meet on the same installation.
    // If their steps mixed, the lock, the recorded version and the jar on disk could disagree,
    // which is what is compared below.
    s.send(invocation(2, "apply_modpack_update", {{"id", id}, {"versionId", "uv2"}, {"backupSaves", true}}));
    s.send(invocation(3, "reinstall_modpack", {{"id", id}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    ASSERT_TRUE(ok_json(run, 2).is_object()) << ok_json(run, 2).dump();
    const nlohmann::json last = ok_json(run, 3);
    ASSERT_TRUE(last.is_object()) << last.dump();
    // Whichever ran second found what the first left and reinstalled it.
    const std::string version = last["linked_modpack"]["version_id"];
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(installs / id / ".wrenfold-modpack.json"))["version_id"], version);
    EXPECT_TRUE(fs::exists(installs / id / "mods" / (version == "uv2" ? "a-2.jar" : "a.jar")));

    // The snapshots' folder names are not known to the test, so they are looked up by the reason
    // in their manifests. The folder check passes over plain files such as pending.json.
    std::map<std::string, nlohmann::json> by_reason;
    for (const auto& name : names_in(snapshots(id)))
        if (fs::is_directory(snapshots(id) / name)) {
            const auto m = nlohmann::json::parse(testing::read_file(snapshots(id) / name / "manifest.json"));
            by_reason[m["reason"]] = m;
        }
    ASSERT_EQ(by_reason.size(), 2u);
    EXPECT_EQ(by_reason["modpack_reinstall"]["includes_saves"], false);
    const auto& captured = by_reason["modpack_reinstall"]["captured"];
    // The world was there to be captured, so its absence from the list shows that the reinstall
    // left it out by rule and not because there was nothing to take.
    EXPECT_EQ(std::count(captured.begin(), captured.end(), "saves"), 0);
    EXPECT_EQ(by_reason["modpack_update"]["includes_saves"], true);
}

TEST_F(HeadlessModpacks, AnInstallationBeingInstalledIsNotRemovedAndItsInstallEndsWhole) {
    const std::string jar(5000, 'h');
    // The pack's file comes only when the test lets it.
    std::mutex mutex;
    std::condition_variable changed;
    bool go = false;
    // The handler refers to locals of this test, so it must not be left waiting when the test
    // returns. That is why the steps below store their results and call let_go before they assert.
    cdn.server().handle("/held/held.jar", [&](const testing::http::CapturedRequest&) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return go; });
        return Reply::text(jar);
    });
    const auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
    };
    packs.serve_mrpack("heldpack", "hv1",
                       zip_bytes(tmp.path(), "held.mrpack",
                                 {{"modrinth.index.json",
                                   index_json(nlohmann::json::array(
                                       {mrpack_file("mods/held.jar", cdn.server().url("/held/held.jar"), jar)}))}}));
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "heldpack"}, {"modpackName", "Held"}}));
    std::string id;
    // The result is kept instead of asserted at once: a failed ASSERT would return here with the
    // handler still able to wait on the mutex and the condition variable of a test that is gone.
    const bool installing = s.wait_for([&](const json::Value& l) {
        const auto j = as_json(l);
        if (j.value("event", "") != "mod-download:progress" || j["payload"]["phase"] != "installing_mods" ||
            !j["payload"]["installation_id"].is_string())
            return false;
        id = j["payload"]["installation_id"];
        return true;
    });
    if (!installing) let_go();
    ASSERT_TRUE(installing);
    // The removal should meet an install that is waiting for its file. If the request never comes,
    // the handler is released and the test goes on to fail at its later checks.
    if (!waits_until([&] { return !cdn.server().requests("/held/held.jar").empty(); })) let_go();
    s.send(invocation(2, "remove_installation", {{"id", id}}));
    const bool answered = s.wait_for_answer(2);
    // Released only after the removal was answered, so the refusal was given while the install was
    // still running, and before the assertion that could return.
    let_go();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(3, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const auto* refused = run.answer(2);
    ASSERT_TRUE(refused);
    EXPECT_EQ(testing::error_of(refused), "inst.busy.installing");
    EXPECT_EQ(as_json(*refused).value("kind", ""), "invalid");
    // The refused removal must not have disturbed the install: it ends under the same id, with its
    // jar whole and its lock written.
    EXPECT_EQ(ok_json(run, 1)["id"], id);
    const nlohmann::json listed = ok_json(run, 3);
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    EXPECT_EQ(listed[0]["id"], id);
    EXPECT_EQ(testing::read_file(installs / id / "mods" / "held.jar"), jar);
    EXPECT_TRUE(fs::exists(installs / id / ".wrenfold-modpack.json"));
}

// A cancel while the pack is still being prepared (its files asked of
// CurseForge) ends the install as cancelled, though no file is left to
// download: nothing reads as installed.
TEST_F(HeadlessModpacks, ACancelDuringThePacksPreparationLeavesNothingInstalled) {
    // The pack's one file may not be downloaded from the service: once the
    // preparation is over, nothing stands between the cancel and the end.
    cf_files[31] = {.id = 31, .file_name = "held.jar", .file_length = 10};
    // Project 131 keeps to the rule of cf_pack, 100 plus the file id. The pack is built by hand
    // because it also brings an override, which gives the preparation something to write.
    const auto manifest = nlohmann::json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                                         {"name", "Prep"},
                                         {"files", {{{"projectID", 131}, {"fileID", 31}, {"required", true}}}}};
    curseforge.files("4343", {cf_cdn.file(8001, "prep.zip",
                                          zip_bytes(tmp.path(), "prep.zip",
                                                    {{"manifest.json", manifest.dump()},
                                                     {"overrides/config/prep.toml", "prepared"}}))});
    // CurseForge answers which files the pack names only when the test lets it.
    std::mutex mutex;
    std::condition_variable changed;
    bool asked = false, go = false;
    curseforge.server().handle("/v1/mods/files", [&](const testing::http::CapturedRequest&) {
        std::unique_lock lock(mutex);
        // Set under the lock and announced before waiting, so the test knows that the launcher is
        // in the middle of its preparation.
        asked = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        return Reply::json(nlohmann::json{{"data", {nlohmann::json::parse(testing::curseforge::file_json(cf_files[31]))}}}.dump());
    });
    const auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
    };
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4343"}, {"modpackName", "Prep"}}));
    {
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked; })) {
            // let_go takes the same mutex, and a thread that locks a std::mutex it already holds
            // is in undefined behaviour, in practice a deadlock. It has to be unlocked first, and
            // the handler has to be released before FAIL returns.
            lock.unlock();
            let_go();
            FAIL() << "the pack's files were never asked for";
        }
    }
    s.send(invocation(2, "cancel_download", {{"id", "4343"}}));
    // The cancel is answered while the lookup is still held, so it is known to the launcher before
    // the preparation can go on. Released earlier, the install might end before the cancel and
    // answer as installed.
    const bool cancelled = s.wait_for_answer(2);
    let_go();
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(3, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(testing::error_of(run.answer(1)), "cancelled");
    // The answer is dereferenced on the next line, so its absence has to stop the test here.
    ASSERT_TRUE(run.answer(1));
    EXPECT_EQ(as_json(*run.answer(1)).value("kind", ""), "cancelled");
    EXPECT_EQ(ok_json(run, 3), nlohmann::json::array());
    for (const auto& name : names_in(installs)) EXPECT_EQ(name.front(), '.') << name;
    const auto events = progress_of(run, "4343");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["phase"], "done");
}

// An operation that holds an installation, stopped half-way on a file the
// CDN holds back: while it waits, Play, removal and a copy are refused with
// the same answer and nothing is launched; once it has ended, the hold is gone.
struct HeldBy {
    const char* name;
    enum { Install, Update, Reinstall } operation;
    // The answer that starting, removing and copying must share while the operation runs.
    const char* refusal;
    const char* cancelled;  // the operation's own answer once cancelled
};

// Found by GoogleTest through the type's namespace, so a failed case prints its name and not the
// struct's bytes.
void PrintTo(const HeldBy& held, std::ostream* os) { *os << held.name; }

class HeadlessHeldInstallations : public HeadlessModpackUpdates, public ::testing::WithParamInterface<HeldBy> {};

INSTANTIATE_TEST_SUITE_P(
    Operations, HeadlessHeldInstallations,
    ::testing::Values(HeldBy{"install", HeldBy::Install, "inst.busy.installing", "cancelled"},
                      // Held in its files, after the snapshot: taken back from it.
                      HeldBy{"update", HeldBy::Update, "inst.busy.changing", "modpack.update.rolledBack|cancelled"},
                      // Held on the pack's archive, before anything changed.
                      HeldBy{"reinstall", HeldBy::Reinstall, "inst.busy.changing", "cancelled"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(HeadlessHeldInstallations, PlayRemovalAndCopyAreRefusedWhileItIsHeld) {
    const HeldBy& held = GetParam();
    settings(true);
    const std::string v1 = packs.mrpack("uv1.mrpack", {{"mods/a.jar", a1, "A", "a1"}, {"mods/b.jar", b1, "B", "b1"}});
    // The new version's first jar stops after a single byte. That is enough to hold whichever
    // operation installs it, and the cancel then finds it there.
    const std::string v2 = packs.mrpack(
        "uv2.mrpack", {{"mods/a-2.jar", a2, "A", "a2", {Reply::text(a2).stall_after(1)}}, {"mods/b.jar", b1, "B", "b1"}});
    std::string id = "Upd";
    auto s = session();
    // The number of the invocation that is held: 1 for the install, 2 for the others, whose first
    // call puts the installation in place.
    int held_call = 1;
    std::string cancel_id = id;
    if (held.operation == HeldBy::Install) {
        // The install itself waits for its second file.
        packs.serve_versions("upack", {{"uv2", "2.0", v2}});
        s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "upack"}, {"modpackName", "Upd"}}));
        // A first install goes by the pack's id when it is cancelled, while an update or a
        // reinstall goes by the installation's.
        cancel_id = "upack";
    } else {
        packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
        ASSERT_EQ(install(s, 1), id);
        if (held.operation == HeldBy::Reinstall) {
            // The reinstall waits for the pack's archive.
            auto slow = cdn.file("uv1-again.mrpack", v1, {Reply::text(v1).stall_after(1)});
            // Set only after the first install has ended: the same version with the same bytes now
            // leads to an archive that stalls, so the reinstall hangs before it has changed
            // anything.
            modrinth.versions("upack", {{.id = "uv1", .project_id = "upack", .version_number = "1.0", .files = {slow}}});
        }
        held_call = 2;
        // An update to the version already installed, uv1, is the reinstall here.
        s.send(invocation(2, "apply_modpack_update",
                          {{"id", id}, {"versionId", held.operation == HeldBy::Update ? "uv2" : "uv1"}, {"backupSaves", false}}));
    }
    ASSERT_TRUE(waits_until([&] { return cdn.server().stalls() > 0; }));
    // A wait of zero time only asks whether an answer is there. If the operation had ended
    // already, the refusals below would have nothing to do with a hold.
    ASSERT_FALSE(s.wait_for_answer(held_call, std::chrono::milliseconds(0))) << "the operation is not held";
    // Each of the following calls is answered before the cancel is sent, so all of them fall
    // within the time the operation holds the installation.
    s.send(invocation(10, "start_minecraft", {{"installation", id}}));
    ASSERT_TRUE(s.wait_for_answer(10));
    s.send(invocation(11, "remove_installation", {{"id", id}}));
    ASSERT_TRUE(s.wait_for_answer(11));
    s.send(invocation(12, "get_game_state", nlohmann::json::object()));
    ASSERT_TRUE(s.wait_for_answer(12));
    s.send(invocation(15, "copy_installation", {{"id", id}}));
    ASSERT_TRUE(s.wait_for_answer(15));
    s.send(invocation(16, "get_all_installations", nlohmann::json::object()));
    ASSERT_TRUE(s.wait_for_answer(16));
    s.send(invocation(13, "cancel_download", {{"id", cancel_id}}));
    // The second removal may only be sent once the held operation has answered, or it could be
    // refused like the first.
    ASSERT_TRUE(s.wait_for_answer(held_call));
    // Ended, the operation no longer holds it.
    s.send(invocation(14, "remove_installation", {{"id", id}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    // Nor is a copy taken of a folder half one version, half the other.
    for (const auto& listed : ok_json(run, 16)) EXPECT_EQ(listed["id"], id) << listed.dump();
    for (const int call : {10, 11, 15}) {
        SCOPED_TRACE(call);
        EXPECT_EQ(testing::error_of(run.answer(call)), held.refusal);
        ASSERT_TRUE(run.answer(call));
        EXPECT_EQ(as_json(*run.answer(call)).value("kind", ""), "invalid");
    }
    EXPECT_EQ(ok_json(run, 12), nlohmann::json::object()) << "a launch was started";
    // The empty game state is one moment's view; searching the whole run for state events also
    // rules out a launch that began and ended in between.
    for (const auto& l : run.lines)
        EXPECT_NE(as_json(l).value("event", ""), "game_manager:state") << json::to_text(l);
    EXPECT_EQ(testing::error_of(run.answer(held_call)), held.cancelled);
    // A cancelled install leaves no installation to remove, so the second removal is only expected
    // to succeed for the other two.
    if (held.operation != HeldBy::Install) {
        EXPECT_TRUE(ok_json(run, 14).is_object()) << ok_json(run, 14).dump();
    }
}

}  // namespace
}  // namespace wrenfold::modification::modpacks
