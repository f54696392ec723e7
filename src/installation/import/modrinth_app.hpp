#pragma once

// The Modrinth app: one folder per instance below "profiles", the game folder
// itself, described by "profile.json" (older files keep the values inside
// "metadata").

#include <optional>
#include <string>
#include <string_view>

#include "installation/import/source.hpp"

namespace wrenfold::installation::import::modrinth {

namespace fs = std::filesystem;

// A non-empty text under `key`: at the top level when the top level has the
// key (whatever its value), else inside "metadata".
std::optional<std::string> field_str(const json::Value& document, std::string_view key);

class ModrinthLayout final : public source::InstanceLayout {
  public:
    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // "profile.json" exists (any kind of entry).
    bool is_instance_dir(const fs::path& folder) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    // An "icon_path" that leads out of the extraction folder is not read.
    source::ParseResult parse_extracted(const fs::path& root, const fs::path& folder) const override;
    std::vector<source::ParseResult> parse_all(const fs::path& root,
                                               const std::vector<fs::path>& folders) const override;

  private:
    source::ParseResult read(const fs::path& folder, const fs::path* confine_to) const;
};

}  // namespace wrenfold::installation::import::modrinth
