/*
 * Builds the JVM option that makes the given game directory Java's home directory, as one unquoted
 * argument.
 */
#include "game/bootstrap/sandbox.hpp"

#include "platform/text.hpp"

namespace wrenfold::game::bootstrap::sandbox {

std::vector<std::string> sandbox_jvm_args(const std::filesystem::path& game_directory) {
    return {"-Duser.home=" + text::lossy_utf8(game_directory.native())};
}

}  // namespace wrenfold::game::bootstrap::sandbox
