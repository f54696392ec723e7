#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "platform/json/codec.hpp"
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
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::http::Reply;
using testing::modrinth::CdnServer;
using testing::modrinth::FileFixture;
using testing::modrinth::ModrinthFake;
using testing::modrinth::VersionFixture;

nlohmann::json download_args(const std::string& source, const std::string& installation, const std::string& project,
                             std::optional<std::string> content_type = std::nullopt) {
    nlohmann::json a{{"source", source},
                     {"installationId", installation},
                     {"modificationId", project},
                     {"modificationName", "Name of " + project},
                     {"gameVersion", "1.21"},
                     {"iconUrl", "https://cdn.example/" + project + ".png"},
                     {"websiteUrl", "https://modrinth.example/" + project},
                     {"author", "Author"}};
    if (content_type) a["contentType"] = *content_type;
    return a;
}

// One line of the run as nlohmann JSON, for easy matching.
struct Line {
    std::size_t at;
    nlohmann::json json;
};

// The progress events of one project, in order, with their line numbers.
std::vector<Line> progress_of(const HeadlessRun& run, const std::string& project) {
    std::vector<Line> out;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        auto j = as_json(run.lines[i]);
        if (j.value("event", "") == "mod-download:progress" && j["payload"]["id"] == project) out.push_back({i, j["payload"]});
    }
    return out;
}

std::vector<Line> events_named(const HeadlessRun& run, const std::string& name) {
    std::vector<Line> out;
    for (std::size_t i = 0; i < run.lines.size(); ++i) {
        auto j = as_json(run.lines[i]);
        if (j.value("event", "") == name) out.push_back({i, j["payload"]});
    }
    return out;
}

std::size_t answer_line(const HeadlessRun& run, int id) {
    for (std::size_t i = 0; i < run.lines.size(); ++i)
        if (&run.lines[i] == run.answer(id)) return i;
    return run.lines.size();
}

