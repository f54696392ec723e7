// The quick start's choices of loader and OptiFine builds and its refusals.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/quick_start.hpp"
#include "installation/fixture.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "profile/profiles_manager.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::game {
namespace {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using namespace std::chrono_literals;
using installation::model::Installation;
using installation::model::LoaderType;
using installation::model::Modloader;
using wrenfold::testing::write_file;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// Lets a plain test body run a coroutine to its end. The limit keeps a launch that never finishes
// from blocking the test run.
void block_on(boost::asio::awaitable<void> body) {
    runtime::spawn(runtime::with_timeout(std::move(body), 120s)).wait();
}

// A version folder with its JSON file (unless `with_json` is false), modified at `seconds`.
void version_folder(const fs::path& versions, const std::string& name, long seconds, bool with_json = true) {
    const fs::path dir = versions / name;
    fs::create_directories(dir);
    if (with_json) write_file(dir / (name + ".json"), "{}");
    // The two entries are access and modification time. They are set last because creating the
    // JSON file inside the folder updates the folder's modification time.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
}

// Each folder isolates one rule, and the ones to be ignored for Forge carry newer times, so a
// missing rule would change the answer. For Forge, 48.0.0 lacks its JSON file and the times 4000
// and 5000 belong to another loader and another game version, which leaves 47.2.0 ahead of 47.1.0.
TEST(InstalledLoaderVersion, TheNewestFolderWithItsJsonOfThatLoaderAndGameVersion) {
    wrenfold::testing::TempDir tmp("loaders");
    const fs::path versions = tmp / "versions";
    version_folder(versions, "1.20.1-forge-47.1.0", 1000);
    version_folder(versions, "1.20.1-forge-47.2.0", 2000);
    version_folder(versions, "1.20.1-forge-48.0.0", 3000, false);  // no JSON file
    version_folder(versions, "1.20.1-neoforge-47.1.99", 4000);     // not "-forge-"
    version_folder(versions, "1.20.10-forge-50.0.0", 5000);        // another game version
    version_folder(versions, "1.20.1-fabric-", 1000);

    EXPECT_EQ(installed_loader_version_in(versions, LoaderType::Forge, "1.20.1"), "47.2.0");
    EXPECT_EQ(installed_loader_version_in(versions, LoaderType::NeoForge, "1.20.1"), "47.1.99");
    // The folder name ends right after the loader, so the version is an empty string. That differs
    // from nullopt, which means no matching folder was found.
    EXPECT_EQ(installed_loader_version_in(versions, LoaderType::Fabric, "1.20.1"), "");
    EXPECT_EQ(installed_loader_version_in(versions, LoaderType::Quilt, "1.20.1"), std::nullopt);
    // A versions directory that does not exist is treated like one without a match.
    EXPECT_EQ(installed_loader_version_in(tmp / "missing", LoaderType::Forge, "1.20.1"), std::nullopt);
}

// Fixture that launches through the quick start with its services pointed at a scripted server and
// one free account selected. Tests judge a launch by the window's error and state events and by
// the logged line that names the resolved loader.
class QuickStart : public wrenfold::testing::InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // The replacement is global and outlives the test object, which is why TearDown resets it.
        for (const char* origin : {"fabric_meta", "mojang_meta", "mojang_resources", "mojang_libraries", "forge_maven"})
            config::origins::replace(origin, server.origin());
        auto doc = profile::PROFILES_CONFIG->lock();
        const auto p = profile::FreeProfile::named("Player");
        doc->accounts = {p};
        // The selected profile is referred to by id, so it must be the id of an entry in
        // `accounts`.
        doc->current_profile = p.unique_id;
    }
    void TearDown() override {
        config::origins::reset();
        InstallationTest::TearDown();
    }

    static Installation record(std::optional<LoaderType> loader) {
        auto r = Installation::make("quick", "1.20.1");
        // The recorded build is deliberately useless. A resolved line such as "Forge 47.2.0"
        // therefore shows that the quick start chose the build itself.
        if (loader) r.modloader = Modloader{*loader, std::string("stale")};
        return r;
    }
    // An error payload without a "message" field is returned whole, so an unexpected shape shows
    // up in the comparison.
    std::vector<std::string> errors() const {
        std::vector<std::string> out;
        for (const auto& p : window->payloads("game:error")) {
            const json::Value error = json::parse(p);
            out.push_back(error.find("message") ? error.find("message")->as_string() : p);
        }
        return out;
    }
    // Returns the latest match, since one capture may span several launches, and an empty string
    // when no launch got as far as resolving.
    std::string resolved_line(const wrenfold::testing::LogCapture& logs) const {
        const auto lines = logs.matching("Starting fast Minecraft resolved");
        return lines.empty() ? "" : lines.back().message;
    }
    std::vector<std::string> states() const { return window->payloads("game_manager:state"); }

    wrenfold::testing::http::DirectEnv env;
    ScriptedServer server;
};

