#include "game/downloader/modloader/forge_installer.hpp"
#include "platform/incbin.hpp"

WRENFOLD_INCBIN(wrenfold_proxy_agent_jar, WRENFOLD_PROXY_AGENT_JAR)

namespace wrenfold::game::downloader::modloader::forge_downloader {

std::string_view proxy_agent_jar() {
    const auto bytes = WRENFOLD_INCBIN_BYTES(wrenfold_proxy_agent_jar);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader
