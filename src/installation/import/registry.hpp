#pragma once

// Which source reads which launcher, the layouts tried for exported instance
// archives, and the two questions every import command asks first: is a
// launcher present, and which root folder is to be read. Nothing is cached:
// each call looks at the file system again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/import/kind.hpp"
#include "installation/import/source.hpp"

namespace wrenfold::installation::import::registry {

namespace fs = std::filesystem;
using kind::LauncherKind;

// What "detect_launchers" reports for one launcher.
struct DetectedLauncher {
    LauncherKind kind;
    std::optional<std::string> root;  // invalid UTF-8 replaced
    std::uint32_t instance_count = 0;
    bool unsupported = false;

    static constexpr std::string_view json_name = "DetectedLauncher";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using D = DetectedLauncher;
        return std::tuple{json::field<&D::kind>("kind"), json::field<&D::root>("root"),
                          json::field<&D::instance_count>("instance_count"),
                          json::field<&D::unsupported>("unsupported")};
    }
    bool operator==(const DetectedLauncher&) const = default;
};

// The ten rows, one shared source per kind.
extern const source::InstanceSource& PRISM;
extern const source::InstanceSource& MULTIMC;
extern const source::InstanceSource& POLYMC;
extern const source::InstanceSource& CURSEFORGE;
extern const source::InstanceSource& MODRINTH;
extern const source::InstanceSource& LEGACY_LAUNCHER;
extern const source::InstanceSource& ATLAUNCHER;
extern const source::InstanceSource& GDLAUNCHER;

// The source of a kind (mojang and tlauncher are mojang::MOJANG and mojang::TLAUNCHER).
const source::InstanceSource& source_of(LauncherKind kind);

// A layout tried on an extracted archive; the kind only names the format in the log.
struct ArchiveLayout {
    LauncherKind kind;
    const source::InstanceLayout* layout;
};

// In the order they are tried: Prism/MultiMC, CurseForge app, Modrinth app,
// GDLauncher, ATLauncher. Read it at run time only, not from another static's
// initialiser.
extern const std::array<ArchiveLayout, 5> ARCHIVE_LAYOUTS;

// The first default root below `data_dirs` that holds instances, with its
// count; else no root, and whether the launcher is present only in a form
// that cannot be read. Never fails.
DetectedLauncher detect(LauncherKind kind, const std::vector<fs::path>& data_dirs);

struct Resolved {
    const source::InstanceSource* source;
    fs::path root;
};

// The folder the user picked as the source sees it (throws wrenfold::Error
// "import.error.noInstancesInFolder" when it stands for no root), or without
// one the first default root that holds instances ("import.error.notInstalled").
Resolved resolve_root(LauncherKind kind, const std::optional<fs::path>& picked);

}  // namespace wrenfold::installation::import::registry
