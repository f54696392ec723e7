#pragma once

// The resource store's page commands: its statistics, the sweep of unused
// files, and the clean-up of the store layout earlier versions left.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::installation::resource_store {

// The store commands: sweep_resource_store, get_resource_store_stats,
// get_legacy_store_info, delete_legacy_store.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::installation::resource_store
