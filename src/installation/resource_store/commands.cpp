/*
 * Registers the store's page commands as blocking ones in the table it is given.
 */
#include "installation/resource_store/commands.hpp"

#include "cancellation/cancellation.hpp"
#include "installation/resource_store/sweep.hpp"
#include "ipc/command.hpp"

namespace wrenfold::installation::resource_store {

void register_commands(ipc::CommandTable& t) {
    // Wrapped in a lambda so that any_active() is asked at each call, not once at registration.
    t.blocking("sweep_resource_store", +[] { return sweep_resource_store(cancellation::any_active()); });
    t.blocking("get_resource_store_stats", &get_resource_store_stats);
    t.blocking("get_legacy_store_info", &get_legacy_store_info);
    t.blocking("delete_legacy_store", &delete_legacy_store);
}

}  // namespace wrenfold::installation::resource_store
