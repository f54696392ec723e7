#pragma once

// The CurseForge app: one folder per instance below "Instances", each the
// game folder itself with its "minecraftinstance.json".

#include <optional>
#include <string>
#include <string_view>

#include "installation/import/source.hpp"

namespace wrenfold::installation::import::curseforge {

namespace fs = std::filesystem;

// "baseModLoader": "name" is the loader key and version joined by "-".
struct CfModLoader {
    std::string name;
    std::string minecraft_version;
    std::string forge_version;  // read for its type only

    static constexpr std::string_view json_name = "CfModLoader";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&CfModLoader::name>("name"),
                          json::field<&CfModLoader::minecraft_version>("minecraftVersion"),
                          json::field<&CfModLoader::forge_version>("forgeVersion")};
    }
};

// "minecraftinstance.json".
struct CfInstance {
    std::string name;
    std::string game_version;
    std::optional<CfModLoader> base_mod_loader;
    std::optional<std::string> profile_image_path;

    static constexpr std::string_view json_name = "CfInstance";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&CfInstance::name>("name"),
                          json::field<&CfInstance::game_version>("gameVersion"),
                          json::field<&CfInstance::base_mod_loader>("baseModLoader"),
                          json::field<&CfInstance::profile_image_path>("profileImagePath")};
    }
};

class CurseForgeLayout final : public source::InstanceLayout {
  public:
    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // The folder has a "minecraftinstance.json" entry of any kind.
    bool is_instance_dir(const fs::path& folder) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    // A "profileImagePath" that leads out of the extraction folder is not read.
    source::ParseResult parse_extracted(const fs::path& root, const fs::path& folder) const override;

  private:
    source::ParseResult read(const fs::path& folder, const fs::path* confine_to) const;
};

}  // namespace wrenfold::installation::import::curseforge
