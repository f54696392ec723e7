// Until the CurseForge client is built in, every operation answers that the
// catalogue is unavailable.

#include "modification/curseforge/provider.hpp"
#include "platform/error.hpp"

namespace wrenfold::modification::curseforge::provider {
namespace {

// It has no way out but the throw, so the co_return after each call to it is never reached.
[[noreturn]] void unavailable() { throw wrenfold::Error("CurseForge is not available in this build"); }

}  // namespace

awaitable<std::vector<ApiCategory>> CurseForge::categories(std::string) const {
    unavailable();
    // Though never reached, a co_return is what makes the body a coroutine: the error goes to the
    // coroutine's promise, whereas a plain function would throw straight out of the call.
    co_return std::vector<ApiCategory>{};
}
awaitable<model::ModificationPage> CurseForge::search(const SearchParams&) const {
    unavailable();
    co_return model::ModificationPage{};
}
awaitable<DownloadedFile> CurseForge::download(const DownloadRequest&) const {
    unavailable();
    co_return DownloadedFile{};
}
awaitable<DownloadedFile> CurseForge::download_version(const VersionDownloadRequest&) const {
    unavailable();
    co_return DownloadedFile{};
}
awaitable<std::optional<RemoteVersion>> CurseForge::latest_version(std::string, std::string,
                                                                   std::optional<std::string>, std::string) const {
    // Throws rather than answering nullopt, so that an unavailable catalogue cannot be taken for a
    // version not found.
    unavailable();
    co_return std::nullopt;
}

}  // namespace wrenfold::modification::curseforge::provider
