#pragma once

// ATLauncher: one folder per instance below "instances", the game folder
// itself, described by "instance.json". A folder that also has an
// "mmc-pack.json" is a MultiMC-style instance, not one of these.

#include "installation/import/source.hpp"

namespace wrenfold::installation::import::atlauncher {

namespace fs = std::filesystem;

class AtLauncherLayout final : public source::InstanceLayout {
  public:
    std::vector<fs::path> default_roots(const std::vector<fs::path>& data_dirs) const override;
    fs::path instances_dir(const fs::path& root) const override;
    // "instance.json" exists and "mmc-pack.json" does not (any kind of entry).
    bool is_instance_dir(const fs::path& folder) const override;
    source::ParseResult parse(const fs::path& root, const fs::path& folder) const override;
    std::vector<source::ParseResult> parse_all(const fs::path& root,
                                               const std::vector<fs::path>& folders) const override;
};

}  // namespace wrenfold::installation::import::atlauncher
