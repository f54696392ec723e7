#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "modification/content_download.hpp"
#include "platform/json/codec.hpp"
#include "support/curseforge/fake.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification {
namespace {

namespace fs = std::filesystem;
using testing::invocation;
using testing::as_json;
using testing::ok_json;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::http::CapturedRequest;
using testing::http::Reply;
using testing::modrinth::ModrinthFake;
using testing::modrinth::VersionFixture;

// The answer as the launcher wrote it, keys in its order.
std::string ok_text(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    const auto* v = a ? a->find("ok") : nullptr;
    return v ? json::to_text(*v) : "not ok: " + testing::error_of(a);
}

// The progress payloads under one id, in order.
std::vector<nlohmann::json> progress_of(const HeadlessRun& run, const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& l : run.lines) {
        auto j = as_json(l);
        if (j.value("event", "") == "mod-download:progress" && j["payload"]["id"] == id) out.push_back(j["payload"]);
    }
    return out;
}

nlohmann::json progress(const std::string& id, const std::string& name, int current, int total,
                        const std::string& phase) {
    return {{"id", id},       {"name", name},           {"current", current},          {"total", total},
            {"phase", phase}, {"current_item", nullptr}, {"installation_id", nullptr}};
}

// The answer's updates keyed by row, whatever order they finished in.
std::map<std::string, nlohmann::json> by_row(const nlohmann::json& updates) {
    std::map<std::string, nlohmann::json> out;
    if (updates.is_array())
        for (const auto& u : updates) out[u["mod_id"]] = u;
    return out;
}

struct Row {
    std::string file;
    std::optional<std::string> source;
    std::string project_id;
    std::optional<std::string> version_id;
};

class HeadlessUpdates : public ::testing::Test {
  protected:
    // Offline: both catalogues at a port where nothing listens.
    HeadlessSession session(bool offline = false) {
        const auto services =
            offline ? testing::services_file(home, {})
                    : testing::services_file(home, {{"modrinth_api", api.server().origin()},
                                                    {"curseforge_api", curseforge.server().origin()}});
        return HeadlessSession(home, {"--services", services.string(), "--wait-started"});
    }

    // Adds an installation through the launcher's own command.
    static void add(HeadlessSession& s, int id, const std::string& name,
                    std::optional<installation::model::LoaderType> loader = {}) {
        auto record = installation::model::Installation::make(name, "1.21");
        if (loader) record.modloader = installation::model::Modloader{*loader, "0.16.0"};
        s.send(R"({"id":)" + std::to_string(id) + R"(,"cmd":"add_installation","args":{"installation":)" +
               json::to_text(record) + "}}");
        ASSERT_TRUE(s.wait_for_answer(id));
    }

    fs::path game(const std::string& name) const { return home / "data" / ".wrenfold" / "installations" / name; }

    // Files in one content folder with the origins of `rows` recorded (a row
    // without a source is a file of unknown origin).
    void files(const std::string& installation, const std::string& folder, const std::vector<Row>& rows) {
        const fs::path dir = game(installation) / folder;
        fs::create_directories(dir);
        for (const auto& r : rows) {
            testing::write_file(dir / r.file, "bytes of " + r.file);
            if (!r.source) continue;
            const installation::mods::ModOriginRef origin{r.project_id, *r.source,
                                                          r.version_id ? std::optional<std::string_view>(*r.version_id)
                                                                       : std::nullopt};
            content::update_content_cache(dir, r.file, origin, std::nullopt, std::nullopt);
        }
    }

    testing::TempDir tmp{"headless-updates"};
    fs::path home = tmp / "home";
    ModrinthFake api;
    testing::curseforge::CurseForgeFake curseforge;
};

