#include "installation/registry_view.hpp"

namespace wrenfold::installation {
std::optional<std::vector<InstallationPaths>> installation_paths() {
    return std::nullopt;
}
}  // namespace wrenfold::installation
