// Which launchers are detected where, and which root a command reads.

#include <gtest/gtest.h>

#include "installation/import/commands.hpp"
#include "installation/import/registry.hpp"
#include "import_fixture.hpp"
#include "platform/error.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
using imp::kind::LauncherKind;

std::string error_of(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no error)";
}

class ImportRegistry : public ImportTest {};

TEST_F(ImportRegistry, TenLaunchersInKindOrderWithTheFirstRootThatHoldsInstances) {
    // CurseForge under two candidates: the first in search order is reported with its own count.
    write_file(data / "curseforge" / "minecraft" / "Instances" / "A" / "minecraftinstance.json", "{}");
    write_file(home / "curseforge" / "minecraft" / "Instances" / "B" / "minecraftinstance.json", "{}");
    write_file(home / "curseforge" / "minecraft" / "Instances" / "C" / "minecraftinstance.json", "{}");
    // A GDLauncher root whose instances folder is empty is found, count 0.
    fs::create_directories(home / "GDLauncher" / "instances");
    fs::create_directories(data / "gdlauncher_carbon");
    write_file(home / ".minecraft" / "launcher_profiles.json", R"({"profiles":{"p":{"lastVersionId":"1.20.1"}}})");
    // A Prism root whose one folder lacks "mmc-pack.json": found, count 0.
    fs::create_directories(data / "PrismLauncher" / "instances" / "one");
    write_file(data / "PrismLauncher" / "instances" / "one" / "instance.cfg", "");

    const auto found = imp::detect_launchers();
    ASSERT_EQ(found.size(), 10u);
    std::vector<std::string> rows;
    for (const auto& d : found) rows.push_back(json::to_text(d));
    const auto root = [](const fs::path& p) { return json::to_text(p.string()); };
    EXPECT_EQ(rows, (std::vector<std::string>{
                        R"({"kind":"prism","root":)" + root(data / "PrismLauncher") +
                            R"(,"instance_count":0,"unsupported":false})",
                        R"({"kind":"multimc","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"polymc","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"curseforge","root":)" + root(data / "curseforge" / "minecraft") +
                            R"(,"instance_count":1,"unsupported":false})",
                        R"({"kind":"modrinth","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"mojang","root":)" + root(home / ".minecraft") +
                            R"(,"instance_count":1,"unsupported":false})",
                        R"({"kind":"tlauncher","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"legacylauncher","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"atlauncher","root":null,"instance_count":0,"unsupported":false})",
                        R"({"kind":"gdlauncher","root":)" + root(home / "GDLauncher") +
                            R"(,"instance_count":0,"unsupported":false})",
                    }));

    // Only the newer format present: unsupported.
    fs::remove_all(home / "GDLauncher");
    EXPECT_EQ(json::to_text(imp::registry::detect(LauncherKind{LauncherKind::GdLauncher}, imp::common::data_dirs())),
              R"({"kind":"gdlauncher","root":null,"instance_count":0,"unsupported":true})");
}

TEST_F(ImportRegistry, ARootPathThatIsNotUtf8IsReportedWithReplacements) {
    const fs::path odd = tmp / "d\xff";
    write_file(odd / "curseforge" / "minecraft" / "Instances" / "A" / "minecraftinstance.json", "{}");
    const auto d = imp::registry::detect(LauncherKind{LauncherKind::CurseForge}, {odd});
    ASSERT_TRUE(d.root);
    EXPECT_NE(d.root->find("d\xef\xbf\xbd"), std::string::npos);
}

TEST_F(ImportRegistry, ResolvingARootFromAPickedFolderOrTheLaunchersOwn) {
    write_file(data / "curseforge" / "minecraft" / "Instances" / "A" / "minecraftinstance.json", "{}");
    const LauncherKind cf{LauncherKind::CurseForge};
    const auto own = imp::registry::resolve_root(cf, std::nullopt);
    EXPECT_EQ(own.root, data / "curseforge" / "minecraft");
    EXPECT_EQ(own.source, &imp::registry::CURSEFORGE);
    EXPECT_EQ(imp::registry::resolve_root(cf, data / "curseforge" / "minecraft" / "Instances" / "A").root,
              data / "curseforge" / "minecraft");
    // A picked folder is never replaced by the default one.
    fs::create_directories(tmp / "empty");
    EXPECT_EQ(error_of([&] { imp::registry::resolve_root(cf, tmp / "empty"); }), "import.error.noInstancesInFolder");
    EXPECT_EQ(error_of([&] { imp::registry::resolve_root(LauncherKind{LauncherKind::AtLauncher}, std::nullopt); }),
              "import.error.notInstalled");
    EXPECT_EQ(error_of([&] { imp::scan_launcher_instances("Prism", std::nullopt); }), "Unknown launcher: Prism");
    EXPECT_EQ(error_of([&] { imp::scan_launcher_instances("prism", std::nullopt); }), "import.error.notInstalled");
}

TEST_F(ImportRegistry, ArchiveLayoutsAreTriedInTheirOrder) {
    std::vector<std::string> kinds;
    for (const auto& l : imp::registry::ARCHIVE_LAYOUTS) kinds.emplace_back(l.kind.name());
    EXPECT_EQ(kinds, (std::vector<std::string>{"prism", "curseforge", "modrinth", "gdlauncher", "atlauncher"}));
}

}  // namespace
}  // namespace wrenfold::testing
