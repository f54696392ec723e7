/*
 * Copies the list while the registry is locked and builds the report entries from that copy after
 * the lock is released.
 */
#include "installation/registry_view.hpp"

#include "installation/registry.hpp"

namespace wrenfold::installation {

using config::common_storage::InstallationPaths;

std::optional<std::vector<InstallationPaths>> installation_paths() {
    std::vector<Installation> list;
    {
        auto registry = lock_registry();
        if (!registry) return std::nullopt;
        list = (*registry)->installations;
    }
    std::vector<InstallationPaths> out;
    for (const auto& i : list) {
        // An exception from a path or from the icon's conversion drops this entry alone; the
        // others are still returned.
        try {
            InstallationPaths p{i.id, i.name, std::nullopt, i.version, i.game_directory_path(), i.launch_directory_path()};
            if (i.icon) p.icon = json::parse(json::to_text(*i.icon));
            out.push_back(std::move(p));
        } catch (const std::exception&) {
        }
    }
    return out;
}

}  // namespace wrenfold::installation
