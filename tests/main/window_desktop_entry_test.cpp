#include "main/window_desktop_entry.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace wrenfold::main {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

fs::path packaging_dir() {
    return fs::path(wrenfold::testing::test_dir()).parent_path() / "packaging";
}

std::string without_exec(const std::string& entry) {
    std::string out;
    std::size_t at = 0;
    while (at < entry.size()) {
        const auto end = entry.find('\n', at);
        const auto line = entry.substr(at, end - at);
        if (line.rfind("Exec=", 0) != 0) out += line + "\n";
        at = end == std::string::npos ? entry.size() : end + 1;
    }
    return out;
}

// The entry a build tree or an AppImage writes says what the packaged one
// says, the program aside: the same icon, window class and link type.
TEST(DesktopEntry, SaysWhatThePackagedEntrySaysButForTheProgram) {
    const std::string text = desktop_entry_text("/opt/My Games/wren$fold");
    EXPECT_NE(text.find("\nExec=\"/opt/My Games/wren\\\\$fold\" %u\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nIcon=com.ketlo.wrenfold\n"), std::string::npos);
    EXPECT_NE(text.find("\nStartupWMClass=com.ketlo.wrenfold\n"), std::string::npos);
    EXPECT_EQ(without_exec(text), without_exec(read_file(packaging_dir() / kDesktopEntryName)));
}

TEST(DesktopEntry, IsWrittenOnlyWhereNoPackageGivesIt) {
    TempDir dir("entry");
    // An installed prefix, and the same tree unpacked outside the desktop's folders.
    for (const auto* prefix : {"usr", "Games/wrenfold-2.0.7"}) {
        fs::create_directories(dir / prefix / "bin");
        write_file(dir / prefix / "bin/wrenfold", "program");
        write_file(dir / prefix / "share/applications" / kDesktopEntryName, "[Desktop Entry]\n");
    }
    fs::create_directories(dir / "build");
    write_file(dir / "build/wrenfold", "program");
    fs::create_directories(dir / "mount/usr/bin");
    write_file(dir / "mount/usr/bin/wrenfold", "program");
    write_file(dir / "Wrenfold.AppImage", "appimage");
    write_file(dir / "Other.AppImage", "another program");
    const std::vector<fs::path> data_dirs{dir / "home-data", dir / "usr/share"};
    const auto appimage = (dir / "Wrenfold.AppImage").string();
    const auto other = (dir / "Other.AppImage").string();
    const auto missing = (dir / "Gone.AppImage").string();
    const auto mount = (dir / "mount").string();
    const auto root = dir.path().string();

    const struct {
        const char* name;
        fs::path executable;
        const char* appimage;
        const char* appdir;
        std::optional<fs::path> expected;
    } cases[] = {
        {"installed", dir / "usr/bin/wrenfold", nullptr, nullptr, std::nullopt},
        {"unpacked tarball", dir / "Games/wrenfold-2.0.7/bin/wrenfold", nullptr, nullptr,
         dir / "Games/wrenfold-2.0.7/bin/wrenfold"},
        {"build tree", dir / "build/wrenfold", nullptr, nullptr, dir / "build/wrenfold"},
        {"AppImage", dir / "mount/usr/bin/wrenfold", appimage.c_str(), mount.c_str(), fs::path(appimage)},
        // An AppImage's mount holds the entry too: $APPIMAGE decides first.
        {"AppImage beside an installed tree", dir / "usr/bin/wrenfold", appimage.c_str(), root.c_str(),
         fs::path(appimage)},
        {"APPIMAGE naming no file", dir / "mount/usr/bin/wrenfold", missing.c_str(), mount.c_str(),
         dir / "mount/usr/bin/wrenfold"},
        {"relative APPIMAGE", dir / "mount/usr/bin/wrenfold", "Wrenfold.AppImage", mount.c_str(),
         dir / "mount/usr/bin/wrenfold"},
        {"empty APPIMAGE", dir / "usr/bin/wrenfold", "", mount.c_str(), std::nullopt},
        // Started from another program's AppImage, whose APPIMAGE and APPDIR it inherits.
        {"installed, from another AppImage", dir / "usr/bin/wrenfold", other.c_str(), mount.c_str(), std::nullopt},
        {"build tree, from another AppImage", dir / "build/wrenfold", other.c_str(), mount.c_str(),
         dir / "build/wrenfold"},
        {"APPIMAGE without APPDIR", dir / "build/wrenfold", other.c_str(), nullptr, dir / "build/wrenfold"},
        {"relative APPDIR", dir / "build/wrenfold", other.c_str(), "build", dir / "build/wrenfold"},
        {"APPDIR naming no folder", dir / "build/wrenfold", other.c_str(), missing.c_str(), dir / "build/wrenfold"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(own_entry_program(c.executable, c.appimage, c.appdir, data_dirs), c.expected) << c.name;
}

// What a build-tree or AppImage start leaves: a valid entry, the icon it
// names, and the entry registered as the handler of "wrenfold:" links
// through GIO (no xdg-utils on the machine needed).
TEST(DesktopEntry, InstallsTheEntryItsIconAndTheLinkHandler) {
    const fs::path data_home = user_data_home();
    const fs::path icon = packaging_dir() / "icons/com.ketlo.wrenfold.svg";
    // GIO takes an entry only when its program exists.
    TempDir apps("apps");
    const fs::path appimage = apps / "Wrenfold.AppImage";
    write_file(appimage, "#!/bin/sh\n");
    fs::permissions(appimage, fs::perms(0755));
    ASSERT_TRUE(install_desktop_entry(data_home, appimage, bundled_icon("/nowhere/bin/wrenfold", icon)));

    const fs::path entry = data_home / "applications" / kDesktopEntryName;
    EXPECT_EQ(read_file(entry), desktop_entry_text(appimage));
    EXPECT_EQ(read_file(data_home / "icons/hicolor/scalable/apps/com.ketlo.wrenfold.svg"), read_file(icon));
    const std::string validate = "desktop-file-validate '" + entry.string() + "'";
    EXPECT_EQ(std::system(validate.c_str()), 0);

    const fs::path mimeapps = fs::path(g_get_user_config_dir()) / "mimeapps.list";
    ASSERT_TRUE(fs::exists(mimeapps));
    EXPECT_NE(read_file(mimeapps).find("x-scheme-handler/wrenfold=com.ketlo.wrenfold.desktop"), std::string::npos)
        << read_file(mimeapps);

    // The same text again writes nothing.
    EXPECT_FALSE(install_desktop_entry(data_home, appimage, icon));
}

}  // namespace
}  // namespace wrenfold::main
