#include <sys/stat.h>

#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "coop/mods.hpp"
#include "installation/commands.hpp"
#include "installation/resource_store/fixture.hpp"
#include "ipc/invoke.hpp"
#include "platform/download/part_file.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/modrinth/fake.hpp"
#include "support/small_disk.hpp"

namespace wrenfold::coop::mods {
namespace {

namespace fs = std::filesystem;
using model::ContentKind;
using model::ModRef;
using testing::http::Reply;
using testing::modrinth::CdnServer;
using testing::modrinth::ModrinthFake;
using wrenfold::runtime::testing::block_on;

class LobbyMods : public testing::ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        auto s = config::common_config::COMMON_CONFIG->lock();
        s->link_resources = false;
        s->network_settings.modrinth_base_url = api.base_url();
        s->network_settings.modrinth_api_key.reset();
        s->network_settings.modrinth_cdn_base_url.reset();
        s->parallel_downloads = 1;
    }
    void TearDown() override {
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->network_settings = {};
            s->parallel_downloads = 8;
        }
        ResourceStoreTest::TearDown();
    }

    installation::Installation target() {
        use_installations({"inst"});
        return *installation::get_installation("inst");
    }
    // A Modrinth version `id` of project `project` with one file.
    void serve(const std::string& project, const std::string& id, const std::string& file) {
        api.version({.id = id, .project_id = project, .version_number = id, .files = {cdn.file(file, "bytes " + id)}});
    }
    static ModRef entry(std::string project, std::string version, std::string name,
                        ContentKind kind = ContentKind::Mod, std::string source = "modrinth") {
        return ModRef{std::move(source), std::move(project), std::move(version), "", std::move(name), kind};
    }
    std::string run_install(const installation::Installation& i, std::vector<ModRef> entries) {
        try {
            block_on(install(i, std::move(entries)));
            return "ok";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    ModrinthFake api;
    CdnServer cdn;
};

TEST_F(LobbyMods, InstallsOneAtATimeWithProgressAndRecordsOrigins) {
    const auto inst = target();
    serve("a", "a1", "a.jar");
    serve("b", "b1", "b.jar");
    serve("p", "p1", "pack.zip");
    EXPECT_EQ(run_install(inst, {entry("a", "a1", "Alpha"), entry("b", "b1", ""),
                                 entry("p", "p1", "Pack", ContentKind::ResourcePack)}),
              "ok");
    EXPECT_EQ(window->payloads("lobby:mods"),
              (std::vector<std::string>{
                  R"({"current":0,"total":3,"name":"Alpha","phase":"installing"})",
                  R"({"current":1,"total":3,"name":"Alpha","phase":"installing"})",
                  R"({"current":1,"total":3,"name":"b","phase":"installing"})",
                  R"({"current":2,"total":3,"name":"b","phase":"installing"})",
                  R"({"current":2,"total":3,"name":"Pack","phase":"installing"})",
                  R"({"current":3,"total":3,"name":"Pack","phase":"installing"})",
                  R"({"current":3,"total":3,"name":"","phase":"done"})",
              }));
    EXPECT_TRUE(window->payloads("lobby:mods_failed").empty());
    EXPECT_TRUE(fs::exists(installs / "inst" / "resourcepacks" / "pack.zip"));

    testing::write_file(installs / "inst" / "mods" / "local.jar", "x");
    const auto share = share_of("inst");
    ASSERT_EQ(share.mods.size(), 3u);
    EXPECT_EQ(share.mods[0].kind, ContentKind::Mod);
    EXPECT_EQ(share.mods[2].kind, ContentKind::ResourcePack);
    EXPECT_EQ(share.mods[2].project_id, "p");
    EXPECT_EQ(share.mods[2].version_id, "p1");
    EXPECT_EQ(share.local_only, std::vector<std::string>{"local"});
    const auto answer = ipc::invoke("get_lobby_mod_share", R"({"installationId":"inst"})");
    EXPECT_EQ(answer.json, json::to_text(share));
    EXPECT_EQ(ipc::invoke("get_lobby_mod_share", R"({"installationId":"none"})").json,
              R"({"mods":[],"local_only":[]})");

    // Nothing is missing any more; a project id in another case is.
    auto lobby = share.mods;
    lobby[0].source = "Modrinth";
    EXPECT_TRUE(missing_entries(lobby, share.mods).empty());
    lobby[1].project_id = "B";
    EXPECT_EQ(missing_entries(lobby, share.mods), std::vector<ModRef>{lobby[1]});
    EXPECT_EQ(missing_entries(lobby, {}), lobby);
}

TEST_F(LobbyMods, FailedModsAreReportedAndFailedPacksOnlyLogged) {
    const auto inst = target();
    serve("a", "a1", "a.jar");
    testing::LogCapture logs;
    EXPECT_EQ(run_install(inst, {entry("gone", "g1", "Gone"), entry("a", "a1", "Alpha"),
                                 entry("gh", "1", "Hub", ContentKind::Mod, "github"),
                                 entry("sp", "s1", "Shiny", ContentKind::Shader)}),
              "lobby.error.modsInstallFailed");
    EXPECT_TRUE(fs::exists(installs / "inst" / "mods" / "a.jar"));
    EXPECT_EQ(window->payloads("lobby:mods_failed"), std::vector<std::string>{R"(["Gone","Hub"])"});
    EXPECT_EQ(window->payloads("lobby:mods").back(), R"({"current":4,"total":4,"name":"","phase":"done"})");
    EXPECT_EQ(logs.matching("coop: failed to install Hub: Unknown source: github").size(), 1u);
    EXPECT_EQ(logs.matching("coop: failed to install Shiny: ").size(), 1u);

    window->clear();
    EXPECT_EQ(run_install(inst, {entry("sp", "s1", "Shiny", ContentKind::Shader), entry("a", "a1", "Alpha")}), "ok");
    EXPECT_TRUE(window->payloads("lobby:mods_failed").empty());
}

TEST_F(LobbyMods, AFileInPlaceOfTheFolderStopsTheRun) {
    const auto inst = target();
    serve("a", "a1", "a.jar");
    fs::remove_all(installs / "inst" / "mods");
    testing::write_file(installs / "inst" / "mods", "not a folder");
    const auto result = run_install(inst, {entry("a", "a1", "Alpha"), entry("b", "b1", "Beta")});
    EXPECT_NE(result, "ok");
    EXPECT_NE(result, "lobby.error.modsInstallFailed");
    for (const auto& p : window->payloads("lobby:mods")) EXPECT_EQ(p.find("done"), std::string::npos) << p;
    EXPECT_TRUE(window->payloads("lobby:mods_failed").empty());
}

TEST_F(LobbyMods, EveryFileSystemTheModsWentToIsMadeDurable) {
    // The content folders on disks of their own, as players keep mods on a bigger drive.
    testing::SmallDisk mods_disk(8, "lobby-mods");
    testing::SmallDisk packs_disk(8, "lobby-packs");
    if (!mods_disk.mounted()) GTEST_SKIP() << mods_disk.skip_reason();
    const auto inst = target();
    const fs::path game = installs / "inst";
    fs::remove_all(game / "mods");
    fs::remove_all(game / "resourcepacks");
    fs::create_symlink(mods_disk.path(), game / "mods");
    fs::create_symlink(packs_disk.path(), game / "resourcepacks");
    serve("a", "a1", "a.jar");
    serve("p", "p1", "pack.zip");
    std::mutex mutex;
    std::set<dev_t> synced;
    const download::SyncWatch watch([&](const fs::path& folder) {
        struct stat st {};
        ASSERT_EQ(::stat(folder.c_str(), &st), 0);
        std::lock_guard lock(mutex);
        synced.insert(st.st_dev);
    });
    EXPECT_EQ(run_install(inst, {entry("a", "a1", "Alpha"), entry("p", "p1", "Pack", ContentKind::ResourcePack)}),
              "ok");
    EXPECT_TRUE(fs::exists(mods_disk.path() / "a.jar"));
    const auto device = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_dev;
    };
    std::lock_guard lock(mutex);
    EXPECT_EQ(synced, (std::set<dev_t>{device(game), device(mods_disk.path()), device(packs_disk.path())}));
}

}  // namespace
}  // namespace wrenfold::coop::mods
