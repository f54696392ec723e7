#pragma once

// The Java page commands: the scan of the machine's Java installations, the
// check of a path the player typed, and the java the search path leads to.

#include "ipc/command.hpp"

namespace wrenfold::java {

// scan_java_installations, check_java_path, get_common_java.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::java
