// Journeys over a player's link rather than loopback: every fake answers
// through a ShapedLink (time to first byte, bandwidth, jitter), and the
// launcher runs with a one-second request time-out, so that each journey
// takes several times its time-out. Each must succeed; a stall longer than
// the silence limit fails only its request, naming the file; a reset in the
// middle of a body never leaves a half file or an answer that says ok with a
// file missing.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/codec.hpp"
#include "support/curseforge/fake.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/http/shaped_link.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::journeys {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::invocation;
using testing::ok_json;
using testing::http::LinkFault;
using testing::http::LinkShape;
using testing::http::Reply;
using testing::http::ShapedLink;
using testing::modpacks::PackFile;

// A link of a few hundred milliseconds to each first byte, shared bandwidth
// and some jitter; with the launcher's time-out at one second, a list of a
// dozen files two at a time already takes several time-outs.
constexpr LinkShape kPlayersLink{.first_byte = 250ms,
                                 .connection_bytes_per_second = 96 << 10,
                                 .total_bytes_per_second = 160 << 10,
                                 .jitter = 30ms};
constexpr int kFiles = 12;
// The attempts a content file gets.
constexpr std::size_t kAttempts = 5;

std::string mod_bytes(int i) {
    return std::string(6000 + 37 * i, static_cast<char>('a' + i % 26));
}

std::string mod_name(int i) {
    return fmt::format("mod-{:02}.jar", i);
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

const nlohmann::json* find_field(const HeadlessRun& run, int id, const char* field, nlohmann::json& out) {
    const auto* a = run.answer(id);
    const auto* v = a ? a->find(field) : nullptr;
    if (!v) return nullptr;
    out = testing::as_json(*v);
    return &out;
}

// The payloads of the pack's "installing_mods" events, in order.
std::vector<nlohmann::json> installing_events(const HeadlessRun& run, const std::string& id) {
    std::vector<nlohmann::json> out;
    for (const auto& l : run.lines) {
        const nlohmann::json j = testing::as_json(l);
        if (j.value("event", "") != "mod-download:progress") continue;
        if (j["payload"]["id"] == id && j["payload"]["phase"] == "installing_mods") out.push_back(j["payload"]);
    }
    return out;
}

class SlowLink : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(sys_tmp);
        env.set("TMPDIR", sys_tmp.string());
        services = testing::services_file(home, {{"modrinth_api", modrinth.server().origin()},
                                                 {"modrinth_cdn", cdn.server().origin()},
                                                 {"curseforge_api", curseforge.server().origin()},
                                                 {"curseforge_cdn", cf_cdn.origin()},
                                                 {"backend_content", images.origin()}});
        testing::write_file(launcher / "common.json",
                            R"({"link_resources":true,"parallel_downloads":2,"network_settings":{"request_timeout":1}})");
    }

    HeadlessSession session() { return HeadlessSession(home, {"--services", services.string(), "--wait-started"}); }

    std::vector<PackFile> pack_files(const std::string& tag, int count = kFiles) {
        std::vector<PackFile> files;
        for (int i = 0; i < count; ++i)
            files.push_back({"mods/" + mod_name(i), mod_bytes(i), fmt::format("P{}{}", tag, i),
                             fmt::format("v{}{}", tag, i)});
        return files;
    }

    // A CurseForge pack whose manifest requires `files`, served as file `id`.
    testing::curseforge::FileFixture cf_pack(std::int64_t id, const std::vector<testing::curseforge::FileFixture>& files) {
        nlohmann::json listed = nlohmann::json::array();
        for (const auto& f : files) {
            listed.push_back({{"projectID", 100 + f.id}, {"fileID", f.id}, {"required", true}});
            cf_files[f.id] = f;
        }
        const auto manifest = nlohmann::json{{"minecraft", {{"version", "1.20.1"}, {"modLoaders", nlohmann::json::array()}}},
                                             {"name", "CF"},
                                             {"files", listed}};
        const std::string name = fmt::format("cf{}.zip", id);
        return cf_cdn.file(id, name, testing::modpacks::zip_bytes(tmp.path(), name, {{"manifest.json", manifest.dump()}}));
    }

    // POST /v1/mods/files answers the files the packs above named.
    void answer_cf_files() {
        curseforge.server().handle("/v1/mods/files", [this](const testing::http::CapturedRequest& r) {
            nlohmann::json data = nlohmann::json::array();
            const auto asked_for = nlohmann::json::parse(r.body);
            for (const auto& asked : asked_for["fileIds"])
                if (auto it = cf_files.find(asked.get<std::int64_t>()); it != cf_files.end())
                    data.push_back(nlohmann::json::parse(testing::curseforge::file_json(it->second)));
            return Reply::json(nlohmann::json{{"data", data}}.dump());
        });
    }

    // Every pack file in place with its bytes, nothing half-written beside them.
    void expect_whole_mods(const std::string& id, int count = kFiles) {
        const fs::path mods = installs / id / "mods";
        for (int i = 0; i < count; ++i) EXPECT_EQ(testing::read_file(mods / mod_name(i)), mod_bytes(i)) << mod_name(i);
        for (const auto& name : names_in(mods)) EXPECT_FALSE(name.starts_with(".tmp")) << name;
    }

    testing::TempDir tmp{"slow-link"};
    fs::path home = tmp / "home";
    fs::path sys_tmp = tmp / "sys-tmp";
    fs::path launcher = home / "data" / ".wrenfold";
    fs::path installs = launcher / "installations";
    fs::path services;
    testing::http::ScopedEnv env;
    ShapedLink link{kPlayersLink};
    testing::modrinth::ModrinthFake modrinth;
    testing::modrinth::CdnServer cdn;
    testing::curseforge::CurseForgeFake curseforge;
    testing::curseforge::CdnServer cf_cdn;
    testing::modpacks::PackFixture packs{modrinth, cdn, tmp.path()};
    testing::http::ScriptedServer images;  // the news pictures' host
    std::map<std::int64_t, testing::curseforge::FileFixture> cf_files;
};

