// The import commands through the headless launcher, on launcher folders and
// an exported archive under the run's own home.

#include <gtest/gtest.h>

#include <optional>

#include "support/headless.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing {
namespace {

namespace fs = std::filesystem;

struct Answer {
    std::optional<json::Value> ok;
    std::string error;
    std::vector<std::string> progress;  // "import:progress" payloads
};

struct Run {
    HeadlessRun run;
    Answer answer() const {
        Answer a;
        if (const auto* line = run.answer(1)) {
            if (const auto* ok = line->find("ok")) a.ok = *ok;
            a.error = error_of(line);
        }
        for (const auto& l : run.lines)
            if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == "import:progress")
                a.progress.push_back(json::to_text(*l.find("payload")));
        return a;
    }
};

Run run_one(const fs::path& home, const std::string& cmd, const std::string& args) {
    Run r{run_headless(home, {R"({"id":1,"cmd":")" + cmd + R"(","args":)" + args + "}"}, {"--wait-started"})};
    EXPECT_EQ(r.run.exit_code, 0) << r.run.stderr_text;
    return r;
}

std::string progress(std::string_view id, int current, int total, std::string_view phase) {
    return fmt::format(R"({{"id":"{}","current":{},"total":{},"phase":"{}"}})", id, current, total, phase);
}

TEST(HeadlessImport, DetectScanAndImportFromLauncherFolders) {
    TempDir home("headless-import");
    const fs::path data = home / "data";
    const fs::path cf = data / "curseforge" / "minecraft";
    write_file(cf / "Instances" / "A" / "minecraftinstance.json", R"({"name":"A","gameVersion":"1.20.4"})");
    write_file(cf / "Instances" / "A" / "mods" / "a.jar", "a");
    write_file(cf / "Instances" / "B" / "minecraftinstance.json", "not json");
    write_file(cf / "Instances" / "C" / "minecraftinstance.json", R"({"name":"C","gameVersion":"1.20.4"})");
    fs::create_directories(data / "gdlauncher_carbon");

    const auto detected = run_one(home.path(), "detect_launchers", "{}").answer();
    ASSERT_TRUE(detected.ok) << detected.error;
    ASSERT_EQ(detected.ok->items().size(), 10u);
    std::vector<std::string> kinds;
    for (const auto& d : detected.ok->items()) kinds.push_back(d.find("kind")->as_string());
    EXPECT_EQ(kinds, (std::vector<std::string>{"prism", "multimc", "polymc", "curseforge", "modrinth", "mojang",
                                               "tlauncher", "legacylauncher", "atlauncher", "gdlauncher"}));
    EXPECT_EQ(json::to_text(detected.ok->items()[3]),
              R"({"kind":"curseforge","root":)" + json::to_text(cf.string()) + R"(,"instance_count":3,"unsupported":false})");
    EXPECT_EQ(json::to_text(detected.ok->items()[9]),
              R"({"kind":"gdlauncher","root":null,"instance_count":0,"unsupported":true})");

    fs::create_directories(home / "picked");
    EXPECT_EQ(run_one(home.path(), "scan_launcher_instances", R"({"kind":"Prism"})").answer().error,
              "Unknown launcher: Prism");
    EXPECT_EQ(run_one(home.path(), "scan_launcher_instances", R"({"kind":"modrinth","root":null})").answer().error,
              "import.error.notInstalled");
    EXPECT_EQ(run_one(home.path(), "scan_launcher_instances",
                      R"({"kind":"curseforge","root":)" + json::to_text((home / "picked").string()) + "}")
                  .answer()
                  .error,
              "import.error.noInstancesInFolder");
    const auto listed = run_one(home.path(), "scan_launcher_instances", R"({"kind":"curseforge"})").answer();
    ASSERT_TRUE(listed.ok) << listed.error;
    // As many as detected: the one that cannot be read is listed with why.
    ASSERT_EQ(listed.ok->items().size(), 3u);
    EXPECT_EQ(listed.ok->items()[1].find("name")->as_string(), "B");
    EXPECT_EQ(listed.ok->items()[1].find("unreadable")->as_string(),
              "import.unreadable.damaged|minecraftinstance.json");
    EXPECT_TRUE(listed.ok->items()[0].find("unreadable")->is_null());

    const auto imported =
        run_one(home.path(), "import_launcher_instances", R"({"kind":"curseforge","ids":["A","B","C"]})").answer();
    ASSERT_TRUE(imported.ok) << imported.error;
    ASSERT_EQ(imported.ok->find("installations")->items().size(), 2u);
    EXPECT_EQ(imported.ok->find("installations")->items()[1].find("name")->as_string(), "C");
    // The one that cannot be read is named with the scan's reason, not dropped.
    EXPECT_EQ(json::to_text(*imported.ok->find("incomplete")),
              R"([{"id":"B","reason":"import.unreadable.damaged|minecraftinstance.json"}])");
    EXPECT_EQ(imported.progress,
              (std::vector<std::string>{progress("import:curseforge", 0, 3, "copying"),
                                        progress("import:curseforge", 1, 3, "copying"),
                                        progress("import:curseforge", 2, 3, "copying"),
                                        progress("import:curseforge", 3, 3, "done")}));
    EXPECT_EQ(run_one(home.path(), "import_launcher_instances", R"({"kind":"curseforge","ids":["B","../A"]})")
                  .answer()
                  .error,
              "B: Failed to parse instance: " + (cf / "Instances" / "B").string() +
                  "; ../A: Invalid instance id: ../A");
}

TEST(HeadlessImport, AnExportedArchiveBecomesOneInstallation) {
    TempDir home("headless-archive");
    zip::write_zip(home / "pack.zip", {{"Pack/minecraftinstance.json", R"({"name":"Packed","gameVersion":"1.20.4"})"},
                                       {"Pack/mods/p.jar", "p"}});
    const auto run = run_one(home.path(), "import_modpack_archive",
                             R"({"path":)" + json::to_text((home / "pack.zip").string()) + "}");
    const auto a = run.answer();
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.ok->find("name")->as_string(), "Packed");
    EXPECT_EQ(a.progress, (std::vector<std::string>{progress("pack.zip", 0, 0, "reading"),
                                                    progress("pack.zip", 0, 2, "extracting"),
                                                    progress("pack.zip", 2, 2, "extracting"),
                                                    progress("pack.zip", 2, 2, "copying"),
                                                    progress("pack.zip", 0, 0, "done")}));
    EXPECT_EQ(run_one(home.path(), "import_modpack_archive", R"({"path":)" + json::to_text(home.path().string()) + "}")
                  .answer()
                  .error,
              "Path is not a file");
}

}  // namespace
}  // namespace wrenfold::testing
