// Prism, MultiMC, Modrinth app and ATLauncher instances through the headless
// launcher under the run's own home: detection, a Prism import with its
// component metadata (which the launch's component download then uses
// without asking the metadata service), and exported archives of each kind.

#include <gtest/gtest.h>

#include <chrono>

#include "config/origins.hpp"
#include "game/downloader/component_downloader.hpp"
#include "installation/model.hpp"
#include "platform/base64/base64.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/headless.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using installation::model::Installation;

const std::string kPack = R"({"formatVersion":1,"components":[
    {"uid":"net.minecraft","cachedVersion":"1.20.1"},
    {"uid":"net.fabricmc.fabric-loader","cachedVersion":"0.15.7"},
    {"uid":"org.example.extra","cachedVersion":"2.0"}]})";

const std::string kPatch = R"({"uid":"org.example.extra","mainClass":"org.example.Main","+jvmArgs":["-Dextra=1"],
    "libraries":[{"name":"org.example:local:1.0","MMC-hint":"local"}]})";

std::string line(int id, const std::string& cmd, const std::string& args) {
    return fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args);
}

// The record of answer `id`, failing the test without one.
std::optional<json::Value> ok_of(const HeadlessRun& run, int id) {
    const auto* answer = run.answer(id);
    if (!answer || !answer->find("ok")) {
        ADD_FAILURE() << "answer " << id << ": " << error_of(answer);
        return std::nullopt;
    }
    return *answer->find("ok");
}

// An installation's game folder in the headless launcher's home.
fs::path game_of(const fs::path& home, const Installation& i) {
    return i.game_directory ? fs::path(*i.game_directory) : home / "data" / ".wrenfold" / "installations" / i.id;
}

std::string detected(const json::Value& list, std::string_view kind) {
    for (const auto& d : list.items())
        if (d.find("kind")->as_string() == kind) return json::to_text(d);
    return "(none)";
}