// Journeys of a pack of `GetParam()` files: the dozen of the other journeys,
// two at a time, and a pack of 200, eight at a time.
class SlowLinkPack : public SlowLink, public ::testing::WithParamInterface<int> {
  protected:
    void SetUp() override {
        SlowLink::SetUp();
        if (GetParam() > kFiles)
            testing::write_file(launcher / "common.json",
                                R"({"link_resources":true,"parallel_downloads":8,"network_settings":{"request_timeout":1}})");
    }
    int count() const { return GetParam(); }
};

// ---- journeys that must succeed ---------------------------------------------------

TEST_F(SlowLink, ModrinthPackInstalls) {
    packs.serve_versions("slowpack", {{"sv1", "1.0", packs.mrpack("sv1.mrpack", pack_files("a"))}});
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "slowpack"}, {"modpackName", "Slow"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump();
    expect_whole_mods(installed["id"]);
}

TEST_F(SlowLink, CurseForgePackInstalls) {
    std::vector<testing::curseforge::FileFixture> files;
    for (int i = 0; i < kFiles; ++i) files.push_back(cf_cdn.file(11 + i, mod_name(i), mod_bytes(i)));
    curseforge.files("4242", {cf_pack(5001, files)});
    answer_cf_files();
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "curseforge"}, {"modpackId", "4242"}, {"modpackName", "CF"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << installed.dump() << run.stderr_text;
    expect_whole_mods(installed["id"]);
}

