#pragma once

// The modpack commands: installing a pack version as a new installation,
// listing a pack's versions, planning and applying a move to another
// version (or reinstalling the installed one), and ending an installation's link to its pack.

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::modification::commands::modpack {

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::modification::commands::modpack