TEST_F(QuickStart, OptiFineBesideFabricIsRefusedBeforeTheAccountIsLookedAt) {
    // A Fabric build is on offer, so the refusal can only come from the combination with OptiFine
    // and not from a missing loader version.
    server.route("/v2/versions/loader/1.20.1", Reply::json(R"([{"loader":{"maven":"m","version":"0.15.0"}}])"));
    wrenfold::testing::LogCapture logs;
    block_on(start_fast_minecraft_task(record(LoaderType::Fabric), true));
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "OptiFine несовместим с Fabric: он работает только с Forge или без загрузчика модов"});
    // "Idle" is the only state sent: the launch is refused before it announces any other, yet the
    // page is still told that nothing runs.
    EXPECT_EQ(states(), std::vector<std::string>{R"(["quick","Idle"])"});
    EXPECT_EQ(resolved_line(logs), "");
}

TEST_F(QuickStart, ForgeBuildsComeFromTheCatalogueAndAnEmptyOneIsRefusedClearly) {
    auto catalogue = wrenfold::testing::small_catalogue();
    // The recommended build wins and the latest is the fallback: 1.20.1 has no recommendation and
    // resolves to 47.2.0, while 1.20.4 resolves to 49.0.30 although 49.0.50 is newer.
    catalogue.forge_versions = {{.minecraft_version = "1.20.1", .recommended = std::nullopt, .latest = "47.2.0"},
                                {.minecraft_version = "1.20.4", .recommended = "49.0.30", .latest = "49.0.50"}};
    vlr::set_version_repository(catalogue);
    wrenfold::testing::LogCapture logs;

    // The installer's published digest is unusable: the install stops and its error reaches the user.
    const std::string installer = "/net/minecraftforge/forge/1.20.1-47.2.0/forge-1.20.1-47.2.0-installer.jar";
    server.route(installer, Reply::status(200));
    // Stops the install at its digest check, so this case can cover the build choice and the error
    // path without a real installer.
    server.route(installer + ".sha1", Reply::text("not a digest"));
    block_on(start_fast_minecraft_task(record(LoaderType::Forge), std::nullopt));
    EXPECT_EQ(resolved_line(logs), "Starting fast Minecraft resolved: id=quick, version=1.20.1, modloader=Some(Forge 47.2.0)");
    EXPECT_EQ(errors(), std::vector<std::string>{fmt::format("{}.sha1 is not a SHA-1 digest",
                                                             server.url(installer))});

    window->clear();
    auto r = record(LoaderType::Forge);
    r.version = "1.20.4";
    block_on(start_fast_minecraft_task(r, false));
    EXPECT_EQ(resolved_line(logs), "Starting fast Minecraft resolved: id=quick, version=1.20.4, modloader=Some(Forge 49.0.30)");

    // Clears the recorded events only; `logs` keeps its lines, which is why resolved_line() looks
    // at the last one.
    window->clear();
    r.version = "1.19.2";  // not in the catalogue: an empty build, which the launch refuses
    block_on(start_fast_minecraft_task(r, false));
    // A version the catalogue does not know leaves the build empty, and the launch ends with an
    // error that names what is missing instead of requesting an installer.
    EXPECT_EQ(errors(), std::vector<std::string>{"Required data is missing: the Forge build to install"});
    EXPECT_EQ(states().back(), R"(["quick","Idle"])");
}

