#pragma once

// Folders of an installation opened in the file manager, and the game's
// server list. The folder commands log their failures and never report them.

#include <string>

namespace wrenfold::installation {

enum class Folder { Game, Logs, CrashReports, Screenshots, ResourcePacks };

// Creates the folder when missing and opens it; an unknown id, a folder that
// would lie outside its base, and failures are logged.
void open_installation_folder(const std::string& id, Folder folder);

// Opens a folder of the shared game directory, given relative to it; a path
// that is absolute, holds ".." or would lead outside is refused (logged).
void open_minecraft_subdir(const std::string& subdir);

// Puts the server first in the installation's "servers.dat". Throws
// "servers.menu.noInstallation" for an unknown id, else the writer's errors.
void add_server_to_list(const std::string& id, const std::string& address, const std::string& name);

}  // namespace wrenfold::installation
