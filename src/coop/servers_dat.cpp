#include "coop/servers_dat.hpp"

#include <vector>

#include "platform/sync/guarded.hpp"

#ifndef WRENFOLD_COOP_RELAY_HOST_SUFFIX
#define WRENFOLD_COOP_RELAY_HOST_SUFFIX ""
#endif

namespace wrenfold::coop::servers_dat {

namespace {

sync::Guarded<std::optional<std::string>> suffix_override;

}  // namespace

void upsert_coop_server(const installation::model::Installation& installation, const std::string& address,
                        const std::string& label) {
    const std::string suffix = relay_host_suffix();
    installation::servers_dat::update_servers_dat(installation.game_directory_path(), [&](std::vector<Entry>& entries) {
        if (!suffix.empty())
            std::erase_if(entries, [&](const Entry& e) {
                const auto ip = entry_str(e, "ip");
                return ip && ip->ends_with(suffix) && *ip != address;
            });
        upsert_entry(entries, address, "Wrenfold: " + label);
    });
}

std::string relay_host_suffix() {
    std::string suffix = suffix_override.copy().value_or(WRENFOLD_COOP_RELAY_HOST_SUFFIX);
    // Only whole labels match: "relay.example" must not take "myrelay.example".
    if (!suffix.empty() && !suffix.starts_with('.')) suffix.insert(suffix.begin(), '.');
    return suffix;
}

void TEST_set_relay_host_suffix(std::optional<std::string> suffix) {
    suffix_override.replace(std::move(suffix));
}

}  // namespace wrenfold::coop::servers_dat
