#pragma once

#include "ipc/command.hpp"

namespace wrenfold::java {

// scan_java_installations, check_java_path, get_common_java.
void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::java