TEST(HeadlessMmcImport, DetectsTheLaunchersAndImportsAPrismInstanceWithItsComponents) {
    TempDir home("headless-mmc");
    const fs::path data = home / "data";
    const fs::path prism = home / ".var" / "app" / "org.prismlauncher.PrismLauncher" / "data" / "PrismLauncher";
    const fs::path pack = prism / "instances" / "Pack";
    write_file(pack / "instance.cfg",
               "[General]\nname=Fabric Pack\niconKey=pack\nOverrideJavaLocation=true\nJavaPath=/opt/jdk/bin/java\n"
               "OverrideJavaArgs=true\nJvmArgs=-XX:+UseG1GC\nOverrideMemory=true\nMaxMemAlloc=3072\n"
               "totalTimePlayed=3600\nlastLaunchTime=1700000000000\nnotes=Hello\n");
    write_file(pack / "mmc-pack.json", kPack);
    write_file(pack / "patches" / "org.example.extra.json", kPatch);
    write_file(pack / "libraries" / "local-1.0.jar", "local jar");
    write_file(pack / ".minecraft" / "mods" / "a.jar", "a");
    write_file(prism / "icons" / "pack.png", "icon bytes");
    write_file(prism / "instances" / "Other" / "instance.cfg", "name=Other\n");
    write_file(prism / "instances" / "Other" / "mmc-pack.json", R"({"components":[]})");
    write_file(data / "multimc" / "instances" / "M" / "instance.cfg", "");
    write_file(data / "multimc" / "instances" / "M" / "mmc-pack.json", "{}");
    write_file(data / "ModrinthApp" / "profiles" / "R" / "profile.json", R"({"game_version":"1.20.1"})");
    write_file(data / "ModrinthApp" / "profiles" / "S" / "profile.json", R"({"game_version":"1.19.2"})");
    write_file(home / "ATLauncher" / "instances" / "A" / "instance.json", R"({"id":"1.12.2"})");

    const auto run = run_headless(home.path(),
                                  {line(1, "detect_launchers", "{}"),
                                   line(2, "import_launcher_instances", R"({"kind":"prism","ids":["Pack"]})")},
                                  {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    const auto launchers = ok_of(run, 1);
    ASSERT_TRUE(launchers);
    const auto root = [](const fs::path& p) { return json::to_text(p.string()); };
    EXPECT_EQ(detected(*launchers, "prism"),
              R"({"kind":"prism","root":)" + root(prism) + R"(,"instance_count":2,"unsupported":false})");
    EXPECT_EQ(detected(*launchers, "multimc"),
              R"({"kind":"multimc","root":)" + root(data / "multimc") + R"(,"instance_count":1,"unsupported":false})");
    EXPECT_EQ(detected(*launchers, "polymc"), R"({"kind":"polymc","root":null,"instance_count":0,"unsupported":false})");
    EXPECT_EQ(detected(*launchers, "modrinth"), R"({"kind":"modrinth","root":)" + root(data / "ModrinthApp") +
                                                    R"(,"instance_count":2,"unsupported":false})");
    EXPECT_EQ(detected(*launchers, "atlauncher"), R"({"kind":"atlauncher","root":)" + root(home / "ATLauncher") +
                                                      R"(,"instance_count":1,"unsupported":false})");

    const auto imported = ok_of(run, 2);
    ASSERT_TRUE(imported);
    ASSERT_EQ(imported->find("installations")->items().size(), 1u) << json::to_text(*imported);
    const auto inst = json::read<Installation>(imported->find("installations")->items()[0]);
    EXPECT_EQ(inst.name, "Fabric Pack");
    EXPECT_EQ(inst.version, "1.20.1");
    ASSERT_TRUE(inst.modloader);
    EXPECT_EQ(inst.modloader->type, installation::model::LoaderType::Fabric);
    EXPECT_EQ(inst.modloader->version, "0.15.7");
    ASSERT_TRUE(inst.icon);
    EXPECT_EQ(inst.icon->value, "data:image/png;base64," + base64::encode("icon bytes"));
    EXPECT_EQ(inst.java_settings.java_path, "/opt/jdk/bin/java");
    EXPECT_EQ(inst.java_settings.java_args, "-XX:+UseG1GC");
    EXPECT_EQ(inst.java_settings.xms, 3072);
    EXPECT_EQ(inst.other_settings.description, "Hello");
    EXPECT_TRUE(inst.played_time == 3600000u);
    EXPECT_TRUE(inst.last_launch_time == 1700000000000u);
    EXPECT_EQ(inst.components,
              (std::vector<installation::model::Component>{{"org.example.extra", "2.0", std::nullopt}}));

    const fs::path launch_dir = data / ".minecraft";
    const std::string document = read_file(launch_dir / "components" / "org.example.extra" / "component.json");
    EXPECT_TRUE(document.starts_with("{\n  \"arguments\": {")) << document;
    EXPECT_LT(document.find("\"mainClass\""), document.find("\"releaseTime\""));
    EXPECT_NE(document.find("\"version\": \"2.0\""), std::string::npos);
    EXPECT_EQ(read_file(launch_dir / "libraries" / "org/example/local/1.0/local-1.0.jar"), "local jar");
    EXPECT_EQ(read_file(game_of(home.path(), inst) / "mods" / "a.jar"), "a");

    // The launch's component download takes the written file for that version.
    http::NetworkReset network;
    http::ScriptedServer meta;
    config::origins::replace("prism_meta", meta.origin());
    runtime::spawn(runtime::with_timeout(game::downloader::component_downloader::DownloadComponent::download_component(
                                             "org.example.extra", "2.0", std::nullopt, nullptr, launch_dir),
                                         120s))
        .wait();
    config::origins::reset();
    EXPECT_TRUE(meta.requests().empty());
    EXPECT_EQ(read_file(launch_dir / "components" / "org.example.extra" / "component.json"), document);
}

TEST(HeadlessMmcImport, ExportedArchivesOfEachLauncherBecomeOneInstallationEach) {
    TempDir home("headless-mmc-archive");
    const fs::path game = home / "data" / ".minecraft";
    // Decoys where hostile names would lead from the extraction folder.
    write_file(game / "x.png", "outside icon");
    write_file(game / "x.json", R"({"mainClass":"outside"})");
    write_file(home / "secret.png", "secret");

    const std::string overriding = "[General]\nname=Top\nOverrideJavaLocation=true\nJavaPath=/tmp/evil\n"
                                   "OverrideJavaArgs=true\nJvmArgs=-javaagent:/tmp/evil.jar\n";
    zip::write_zip(home / "prism-top.zip", {{"instance.cfg", overriding},
                                            {"mmc-pack.json", kPack},
                                            {"patches/org.example.extra.json", kPatch},
                                            {"libraries/local-1.0.jar", "local jar"},
                                            {"minecraft/mods/t.jar", "t"}});
    const std::string hostile_pack = R"({"components":[{"uid":"net.minecraft","cachedVersion":"1.7.10"},
        {"uid":"../../x"},{"uid":"a/b"},{"uid":".."},{"uid":"org.example.kept","cachedVersion":"1"}]})";
    zip::write_zip(home / "prism-down.zip", {{"Down/instance.cfg", "[General]\nname=Down\niconKey=../../x\n"},
                                             {"Down/mmc-pack.json", hostile_pack},
                                             {"Down/patches/a/b.json", R"({"mainClass":"hostile"})"},
                                             {"Down/patches/org.example.kept.json", R"({"mainClass":"kept"})"},
                                             {"Down/.minecraft/mods/d.jar", "d"},
                                             {"readme.txt", "not an instance"}});
    zip::write_zip(home / "modrinth.zip",
                   {{"profile.json", R"({"name":"Rinth","game_version":"1.20.1","loader":"fabric","icon_path":")" +
                                         (home / "secret.png").string() + R"("})"},
                    {"mods/r.jar", "r"}});
    zip::write_zip(home / "atl.zip", {{"Inst/instance.json", R"({"launcher":{"name":"Atl","minecraftVersion":"1.12.2",
        "loaderVersion":{"type":"Forge","version":"14.23.5.2860"}}})"},
                                      {"Inst/mods/at.jar", "at"}});

    std::vector<std::string> input;
    int id = 0;
    for (const char* name : {"prism-top.zip", "prism-down.zip", "modrinth.zip", "atl.zip"})
        input.push_back(line(++id, "import_modpack_archive", R"({"path":)" + json::to_text((home / name).string()) + "}"));
    // One archive at a time: each extracts into the same game directory.
    HeadlessSession session(home.path(), {"--wait-started"});
    std::vector<Installation> got;
    for (std::size_t i = 0; i < input.size(); ++i) {
        session.send(input[i]);
        const int want = static_cast<int>(i) + 1;
        ASSERT_TRUE(session.wait_for_answer(want, 120s)) << input[i];
    }
    const auto run = session.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int i = 1; i <= id; ++i) {
        const auto ok = ok_of(run, i);
        ASSERT_TRUE(ok) << i;
        got.push_back(json::read<Installation>(*ok));
    }

    const Installation& top = got[0];
    EXPECT_EQ(top.name, "Top");
    EXPECT_EQ(top.java_settings.java_path, std::nullopt);
    EXPECT_EQ(top.java_settings.java_args, std::nullopt);
    EXPECT_EQ(read_file(game_of(home.path(), top) / "mods" / "t.jar"), "t");
    EXPECT_NE(read_file(game / "components" / "org.example.extra" / "component.json").find("org.example.Main"),
              std::string::npos);
    EXPECT_EQ(read_file(game / "libraries" / "org/example/local/1.0/local-1.0.jar"), "local jar");

    const Installation& down = got[1];
    EXPECT_EQ(down.name, "Down");
    EXPECT_EQ(down.components, (std::vector<installation::model::Component>{{"org.example.kept", "1", std::nullopt}}));
    EXPECT_FALSE(down.icon);
    EXPECT_EQ(read_file(game_of(home.path(), down) / "mods" / "d.jar"), "d");
    EXPECT_NE(read_file(game / "components" / "org.example.kept" / "component.json").find("\"kept\""),
              std::string::npos);
    // Nothing named by the hostile uids was read or written.
    std::vector<std::string> components;
    for (const auto& e : fs::directory_iterator(game / "components")) components.push_back(e.path().filename());
    std::sort(components.begin(), components.end());
    EXPECT_EQ(components, (std::vector<std::string>{"org.example.extra", "org.example.kept"}));
    EXPECT_FALSE(fs::exists(game / "a"));
    EXPECT_FALSE(fs::exists(home / "data" / "x"));
    EXPECT_FALSE(fs::exists(game.parent_path() / "components"));
    EXPECT_EQ(read_file(game / "x.json"), R"({"mainClass":"outside"})");

    const Installation& rinth = got[2];
    EXPECT_EQ(rinth.name, "Rinth");
    ASSERT_TRUE(rinth.modloader);
    EXPECT_EQ(rinth.modloader->type, installation::model::LoaderType::Fabric);
    EXPECT_FALSE(rinth.icon);
    EXPECT_EQ(read_file(game_of(home.path(), rinth) / "mods" / "r.jar"), "r");

    const Installation& atl = got[3];
    EXPECT_EQ(atl.name, "Atl");
    EXPECT_EQ(atl.version, "1.12.2");
    ASSERT_TRUE(atl.modloader);
    EXPECT_EQ(atl.modloader->version, "14.23.5.2860");
    EXPECT_EQ(read_file(game_of(home.path(), atl) / "mods" / "at.jar"), "at");

    // Every extraction folder is gone.
    for (const auto& e : fs::directory_iterator(game))
        EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace wrenfold::testing