TEST_F(HeadlessUpdates, ModsOfBothSourcesWithProgressInCompletionOrder) {
    api.versions("sodium", {{.id = "s-beta", .version_type = "beta"},
                            {.id = "s-2", .version_number = "0.6.0"},
                            {.id = "s-1", .version_number = "0.5.0"}});
    api.versions("lithium", {{.id = "l-1"}});  // installed is the newest
    curseforge.files("238222", {{.id = 5001, .file_name = "jei-2.jar", .release_type = 2},
                                {.id = 5000, .file_name = "jei-1.jar", .release_type = 1}});

    auto s = session();
    add(s, 1, "Alpha", installation::model::LoaderType::Fabric);
    files("Alpha", "mods",
          {{"sodium.jar", "modrinth", "sodium", "s-beta"},
           {"lithium.jar", "modrinth", "lithium", "l-1"},
           {"jei.jar", "curseforge", "238222", "4000"},
           {"loose.jar", std::nullopt, "", std::nullopt},
           {"noversion.jar", "modrinth", "sodium", std::nullopt}});
    s.send(invocation(2, "check_mod_updates", {{"id", "Alpha"}}));
    s.send(invocation(3, "check_mod_updates", {{"id", "Ghost"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json answer = ok_json(run, 2);
    const auto updates = by_row(answer["updates"]);
    EXPECT_EQ(updates.size(), 2u) << answer.dump();
    EXPECT_EQ(answer["failed"], nlohmann::json::array());
    EXPECT_EQ(answer["unchecked"], nlohmann::json::parse(R"(["loose.jar","noversion.jar"])"));
    // A newer beta installed still gets the newest release.
    EXPECT_EQ(updates.at("sodium.jar"),
              nlohmann::json::parse(R"({"mod_id":"sodium.jar","project_id":"sodium","source":"modrinth","new_version":"0.6.0","new_version_id":"s-2"})"));
    EXPECT_EQ(updates.at("jei.jar"),
              nlohmann::json::parse(R"({"mod_id":"jei.jar","project_id":"238222","source":"curseforge","new_version":"jei-1.jar","new_version_id":"5000"})"));

    const std::string pid = "updates:mods:Alpha";
    EXPECT_EQ(progress_of(run, pid),
              (std::vector<nlohmann::json>{progress(pid, "Alpha", 0, 3, "checking_updates"),
                                           progress(pid, "Alpha", 1, 3, "checking_updates"),
                                           progress(pid, "Alpha", 2, 3, "checking_updates"),
                                           progress(pid, "Alpha", 3, 3, "done")}));

    // The installation's loader and game version go with every lookup.
    for (const auto& r : api.server().requests("/v2/project/sodium/version")) {
        EXPECT_NE(r.query.find("loaders="), std::string::npos) << r.query;
        EXPECT_NE(r.query.find("fabric"), std::string::npos) << r.query;
        EXPECT_NE(r.query.find("1.21"), std::string::npos) << r.query;
    }
    const auto cf = curseforge.server().requests("/v1/mods/238222/files");
    ASSERT_EQ(cf.size(), 1u);
    EXPECT_NE(cf[0].query.find("modLoaderType=4"), std::string::npos) << cf[0].query;

    EXPECT_EQ(testing::error_of(run.answer(3)), "Installation not found");
    EXPECT_TRUE(progress_of(run, "updates:mods:Ghost").empty());
}

TEST_F(HeadlessUpdates, PacksPassNoLoaderAndNothingToCheckIsOneDoneEvent) {
    api.versions("faithful", {{.id = "f-2", .version_number = "2.0"}});
    api.versions("bsl", {{.id = "b-9", .version_number = "9"}});
    auto s = session();
    add(s, 1, "Alpha", installation::model::LoaderType::Forge);
    add(s, 2, "Plain");
    files("Alpha", "resourcepacks", {{"faithful.zip", "modrinth", "faithful", "f-1"}});
    files("Alpha", "shaderpacks", {{"bsl.zip", "modrinth", "bsl", "b-1"}});
    files("Plain", "mods", {{"loose.jar", std::nullopt, "", std::nullopt}});
    s.send(invocation(3, "check_resourcepack_updates", {{"id", "Alpha"}}));
    ASSERT_TRUE(s.wait_for_answer(3));
    s.send(invocation(4, "check_shader_updates", {{"id", "Alpha"}}));
    ASSERT_TRUE(s.wait_for_answer(4));
    s.send(invocation(5, "check_mod_updates", {{"id", "Plain"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_text(run, 3),
              R"({"updates":[{"mod_id":"faithful.zip","project_id":"faithful","source":"modrinth","new_version":"2.0","new_version_id":"f-2"}],"failed":[],"unchecked":[]})");
    EXPECT_EQ(ok_text(run, 4),
              R"({"updates":[{"mod_id":"bsl.zip","project_id":"bsl","source":"modrinth","new_version":"9","new_version_id":"b-9"}],"failed":[],"unchecked":[]})");
    for (const auto* path : {"/v2/project/faithful/version", "/v2/project/bsl/version"}) {
        const auto requests = api.server().requests(path);
        ASSERT_EQ(requests.size(), 1u) << path;
        EXPECT_EQ(requests[0].query.find("loaders"), std::string::npos) << requests[0].query;
    }
    EXPECT_EQ(progress_of(run, "updates:resourcepacks:Alpha").back(),
              progress("updates:resourcepacks:Alpha", "Alpha", 1, 1, "done"));
    EXPECT_EQ(progress_of(run, "updates:shaders:Alpha").size(), 2u);

    // Nothing looked up is no "up to date": the file is named as unchecked.
    EXPECT_EQ(ok_text(run, 5), R"({"updates":[],"failed":[],"unchecked":["loose.jar"]})");
    EXPECT_EQ(progress_of(run, "updates:mods:Plain"),
              std::vector<nlohmann::json>{progress("updates:mods:Plain", "Plain", 0, 0, "done")});
}

TEST_F(HeadlessUpdates, AtMostEightLookupsInFlightAndFailuresAreNamed) {
    std::atomic<int> in_flight{0};
    std::atomic<int> peak{0};
    std::vector<Row> rows;
    for (int i = 0; i < 20; ++i) {
        const std::string project = "p" + std::to_string(i);
        rows.push_back({project + ".jar", "modrinth", project, "old"});
        const std::string body = testing::modrinth::versions_json({{.id = project + "-new", .project_id = project}});
        api.server().handle("/v2/project/" + project + "/version", [&, body](const CapturedRequest&) {
            const int now = ++in_flight;
            int seen = peak.load();
            while (now > seen && !peak.compare_exchange_weak(seen, now)) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            --in_flight;
            return Reply::json(body);
        });
    }
    // One that cannot be read and one of a source the launcher does not know.
    api.server().route("/v2/project/p4/version", Reply::json(R"({"not":"a list"})"));
    rows[7].source = "Modrinth";

    auto s = session();
    add(s, 1, "Alpha");
    files("Alpha", "mods", rows);
    s.send(invocation(2, "check_mod_updates", {{"id", "Alpha"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json answer = ok_json(run, 2);
    const auto updates = by_row(answer["updates"]);
    EXPECT_EQ(updates.size(), 18u) << answer.dump();
    EXPECT_FALSE(updates.contains("p4.jar"));
    EXPECT_FALSE(updates.contains("p7.jar"));
    // The unreadable answer is a failure of its row; the unknown source was never asked.
    ASSERT_EQ(answer["failed"].size(), 1u) << answer.dump();
    EXPECT_EQ(answer["failed"][0]["mod_id"], "p4.jar");
    EXPECT_FALSE(answer["failed"][0]["error"].get<std::string>().empty());
    EXPECT_EQ(answer["unchecked"], nlohmann::json::parse(R"(["p7.jar"])"));
    EXPECT_EQ(updates.at("p12.jar")["new_version_id"], "p12-new");
    EXPECT_LE(peak.load(), 8);
    EXPECT_GE(peak.load(), 2);  // the lookups do overlap
    EXPECT_TRUE(api.server().requests("/v2/project/p7/version").empty());

    // Every row counts, the two without an update too.
    const auto events = progress_of(run, "updates:mods:Alpha");
    ASSERT_EQ(events.size(), 21u);
    for (std::size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i]["current"], i);
        EXPECT_EQ(events[i]["total"], 20);
        EXPECT_EQ(events[i]["phase"], i < 20 ? "checking_updates" : "done");
    }
}

// Offline every lookup fails: the answer names each failed file with its
// error, never an empty list that reads as "up to date".
TEST_F(HeadlessUpdates, OfflineCheckNamesEveryFailedLookup) {
    auto s = session(true);
    add(s, 1, "Alpha", installation::model::LoaderType::Fabric);
    files("Alpha", "mods",
          {{"sodium.jar", "modrinth", "sodium", "s-1"},
           {"lithium.jar", "modrinth", "lithium", "l-1"},
           {"loose.jar", std::nullopt, "", std::nullopt}});
    s.send(invocation(2, "check_mod_updates", {{"id", "Alpha"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const nlohmann::json answer = ok_json(run, 2);
    EXPECT_EQ(answer["updates"], nlohmann::json::array()) << answer.dump();
    std::vector<std::string> failed;
    for (const auto& f : answer["failed"]) {
        failed.push_back(f["mod_id"]);
        EXPECT_NE(f["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << f.dump();
    }
    std::sort(failed.begin(), failed.end());
    EXPECT_EQ(failed, (std::vector<std::string>{"lithium.jar", "sodium.jar"})) << answer.dump();
    EXPECT_EQ(answer["unchecked"], nlohmann::json::parse(R"(["loose.jar"])"));
    EXPECT_EQ(progress_of(run, "updates:mods:Alpha").back(), progress("updates:mods:Alpha", "Alpha", 2, 2, "done"));
}

}  // namespace
}  // namespace wrenfold::modification
