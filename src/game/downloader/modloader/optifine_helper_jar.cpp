/*
 * Embeds the OptiFine helper jar in the program at build time and hands out a view of its bytes,
 * without copying them.
 */
#include "game/downloader/modloader/optifine_downloader.hpp"
#include "platform/incbin.hpp"

WRENFOLD_INCBIN(wrenfold_optifine_helper_jar, WRENFOLD_OPTIFINE_HELPER_JAR)

namespace wrenfold::game::downloader::modloader::optifine_downloader {

std::string_view installer_jar() {
    const auto bytes = WRENFOLD_INCBIN_BYTES(wrenfold_optifine_helper_jar);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace wrenfold::game::downloader::modloader::optifine_downloader
