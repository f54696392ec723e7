#pragma once

// The Legacy Launcher: a game folder with "versions" and
// "tlauncher_profiles.json", every version folder one instance. Its settings
// files (one-line "key=value" properties) say where the game folder is and
// whether each version keeps its game files in a folder of its own below
// "home". How one version is read is in legacy_launcher_version.hpp.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/import/legacy_launcher_version.hpp"
#include "installation/import/source.hpp"

namespace wrenfold::installation::import::legacy_launcher {

namespace fs = std::filesystem;

// Properties text as the launcher writes it: "\" escapes, "\uXXXX" as UTF-16
// units, no continuation lines; a repeated key keeps its last value.
std::map<std::string, std::string> parse_properties(std::string_view text);

// Appends the collected UTF-16 units to `out` (a pair as one character, a lone
// surrogate as U+FFFD) and clears them.
void flush_utf16(std::u16string& units, std::string& out);

// Where a settings file sits decides which game folder it configures when it
// names none.
enum class SettingsKind {
    Package,          // "tl.properties" or the "tl.args" choice: "game" beside it
    PackageLauncher,  // in the package's "launcher" folder: "game" beside that folder
    Legacy,           // "legacy.properties": any folder named "minecraft" or ".minecraft"
};

// Where instances keep their game files.
enum class Separation {
    None,     // in the root
    Family,   // root/home/<family>
    Version,  // root/home/<version id>
    Unknown,  // no settings file governs the root
};

struct Settings {
    // Only an absolute, non-blank "minecraft.gamedir".
    std::optional<std::string> game_dir;
    Separation separation = Separation::None;
    bool operator==(const Settings&) const = default;
};

struct SettingsLocation {
    SettingsKind kind = SettingsKind::Package;
    fs::path path;  // need not exist

    // Nothing when the file cannot be read or is not UTF-8.
    std::optional<Settings> read() const;
    // Whether this file, naming `game_dir` or none, configures `folder`.
    bool governs(const std::optional<std::string>& game_dir, const fs::path& folder) const;
    bool operator==(const SettingsLocation&) const = default;
};

// base/.tlauncher/legacy/Minecraft
fs::path package_dir(const fs::path& base);
// The "tl.args" choice (when it names one), launcher/tlauncher.cfg,
// launcher/tlauncher.properties, tl.properties.
std::vector<SettingsLocation> package_settings(const fs::path& package);
// The package's settings, then .tlauncher/legacy.properties and tlauncher/legacy.properties.
std::vector<SettingsLocation> settings_locations(const fs::path& base);
// The separation of the first readable settings file that governs `root`.
Separation separation_for(const fs::path& root, const std::vector<fs::path>& bases);

// One version folder read under a separation, or why not: no plain UTF-8
// folder name, an unreadable version file, or a base version that names no
// game version.
source::ParseResult parse_version(const fs::path& root, const fs::path& version_dir, Separation separation,
                                  VersionFileCache* cache = nullptr);

class LegacyLauncherLayout final : public source::InstanceLayout {
  public:
    // The game folders the settings name, then per base folder the package's
    // "game", ".minecraft" and "minecraft".
    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // Holds "<name>/<name>.json" as a regular file, the name valid UTF-8.
    bool is_instance_dir(const fs::path& folder) const override;
    // Holds a "versions" folder and a regular "tlauncher_profiles.json".
    bool is_root(const fs::path& folder) const override;
    // A package folder, or a folder with "legacy.properties": the game folder
    // its settings name, else its "game".
    std::optional<fs::path> normalize_root(const fs::path& picked) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    // The settings, and each version file, are read once for the whole listing.
    std::vector<source::ParseResult> parse_all(const fs::path& root,
                                               const std::vector<fs::path>& folders) const override;
};

}  // namespace wrenfold::installation::import::legacy_launcher