TEST_F(QuickStart, WithoutTheCatalogueAnInstalledBuildIsUsedOrTheFailureShown) {
    *vlr::VERSION_REPOSITORY.lock() = nullptr;
    wrenfold::testing::LogCapture logs;
    // Neither a catalogue nor an installed folder exists yet, so the reason for the missing list
    // is passed on to the user.
    block_on(start_fast_minecraft_task(record(LoaderType::NeoForge), std::nullopt));
    EXPECT_EQ(errors(), std::vector<std::string>{
                            "Не удалось получить список версий NeoForge для 1.20.1: Version repository not initialized"});
    EXPECT_EQ(states(), std::vector<std::string>{R"(["quick","Idle"])"});

    window->clear();
    // The same launch now finds an installed build, and 47.1.80 is taken from the folder name.
    version_folder(game / "versions", "1.20.1-neoforge-47.1.80", 1000);
    block_on(start_fast_minecraft_task(record(LoaderType::NeoForge), std::nullopt));
    // The fallback is logged with its cause, so that a launch with a possibly older build can be
    // explained.
    EXPECT_FALSE(logs.matching("NeoForge version list unavailable (Version repository not initialized); using the "
                               "installed 47.1.80")
                     .empty());
    EXPECT_EQ(resolved_line(logs),
              "Starting fast Minecraft resolved: id=quick, version=1.20.1, modloader=Some(NeoForge 47.1.80)");
}

TEST_F(QuickStart, OptiFineBuildChoiceAndItsAbsence) {
    auto catalogue = wrenfold::testing::small_catalogue();
    // Neither entry names a Forge build: one says "N/A" and the other has no value. Both must
    // count as unsupported when Forge is requested.
    catalogue.optifine_versions = {
        {.mcversion = "1.20.1", .type = "HD_U", .patch = "I5", .filename = "a.jar", .forge = "N/A"},
        {.mcversion = "1.20.1", .type = "HD_U", .patch = "I6", .filename = "b.jar", .forge = std::nullopt}};
    vlr::set_version_repository(catalogue);

    // With Forge no build names one.
    catalogue.forge_versions = {{.minecraft_version = "1.20.1", .recommended = "47.2.0", .latest = "47.2.0"}};
    // Sets the catalogue again because the Forge list was added after the first call. With a Forge
    // build available, the refusal below is about OptiFine alone.
    vlr::set_version_repository(catalogue);
    block_on(start_fast_minecraft_task(record(LoaderType::Forge), true));
    EXPECT_EQ(errors(), std::vector<std::string>{"OptiFine для 1.20.1 пока не поддерживает Forge — можно запустить "
                                                 "OptiFine без загрузчика модов"});

    window->clear();
    auto r = record(std::nullopt);
    // The catalogue lists OptiFine only for 1.20.1, so this version has no build at all and gets a
    // different message from the Forge case.
    r.version = "1.20.4";
    block_on(start_fast_minecraft_task(r, true));
    EXPECT_EQ(errors(), std::vector<std::string>{"OptiFine недоступен для версии 1.20.4"});

    window->clear();
    // Created just before the last launch, so lines from the two refused ones cannot satisfy the
    // check.
    wrenfold::testing::LogCapture logs;
    block_on(start_fast_minecraft_task(record(std::nullopt), true));
    // Of the two builds for 1.20.1 the one with patch I6 is chosen over I5. Its logged name joins
    // type and patch, HD_U and I6, with an underscore.
    EXPECT_FALSE(logs.matching("OptiFine resolved: HD_U_I6 (forge: None)").empty());
}

}  // namespace
}  // namespace wrenfold::game
