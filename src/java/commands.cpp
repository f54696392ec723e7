/*
 * Binds command names to the Java coroutines, so that a call by name starts the scan, the path
 * check or the lookup.
 */
#include "java/commands.hpp"

#include "java/java.hpp"

namespace wrenfold::java {

void register_commands(ipc::CommandTable& t) {
    // The lambda picks the overload without arguments; the bare function name would be ambiguous.
    t.task("scan_java_installations", [] { return scan_java_installations(); });
    t.task("check_java_path", [](std::string path) { return check_java_path(std::move(path)); },
           ipc::Arg<std::string>{"path"});
    t.task("get_common_java", [] { return get_common_java(); });
}

}  // namespace wrenfold::java
