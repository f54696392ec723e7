#pragma once

// Prism Launcher, MultiMC and PolyMC: one storage format, found under
// different folder names. An instance folder holds "instance.cfg" (INI
// settings) and "mmc-pack.json" (its components), its game folder is
// ".minecraft" or "minecraft", and the launcher keeps shared icons in
// "icons". Components other than the game, the loaders and Java become
// installation components; their patches in "patches" are written as the
// component metadata that the launch reads.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/import/source.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::import::mmc {

namespace fs = std::filesystem;

// The outside-origin entry of the GT New Horizons component metadata service,
// the meta_url of its components. Not configured in this build: no public
// documentation confirms the service's address, so those components use the
// default service.
inline constexpr std::string_view GTNH_META_URL = "gtnh_meta";

struct MmcComponent {
    std::string uid;
    std::optional<std::string> cached_version;

    static constexpr std::string_view json_name = "MmcComponent";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&MmcComponent::uid>("uid").required(),
                          json::field<&MmcComponent::cached_version>("cachedVersion")};
    }
};

// "mmc-pack.json".
struct MmcPack {
    std::vector<MmcComponent> components;

    static constexpr std::string_view json_name = "MmcPack";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() { return std::tuple{json::field<&MmcPack::components>("components").required()}; }
};

class MmcLayout final : public source::InstanceLayout {
  public:
    explicit MmcLayout(std::initializer_list<std::string_view> folder_names) : folder_names_(folder_names) {}

    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // Both "instance.cfg" and "mmc-pack.json" exist (any kind of entry).
    bool is_instance_dir(const fs::path& folder) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    std::vector<source::ParseResult> parse_all(const fs::path& root,
                                               const std::vector<fs::path>& folders) const override;
    // The default record with one component per additional component.
    model::Installation build_installation(const source::ParsedInstance& parsed) const override;
    // Writes launch_dir/components/<uid>/component.json from each component's
    // patch, its local libraries copied into launch_dir/libraries. Problems
    // are logged; the import stands.
    void after_import(const model::Installation& installation, const fs::path& folder) const override;

  private:
    std::vector<std::string_view> folder_names_;
};

// The component metadata document of one patch, as the component download
// keeps it for `version` (none: any version).
json::Value component_document(const json::Value& patch, const std::optional<std::string>& version,
                               const fs::path& instance_dir, const fs::path& libraries_dir);

}  // namespace wrenfold::installation::import::mmc
