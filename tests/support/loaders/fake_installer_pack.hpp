#pragma once

// Packing the fake loader installer (tests/support/loaders/fake_installer).
// Header-only: a test including it is compiled with
// WRENFOLD_FAKE_INSTALLER_CLASSES (see tests/CMakeLists.txt).

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::testing::loaders {

// The fake's classes with a manifest naming its main class.
inline std::vector<zip::FixtureEntry> fake_installer_classes() {
    std::vector<zip::FixtureEntry> out{{"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\nMain-Class: FakeInstaller\n"}};
    for (const auto& e : std::filesystem::directory_iterator(WRENFOLD_FAKE_INSTALLER_CLASSES))
        out.push_back({e.path().filename().string(), read_file(e.path())});
    return out;
}

// How many times the fake ran with `launch` as its directory.
inline std::size_t fake_installer_runs(const std::filesystem::path& launch) {
    const std::filesystem::path report = launch / "fake-installer.txt";
    if (!std::filesystem::exists(report)) return 0;
    const std::string text = read_file(report);
    std::size_t n = 0;
    for (std::size_t at = text.find("cmdline "); at != std::string::npos; at = text.find("cmdline ", at + 1)) ++n;
    return n;
}

}  // namespace wrenfold::testing::loaders
