#pragma once

// The installations as the storage report reads them (the report's room
// stands below this one: main::wire_modules hands it this view).

#include <optional>
#include <vector>

#include "config/common_storage.hpp"

namespace wrenfold::installation {

// The installations in registry order with their directories (one whose id
// cannot name a folder is left out); nothing while the registry is unset.
std::optional<std::vector<config::common_storage::InstallationPaths>> installation_paths();

}  // namespace wrenfold::installation
