#pragma once

// The official launcher and TLauncher: one game folder with a profiles file,
// each profile one importable instance.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/import/source.hpp"

namespace wrenfold::installation::import::mojang {

namespace fs = std::filesystem;
using common::ExternalInstance;
using common::Imported;

// One value of "profiles".
struct Profile {
    std::string name;
    std::string last_version_id;
    std::optional<std::string> game_dir;
    std::optional<std::string> java_args;
    std::optional<std::string> java_dir;
    std::optional<std::string> icon;
    std::optional<std::string> type;

    static constexpr std::string_view json_name = "Profile";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&Profile::name>("name"), json::field<&Profile::last_version_id>("lastVersionId"),
                          json::field<&Profile::game_dir>("gameDir"), json::field<&Profile::java_args>("javaArgs"),
                          json::field<&Profile::java_dir>("javaDir"), json::field<&Profile::icon>("icon"),
                          json::field<&Profile::type>("type")};
    }
    bool operator==(const Profile&) const = default;
};

// The profiles document; profiles are visited in ascending key order.
struct ProfilesFile {
    std::map<std::string, Profile> profiles;

    static constexpr std::string_view json_name = "ProfilesFile";
    static constexpr auto json_fields() { return std::tuple{json::field<&ProfilesFile::profiles>("profiles")}; }
};

class ProfileSource final : public source::InstanceSource {
  public:
    ProfileSource(std::string_view profiles_file, std::vector<std::string_view> game_folder_names)
        : profiles_file_(profiles_file), game_folder_names_(std::move(game_folder_names)) {}


    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    bool has_instances(const fs::path& root) const override;
    std::optional<fs::path> normalize_root(const fs::path& picked) const override;
    // In this launcher's own game folder, the placeholder profiles that
    // loader installers need ("forge", "OptiFine", "NeoForge" of type
    // "custom") are left out.
    std::vector<ExternalInstance> list(const fs::path& root) const override;
    // Throws "Failed to read {}", "Profile not found: {}", "Failed to parse
    // profile: {}" or the error of common::install.
    Imported import(const fs::path& root, const std::string& id) const override;

  private:
    std::string_view profiles_file_;
    std::vector<std::string_view> game_folder_names_;
};

inline const ProfileSource MOJANG{"launcher_profiles.json", {".minecraft", "minecraft"}};
inline const ProfileSource TLAUNCHER{"TlauncherProfiles.json", {".minecraft", "minecraft"}};

// The listing of one profile; none when its version id names no game version.
std::optional<ExternalInstance> parse_profile(const std::string& key, const Profile& profile, const fs::path& root);

// Whether `folder` is this launcher's own game folder.
bool is_our_directory(const fs::path& folder);

}  // namespace wrenfold::installation::import::mojang