// An update to a version whose files are all new, then a reinstall of it.
TEST_F(SlowLink, ModrinthPackUpdatesAndReinstalls) {
    const std::string v1 = packs.mrpack("uv1.mrpack", pack_files("a", 2));
    const std::string v2 = packs.mrpack("uv2.mrpack", pack_files("b"));
    packs.serve_versions("upack", {{"uv2", "2.0", v2}, {"uv1", "1.0", v1}});
    auto s = session();
    s.send(invocation(1, "install_modpack",
                      {{"source", "modrinth"}, {"modpackId", "upack"}, {"modpackName", "Upd"}, {"versionId", "uv1"}}));
    ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(60)));
    s.send(invocation(2, "apply_modpack_update", {{"id", "Upd"}, {"versionId", "uv2"}, {"backupSaves", false}}));
    ASSERT_TRUE(s.wait_for_answer(2, std::chrono::seconds(60)));
    // The reinstall fetches every file again: the store is emptied of them first.
    s.send(invocation(3, "reinstall_modpack", {{"id", "Upd"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    ASSERT_TRUE(ok_json(run, 1).is_object()) << ok_json(run, 1).dump();
    const nlohmann::json updated = ok_json(run, 2);
    ASSERT_TRUE(updated.is_object()) << updated.dump();
    EXPECT_EQ(updated["linked_modpack"]["version_id"], "uv2");
    const nlohmann::json reinstalled = ok_json(run, 3);
    ASSERT_TRUE(reinstalled.is_object()) << reinstalled.dump();
    expect_whole_mods("Upd");
}

// A mod with required dependencies, each of them behind the slow link too.
TEST_F(SlowLink, AModificationComesWithItsRequiredDependencies) {
    std::vector<testing::modrinth::DependencyFixture> deps;
    for (int i = 1; i < 7; ++i) {
        const std::string project = fmt::format("dep{}", i);
        modrinth.versions(project, {{.id = project + "v", .project_id = project, .files = {cdn.file(mod_name(i), mod_bytes(i))}}});
        deps.push_back({.project_id = project});
    }
    modrinth.versions("main", {{.id = "mainv", .project_id = "main", .files = {cdn.file(mod_name(0), mod_bytes(0))},
                                .dependencies = deps}});
    auto s = session();
    s.send(R"({"id":1,"cmd":"add_installation","args":{"installation":)" +
           json::to_text(installation::model::Installation::make("Alpha", "1.21")) + "}}");
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(invocation(2, "download_modification", {{"source", "modrinth"},
                                                   {"installationId", "Alpha"},
                                                   {"modificationId", "main"},
                                                   {"modificationName", "Main"},
                                                   {"gameVersion", "1.21"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(ok_json(run, 2), mod_name(0));
    expect_whole_mods("Alpha", 7);
}

// News pictures that each take longer than the time-out to arrive, asked
// for at once as the news page does.
TEST_F(SlowLink, NewsPicturesLongerThanTheTimeOutArrive) {
    std::vector<std::string> pictures;
    auto s = session();
    for (int i = 0; i < 4; ++i) {
        pictures.push_back(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(120 << 10, static_cast<char>('a' + i)));
        const std::string path = fmt::format("/uploads/news-{}.png", i);
        images.route(path, Reply::text(pictures.back()).header("Content-Type", "image/png"));
        s.send(invocation(i + 1, "get_news_image", {{"url", images.url(path)}}));
    }
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(testing::bytes_of(run.answer(i + 1)) == pictures[i])
            << i << ": " << testing::error_of(run.answer(i + 1));
}

// Skin textures that each take longer than the time-out to arrive.
TEST_F(SlowLink, SkinTexturesLongerThanTheTimeOutArrive) {
    std::vector<std::string> textures;
    auto s = session();
    for (int i = 0; i < 2; ++i) {
        textures.push_back(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(150 << 10, static_cast<char>('k' + i)));
        const std::string path = fmt::format("/texture/skin-{}", i);
        images.route(path, Reply::text(textures.back()).header("Content-Type", "image/png"));
        s.send(invocation(i + 1, "fetch_texture", {{"url", images.url(path)}}));
    }
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int i = 0; i < 2; ++i)
        EXPECT_TRUE(testing::bytes_of(run.answer(i + 1)) == textures[i])
            << i << ": " << testing::error_of(run.answer(i + 1));
}

// ---- faults in the middle of a body -----------------------------------------------

// A pack file whose body stops for longer than the silence limit on its
// first attempt, or the pack's archive broken off in its body before any of
// its files, is tried again and the pack installs whole.
TEST_F(SlowLink, AStallPastTheSilenceLimitIsTriedAgain) {
    const struct {
        const char* project;
        LinkFault fault;
    } cases[] = {
        {"stallpack", {.target = mod_name(7), .answer = 1, .after_bytes = 2000, .action = LinkFault::Action::Stall}},
        // The archive is the fake's only "file.jar"; the pack's files keep their names.
        {"cutpack", {.target = "/file.jar", .answer = 1, .after_bytes = 100, .action = LinkFault::Action::Reset}},
    };
    std::size_t faults = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.project);
        const std::string version = std::string(c.project) + "-1";
        packs.serve_versions(c.project, {{version, "1.0", packs.mrpack(version + ".mrpack", pack_files(c.project))}});
        link.fault(c.fault);
        auto s = session();
        s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", c.project}, {"modpackName", c.project}}));
        const HeadlessRun run = s.finish();
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
        EXPECT_EQ(link.faults_hit(), ++faults);
        const nlohmann::json installed = ok_json(run, 1);
        ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(1));
        expect_whole_mods(installed["id"]);
    }
}

// A pack file that stalls on every attempt fails as timed out or too slow,
// naming the file; the install is undone and no half file is left where a
// whole one belongs.
TEST_F(SlowLink, AFileThatStallsOnEveryAttemptFailsByName) {
    packs.serve_versions("stallpack", {{"st1", "1.0", packs.mrpack("st1.mrpack", pack_files("s"))}});
    for (std::size_t answer = 1; answer <= kAttempts; ++answer)
        link.fault({.target = mod_name(7), .answer = answer, .after_bytes = 2000, .action = LinkFault::Action::Stall});
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "stallpack"}, {"modpackName", "Stall"}}));
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(link.faults_hit(), kAttempts);
    nlohmann::json kind, subject;
    ASSERT_TRUE(find_field(run, 1, "kind", kind)) << testing::error_of(run.answer(1));
    EXPECT_TRUE(kind == "timeout" || kind == "slow") << kind.dump();
    ASSERT_TRUE(find_field(run, 1, "subject", subject)) << testing::error_of(run.answer(1));
    EXPECT_EQ(subject, "mods/" + mod_name(7));
    EXPECT_EQ(ok_json(run, 2), nlohmann::json::array());
    EXPECT_FALSE(fs::exists(installs / "Stall" / "mods" / mod_name(7)));
}

