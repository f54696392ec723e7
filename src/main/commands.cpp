/*
 * Hands one command table to three registrars in turn, each adding its own group of commands.
 */
#include "main/commands.hpp"

#include "main/main_media.hpp"
#include "main/shell_commands.hpp"
#include "main/video_server.hpp"

namespace wrenfold::main {

void register_commands(ipc::CommandTable& t) {
    register_shell_commands(t);
    register_video_commands(t);
    register_media_commands(t);
}

}  // namespace wrenfold::main
