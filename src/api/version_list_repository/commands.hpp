#pragma once

// The catalogue's commands: the game versions, the loader support summary,
// the loader builds held in the catalogue and the live Fabric and Quilt lists.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::api::version_list_repository {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::api::version_list_repository