// The whole link goes silent for twice the silence limit in the middle of a
// file: the transfers under way fail, are tried again once it is back, and
// the pack installs whole. Its events count bytes of the bytes the index
// gives as they come, say when the transfers wait for the server and try
// again, and move on once the bytes do.
TEST_P(SlowLinkPack, APackInstallsThroughAnOutageTwiceTheSilenceLimit) {
    packs.serve_versions("outpack", {{"ou1", "1.0", packs.mrpack("ou1.mrpack", pack_files("o", count()))}});
    link.fault({.target = mod_name(count() / 2), .answer = 1, .after_bytes = 2000, .action = LinkFault::Action::Outage,
                .stall = 2s});
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "outpack"}, {"modpackName", "Out"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(link.faults_hit(), 1u);
    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(1));
    expect_whole_mods(installed["id"], count());

    std::uint64_t all = 0;
    for (int i = 0; i < count(); ++i) all += mod_bytes(i).size();
    const auto events = installing_events(run, "outpack");
    ASSERT_FALSE(events.empty());
    bool retried = false, between = false, moved_on = false;
    std::optional<std::uint64_t> waited_at;
    std::set<std::uint64_t> counts;
    for (const auto& e : events) {
        const auto bytes = e["bytes"].get<std::uint64_t>();
        EXPECT_EQ(e["bytes_total"], all) << e.dump();
        EXPECT_LE(bytes, all) << e.dump();
        if (e.value("link", "") == "waiting" && !waited_at) waited_at = bytes;
        if (e.value("link", "") == "retrying") {
            // The first retry is the second attempt; a file the outage caught twice may say more.
            if (!retried) {
                EXPECT_EQ(e["attempt"], 2) << e.dump();
            }
            EXPECT_LE(e["attempt"].get<std::size_t>(), kAttempts) << e.dump();
            EXPECT_EQ(e["attempts"], kAttempts) << e.dump();
            retried = true;
        }
        moved_on = moved_on || (waited_at && bytes > *waited_at && !e.contains("link"));
        between = between || (bytes > 0 && bytes < all);
        counts.insert(bytes);
    }
    EXPECT_TRUE(waited_at);
    EXPECT_TRUE(retried);
    EXPECT_TRUE(moved_on) << "bytes counted again once the link is back";
    EXPECT_TRUE(between) << "bytes counted as they come, not only by whole files";
    EXPECT_GE(counts.size(), static_cast<std::size_t>(kFiles)) << "the events keep coming while bytes move";
    EXPECT_EQ(events.back()["bytes"], all);
    EXPECT_FALSE(events.back().contains("link")) << events.back().dump();
}