std::string ok_of(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    const auto* v = a ? a->find("ok") : nullptr;
    return v ? json::to_text(*v) : "not ok: " + (a ? json::to_text(*a) : std::string("no answer"));
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class HeadlessDownloads : public ::testing::Test {
  protected:
    void SetUp() override {
        services = testing::services_file(
            home, {{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    }

    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }

    // Adds the installation "Alpha" through the launcher's own command.
    static void add_alpha(HeadlessSession& s) {
        s.send(R"({"id":1,"cmd":"add_installation","args":{"installation":)" +
               json::to_text(installation::model::Installation::make("Alpha", "1.21")) + "}}");
        ASSERT_TRUE(s.wait_for_answer(1));
    }

    testing::TempDir tmp{"headless-downloads"};
    fs::path home = tmp / "home";
    fs::path services;
    fs::path game = home / "data" / ".wrenfold" / "installations" / "Alpha";
    ModrinthFake api;
    CdnServer cdn;
};

TEST_F(HeadlessDownloads, ContentGoesToItsFolderWithEventsAndOrigin) {
    const FileFixture pack = cdn.file("faithful.zip", std::string(3000, 'p'));
    const FileFixture shader = cdn.file("bsl.zip", "shader bytes");
    const FileFixture mod = cdn.file("sodium.jar", "mod bytes");
    api.versions("packproj", {{.id = "pv1", .project_id = "packproj", .version_number = "2.0", .files = {pack}}});
    api.versions("shaderproj", {{.id = "sv1", .project_id = "shaderproj", .files = {shader}}});
    api.versions("modproj", {{.id = "mv1", .project_id = "modproj", .files = {mod}}});

    auto s = session();
    add_alpha(s);
    s.send(invocation(2, "download_modification", download_args("modrinth", "Alpha", "packproj", "resourcepacks")));
    s.send(invocation(3, "download_modification", download_args("modrinth", "Alpha", "shaderproj", "shaders")));
    // Only "shaders" names the shader packs folder.
    s.send(invocation(4, "download_modification", download_args("modrinth", "Alpha", "modproj", "shaderpacks")));
    // Unknown sources fail before the (unknown) installation is looked up.
    s.send(invocation(5, "download_modification", download_args(" modrinth", "ghost", "x")));
    s.send(invocation(6, "download_modification", download_args("Modrinth", "ghost", "x")));
    s.send(invocation(7, "download_modification", download_args("CURSEFORGE", "ghost", "x")));
    s.send(invocation(8, "download_modification", download_args("modrinth", "ghost", "x")));
    s.send(invocation(9, "get_modification_categories", {{"source", "modrinth"}, {"projectType", "mod"}}));
    s.send(invocation(10, "get_modification_categories", {{"source", "curseforge"}, {"projectType", "mod"}}));
    s.send(invocation(11, "get_modification_categories", {{"source", "Modrinth"}, {"projectType", "mod"}}));
    s.send(invocation(12, "cancel_download", {{"id", "never-ran"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_of(run, 2), R"("faithful.zip")");
    EXPECT_EQ(ok_of(run, 3), R"("bsl.zip")");
    EXPECT_EQ(ok_of(run, 4), R"("sodium.jar")");
    EXPECT_EQ(testing::error_of(run.answer(5)), "Unknown source:  modrinth");
    EXPECT_EQ(testing::error_of(run.answer(6)), "Unknown source: Modrinth");
    EXPECT_EQ(testing::error_of(run.answer(7)), "Unknown source: CURSEFORGE");
    EXPECT_EQ(testing::error_of(run.answer(8)), "Installation not found");
    EXPECT_EQ(ok_of(run, 9), R"([{"id":"adventure","name":"adventure"},{"id":"magic","name":"magic"}])");
    ASSERT_TRUE(run.answer(10));
    EXPECT_EQ(testing::error_of(run.answer(10)).rfind("Unknown source", 0), std::string::npos);
    EXPECT_EQ(testing::error_of(run.answer(11)), "Unknown source: Modrinth");
    EXPECT_EQ(ok_of(run, 12), "null");

    EXPECT_EQ(names_in(game / "resourcepacks"), (std::vector<std::string>{".resourcepack_cache.json", "faithful.zip"}));
    EXPECT_EQ(testing::read_file(game / "resourcepacks" / "faithful.zip"), std::string(3000, 'p'));
    EXPECT_EQ(testing::read_file(game / "shaderpacks" / "bsl.zip"), "shader bytes");
    EXPECT_EQ(testing::read_file(game / "mods" / "sodium.jar"), "mod bytes");
    EXPECT_FALSE(fs::exists(game / "shaderpacks" / "sodium.jar"));

    // The resource pack: its download events, the folder's change, then "done", then the answer.
    const auto pack_events = progress_of(run, "packproj");
    ASSERT_GE(pack_events.size(), 2u);
    EXPECT_EQ(pack_events.front().json["phase"], "downloading");
    EXPECT_EQ(pack_events.front().json["name"], "Name of packproj");
    const auto& done = pack_events.back();
    EXPECT_EQ(done.json, (nlohmann::json{{"id", "packproj"}, {"name", "Name of packproj"}, {"current", 0},
                                         {"total", 0}, {"phase", "done"}, {"current_item", nullptr},
                                         {"installation_id", nullptr}}));
    for (std::size_t i = 0; i + 1 < pack_events.size(); ++i) EXPECT_EQ(pack_events[i].json["phase"], "downloading");
    const auto packs_changed = events_named(run, "resourcepacks:changed");
    ASSERT_EQ(packs_changed.size(), 1u);
    EXPECT_EQ(packs_changed[0].json, "Alpha");
    EXPECT_LT(pack_events[pack_events.size() - 2].at, packs_changed[0].at);
    EXPECT_LT(packs_changed[0].at, done.at);
    EXPECT_LT(done.at, answer_line(run, 2));

    const auto shaders_changed = events_named(run, "shaders:changed");
    ASSERT_EQ(shaders_changed.size(), 1u);
    EXPECT_EQ(shaders_changed[0].json, "Alpha");
    const auto mods_changed = events_named(run, "mods:changed");
    ASSERT_EQ(mods_changed.size(), 1u);
    EXPECT_EQ(mods_changed[0].json, "Alpha");
    // The failures before the download send no progress at all.
    EXPECT_TRUE(progress_of(run, "x").empty());

    // Each folder's cache holds the origin the command handed over.
    const auto pack_cache = nlohmann::json::parse(testing::read_file(game / "resourcepacks" / ".resourcepack_cache.json"));
    const auto& entry = pack_cache.at("faithful.zip");
    EXPECT_EQ(entry["project_id"], "packproj");
    EXPECT_EQ(entry["source"], "modrinth");
    EXPECT_EQ(entry["version_id"], "pv1");
    EXPECT_EQ(entry["version"], "2.0");
    EXPECT_EQ(entry["icon_url"], "https://cdn.example/packproj.png");
    EXPECT_EQ(entry["website_url"], "https://modrinth.example/packproj");
    EXPECT_EQ(entry["authors"], "Author");
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(game / "shaderpacks" / ".shader_cache.json"))
                  .at("bsl.zip")["project_id"],
              "shaderproj");
    EXPECT_EQ(nlohmann::json::parse(testing::read_file(game / "mods" / ".mod_cache.json")).at("sodium.jar")["project_id"],
              "modproj");
}

TEST_F(HeadlessDownloads, CancelDuringTheBodyEndsWithCancelledAndNoFile) {
    const std::string bytes(200000, 'b');
    const FileFixture slow = cdn.file("slow.jar", bytes, {Reply::text(bytes).stall_after(1000)});
    api.versions("slowproj", {{.id = "v1", .project_id = "slowproj", .files = {slow}}});

    auto s = session();
    add_alpha(s);
    fs::remove_all(game / "mods");  // the command creates it again
    s.send(invocation(2, "download_modification", download_args("modrinth", "Alpha", "slowproj")));
    ASSERT_TRUE(s.wait_for([](const json::Value& l) {
        const auto j = as_json(l);
        return j.value("event", "") == "mod-download:progress" && j["payload"]["phase"] == "downloading";
    }));
    // The body has begun: the CDN has the request and sends no more.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (cdn.served(slow) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(cdn.served(slow), 1u);
    s.send(invocation(3, "cancel_download", {{"id", "slowproj"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(testing::error_of(run.answer(2)), "cancelled");
    EXPECT_EQ(ok_of(run, 3), "null");
    std::size_t done_events = 0;
    for (const auto& e : progress_of(run, "slowproj"))
        if (e.json["phase"] == "done") {
            ++done_events;
            EXPECT_EQ(e.json["current"], 0);
            EXPECT_EQ(e.json["total"], 0);
            EXPECT_LT(e.at, answer_line(run, 2));
        }
    EXPECT_EQ(done_events, 1u);
    EXPECT_TRUE(fs::is_directory(game / "mods"));
    EXPECT_EQ(names_in(game / "mods"), std::vector<std::string>{});
    EXPECT_TRUE(events_named(run, "mods:changed").empty());
}

}  // namespace
}  // namespace wrenfold::modification
