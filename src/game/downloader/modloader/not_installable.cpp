// The loaders whose installers this build does not carry: each answers
// with a clear error instead of a half-installed version.

#include <fmt/format.h>

#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"

namespace wrenfold::game::downloader::client_downloader {
namespace {

[[noreturn]] void not_installable(std::string_view loader) {
    throw error::ClientDownloaderError::unknown(fmt::format("{} cannot be installed by this build", loader));
}

}  // namespace

awaitable<std::vector<DownloadResult>> DownloadForge::download_forge_version(std::string, std::string,
                                                                             std::filesystem::path, SharedReporter) {
    not_installable("Forge");
    co_return std::vector<DownloadResult>{};
}

awaitable<std::vector<DownloadResult>> DownloadNeoForge::download_neoforge_version(std::string, std::string,
                                                                                   std::filesystem::path,
                                                                                   SharedReporter) {
    not_installable("NeoForge");
    co_return std::vector<DownloadResult>{};
}

}  // namespace wrenfold::game::downloader::client_downloader