// An edge that resets every third new connection before it answers: each
// file so refused is tried again and the pack installs whole.
TEST_P(SlowLinkPack, APackInstallsWhenEveryThirdConnectionIsReset) {
    packs.serve_versions("edgepack", {{"ed1", "1.0", packs.mrpack("ed1.mrpack", pack_files("e", count()))}});
    auto s = session();
    LinkShape edge = kPlayersLink;
    edge.reset_every_nth_connection = 3;
    const ShapedLink resetting(edge);
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "edgepack"}, {"modpackName", "Edge"}}));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_GE(resetting.connections_reset(), 1u);
    const nlohmann::json installed = ok_json(run, 1);
    ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(1));
    expect_whole_mods(installed["id"], count());
}

INSTANTIATE_TEST_SUITE_P(Sizes, SlowLinkPack, ::testing::Values(kFiles, 200),
                         [](const auto& info) { return fmt::format("Files{}", info.param); });

// A pack file the server refuses on every attempt fails the install naming
// it; what arrived whole before is kept, and the same install asked again
// requests only the files not kept.
TEST_F(SlowLink, InstallingAgainAfterAFailedFileAsksOnlyForWhatWasNotKept) {
    auto files = pack_files("k");
    constexpr int kRefused = 7;
    files[kRefused].replies = std::vector<Reply>(kAttempts, Reply::status(503));
    files[kRefused].replies.push_back(Reply::text(files[kRefused].bytes));
    packs.serve_versions("keptpack", {{"kp1", "1.0", packs.mrpack("kp1.mrpack", files)}});
    const auto requests_of = [&](const PackFile& f) {
        return cdn.server().requests(fmt::format("/data/{}/versions/{}/{}", f.project, f.version,
                                                 f.path.substr(f.path.rfind('/') + 1))).size();
    };
    const auto install = [](int id) {
        return invocation(id, "install_modpack", {{"source", "modrinth"}, {"modpackId", "keptpack"}, {"modpackName", "Kept"}});
    };
    auto s = session();
    s.send(install(1));
    ASSERT_TRUE(s.wait_for_answer(1, std::chrono::seconds(120)));
    std::vector<std::size_t> before;
    for (const auto& f : files) before.push_back(requests_of(f));
    const std::vector<std::string> kept = names_in(launcher / "cache" / "kept-downloads");
    s.send(install(2));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    nlohmann::json subject;
    ASSERT_TRUE(find_field(run, 1, "subject", subject)) << testing::error_of(run.answer(1));
    EXPECT_EQ(subject, "mods/" + mod_name(kRefused));
    EXPECT_EQ(before[kRefused], kAttempts);
    EXPECT_FALSE(kept.empty()) << "the files that came before the failure";
    const nlohmann::json installed = ok_json(run, 2);
    ASSERT_TRUE(installed.is_object()) << testing::error_of(run.answer(2));
    expect_whole_mods(installed["id"]);
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, files[i].bytes);
        const bool was_kept = std::find(kept.begin(), kept.end(), sha1) != kept.end();
        EXPECT_EQ(requests_of(files[i]) - before[i], was_kept ? 0u : 1u) << files[i].path;
    }
}

// A reset in the middle of a file: the install either fetched it again and
// has every file whole, or failed naming it and left nothing behind.
TEST_F(SlowLink, AResetInTheMiddleOfAFileIsRetriedOrNamed) {
    packs.serve_versions("resetpack", {{"rs1", "1.0", packs.mrpack("rs1.mrpack", pack_files("r"))}});
    link.fault({.target = mod_name(5), .answer = 1, .after_bytes = 3000, .action = LinkFault::Action::Reset});
    auto s = session();
    s.send(invocation(1, "install_modpack", {{"source", "modrinth"}, {"modpackId", "resetpack"}, {"modpackName", "Reset"}}));
    s.send(invocation(2, "get_all_installations", nlohmann::json::object()));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(link.faults_hit(), 1u);
    const nlohmann::json installed = ok_json(run, 1);
    if (installed.is_object()) {
        expect_whole_mods(installed["id"]);
    } else {
        nlohmann::json subject;
        ASSERT_TRUE(find_field(run, 1, "subject", subject)) << testing::error_of(run.answer(1));
        EXPECT_EQ(subject, "mods/" + mod_name(5));
        EXPECT_EQ(ok_json(run, 2), nlohmann::json::array());
        EXPECT_FALSE(fs::exists(installs / "Reset" / "mods" / mod_name(5)));
    }
}

}  // namespace
}  // namespace wrenfold::journeys
