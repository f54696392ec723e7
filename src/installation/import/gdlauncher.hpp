#pragma once

// GDLauncher: one folder per instance below "instances", each the game folder
// itself with a "config.json" whose "loader" marks it. The newer
// "gdlauncher_carbon" format is recognised but not read.

#include "installation/import/source.hpp"

namespace wrenfold::installation::import::gdlauncher {

namespace fs = std::filesystem;

class GdLauncherLayout final : public source::InstanceLayout {
  public:
    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // "config.json" is a JSON object with a "loader" key (any value).
    bool is_instance_dir(const fs::path& folder) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    // A data folder holds a "gdlauncher_carbon" folder.
    bool stores_unreadable_format(const std::vector<fs::path>& data_dirs) const override;
};

}  // namespace wrenfold::installation::import::gdlauncher
