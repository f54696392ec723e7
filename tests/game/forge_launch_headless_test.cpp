// Forge and NeoForge installations started through the headless launcher:
// the first start fetches and checks the installer, runs it, fetches its
// libraries and runs the game on Java 17; a second start runs no installer
// and fetches nothing already there.

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/headless.hpp"
#include "support/loaders/fake_installer_pack.hpp"
#include "support/loaders/loader_fakes.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game {
namespace {

namespace fs = std::filesystem;
namespace loaders = wrenfold::testing::loaders;
using installation::model::Installation;
using installation::model::LoaderType;
using wrenfold::testing::read_file;
using wrenfold::testing::write_file;
using wrenfold::testing::zip::write_zip;
using wrenfold::testing::http::Reply;

class HeadlessForgeLaunch : public ::testing::TestWithParam<bool> {
  protected:
    void SetUp() override {
        neo = GetParam();
        fs::create_directories(launch);
        loaders::link_java17(launch, "java-runtime-gamma");
        services.server.route(
            "/mc/game/version_manifest_v2.json",
            Reply::json(fmt::format(R"({{"latest":{{"release":"1.20.1","snapshot":"1.20.1"}},"versions":[)"
                                    R"({{"id":"1.20.1","type":"release","url":"{}",)"
                                    R"("releaseTime":"2023-06-12T13:25:51+00:00"}}]}})",
                                    services.server.url("/mojang/1.20.1.json"))));
        const std::string library = services.artifact("org/lib/1/lib-1.jar", services.game_jar, "/files/lib.jar");

        auto entries = wrenfold::testing::loaders::fake_installer_classes();
        entries.push_back({"install_profile.json", R"({"version":"upstream"})"});
        entries.push_back(
            {"fake/version.json",
             fmt::format(R"({{"id":"${{id}}","inheritsFrom":"1.20.1","mainClass":"ScriptedGame",)"
                         R"("arguments":{{"game":["out:Setting user: Player","wait-file:{}","exit:0"],"jvm":[]}},)"
                         R"("libraries":[{{"name":"org:lib:1","downloads":{{"artifact":{}}}}}]}})",
                         go.string(), library)});
        entries.push_back({"fake/script.txt", "exit 0\n"});
        write_zip(home / "installer.jar", entries);
        const std::string installer = read_file(home / "installer.jar");
        services.server.route(installer_path(), Reply::text(installer));
        services.server.route(installer_path() + ".sha1",
                              Reply::text(digest::hash_hex(digest::Algorithm::Sha1, installer)));

        const std::string origin = services.server.origin();
        services_json = wrenfold::testing::services_file(home.path(), {{"mojang_meta", origin},
                                                                       {"mojang_resources", origin},
                                                                       {"mojang_libraries", origin},
                                                                       {"forge_maven", origin + "/maven"},
                                                                       {"neoforge_maven", origin + "/neo"}});
    }

    std::string installer_path() const {
        return neo ? "/neo/releases/net/neoforged/neoforge/20.2.3/neoforge-20.2.3-installer.jar"
                   : "/maven/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    }
    std::string id() const { return neo ? "1.20.1-neoforge-20.2.3" : "1.20.1-forge-47.2.0"; }
    std::size_t installer_runs() const { return wrenfold::testing::loaders::fake_installer_runs(launch); }

    std::string installation_json() const {
        auto record = Installation::make("Forge", "1.20.1");
        record.modloader = installation::model::Modloader{neo ? LoaderType::NeoForge : LoaderType::Forge,
                                                          std::string(neo ? "20.2.3" : "47.2.0")};
        record.launch_directory = launch.string();
        record.game_directory = (home / "game").string();
        return json::to_text(record);
    }

    // One start through to the game's end.
    void start(wrenfold::testing::HeadlessSession& session, int n) {
        std::error_code ec;
        fs::remove(go, ec);
        session.send(fmt::format(R"({{"id":{},"cmd":"start_minecraft","args":{{"installation":"{}"}}}})", n,
                                 installation_id));
        EXPECT_TRUE(session.wait_for_answer(n));
        const auto count = ++starts;
        const auto played = [&] {
            std::size_t seen = 0;
            for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
                if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == "profile:played_time")
                    ++seen;
            return seen >= count;
        };
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(240);
        while (!played() && std::chrono::steady_clock::now() < deadline) {
            // The game waits for this file; it is written until the game has ended.
            write_file(go, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(played()) << "start " << n;
    }

    loaders::LoaderServices services{read_file(wrenfold::testing::fake_game::jar())};
    wrenfold::testing::TempDir home{"headless-forge"};
    fs::path launch = home / "launch";
    fs::path go = home / "go";
    fs::path services_json;
    std::string installation_id;
    std::size_t starts = 0;
    bool neo = false;
};

TEST_P(HeadlessForgeLaunch, FirstStartInstallsASecondRunsNoInstaller) {
    wrenfold::testing::HeadlessSession session(home.path(), {"--wait-started", "--services", services_json.string()});
    session.send(R"({"id":1,"cmd":"add_free_account","args":{"name":"Player"}})");
    ASSERT_TRUE(session.wait_for_answer(1));
    session.send(R"({"id":2,"cmd":"add_installation","args":{"installation":)" + installation_json() + "}}");
    ASSERT_TRUE(session.wait_for_answer(2));
    for (const auto& l : wrenfold::testing::headless_detail::read_lines(home / "stdout.txt"))
        if (const auto* n = l.find("id"); n && n->is_number() && n->number_text() == "2")
            if (const auto* ok = l.find("ok"); ok && ok->find("id")) installation_id = ok->find("id")->as_string();
    ASSERT_FALSE(installation_id.empty());

    start(session, 3);
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_TRUE(fs::exists(launch / "versions" / id() / (id() + ".json")));
    EXPECT_EQ(read_file(launch / "libraries/org/lib/1/lib-1.jar"), services.game_jar);
    const auto installer_requests = services.server.requests(installer_path()).size();
    const auto library_requests = services.server.requests("/files/lib.jar").size();
    EXPECT_GE(installer_requests, 1u);

    start(session, 4);
    EXPECT_EQ(installer_runs(), 1u);
    EXPECT_EQ(services.server.requests(installer_path()).size(), installer_requests);
    EXPECT_EQ(services.server.requests("/files/lib.jar").size(), library_requests);

    const auto run = session.finish();
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int n = 3; n <= 4; ++n) EXPECT_EQ(wrenfold::testing::error_of(run.answer(n)), "(no error)") << n;
}

INSTANTIATE_TEST_SUITE_P(ForgeAndNeoForge, HeadlessForgeLaunch, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NeoForge" : "Forge"; });

}  // namespace
}  // namespace wrenfold::game
