// Fetching, caching and refreshing the catalogue.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/json/stream.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/group.hpp"
#include "platform/text.hpp"
#include "startup_timing/startup_timing.hpp"
#include "util/http/api_request.hpp"
#include "util/window/window.hpp"

namespace wrenfold::api::version_list_repository {

namespace fs = std::filesystem;
using runtime::Outcome;
using startup_timing::Milestone;

namespace {

const auto& logger() {
    static const auto log = log::get("api::version_list_repository");
    return log;
}

constexpr std::string_view kManifestContext = "Version manifest";

// The most a cached list may hold; each is written from an answer of at most
// 32 MiB (today's largest, the version manifest, is under 1 MB). A larger
// file is not read: it counts as no cache and is written again.
constexpr std::size_t kMaxCachedListBytes = 64u << 20;
constexpr std::string_view kNeoforgeContext = "NeoForge versions";

// The cached list in `path`, or none when the file is missing or unreadable
// (the latter logged). Decoded as it is read, chunk by chunk: neither the
// whole text nor a tree of a full-size list is held. Blocks.
template <class T>
std::optional<T> decode_cached(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const std::unique_ptr<const int, void (*)(const int*)> closer(&fd, [](const int* f) { ::close(*f); });
    struct stat st{};
    if (::fstat(fd, &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxCachedListBytes) {
        logger()->warn("Cached {} is unreadable: it holds more than the {} bytes a cached list may",
                       text::display(path), kMaxCachedListBytes);
        return std::nullopt;
    }
    const auto source = [fd](char* out, std::size_t size) { return paths::read_chunk(fd, out, size); };
    try {
        try {
            json::Stream s(source);
            return json::stream_read<T>(s);
        } catch (const json::Stream::Refused&) {
            // The tree reader's error text names the fault.
            const auto bytes = paths::try_read_file(path, kMaxCachedListBytes);
            if (!bytes) return std::nullopt;
            return json::from_text<T>(*bytes);
        }
    } catch (const paths::ReadError&) {
        return std::nullopt;
    } catch (const json::Error& e) {
        logger()->warn("Cached {} is unreadable: {}", text::display(path), e.what());
        return std::nullopt;
    }
}

RepositoryError io_error(std::string_view what, const fs::path& path, int code) {
    const auto cause = text::os_error(code);
    return RepositoryError(fmt::format("Failed to {} {}: {}", what, text::display(path), cause),
                           fmt::format("Io {{ path: {}, error: {} }}", text::quoted(path),
                                       text::quoted(std::string_view(cause))),
                           {kind_of_errno(code), 0});
}

template <class T>
std::string serialise(const T& value) {
    try {
        return json::to_text(value);
    } catch (const json::Error& e) {
        throw RepositoryError(e.what(), fmt::format("Json({})", text::quoted(std::string_view(e.what()))));
    }
}

// The result of one request, or its failure.
template <class T>
awaitable<Outcome<T>> settled(awaitable<T> body) {
    std::exception_ptr error;
    try {
        co_return co_await std::move(body);
    } catch (...) {
        error = std::current_exception();
    }
    co_return std::unexpected(error);
}

// A URL built now; a failure (a service without an origin) becomes the
// request's failure.
template <class F>
Outcome<std::string> address(F build) {
    try {
        return build();
    } catch (...) {
        return std::unexpected(std::current_exception());
    }
}

template <class T>
awaitable<T> get_manifest_at(Outcome<std::string> url) {
    if (!url) std::rethrow_exception(url.error());
    util::http::ApiRequest request("GET", std::move(*url));
    request.context = kManifestContext;
    co_return co_await std::move(request).template json<T>();
}

// Mojang's list, handed to `read` as soon as it is read.
awaitable<MinecraftVersionList> get_game_versions_at(Outcome<std::string> url,
                                                     std::function<void(const MinecraftVersionList&)> read) {
    auto list = co_await get_manifest_at<MinecraftVersionList>(std::move(url));
    if (read) read(list);
    co_return list;
}

awaitable<std::string> get_text_at(Outcome<std::string> url) {
    if (!url) std::rethrow_exception(url.error());
    util::http::ApiRequest request("GET", std::move(*url));
    request.context = kNeoforgeContext;
    co_return co_await std::move(request).text();
}

// The backend's OptiFine list; a build without a backend has none.
awaitable<std::vector<OptifineVersion>> get_optifine_list(Outcome<std::optional<std::string>> url) {
    if (!url) std::rethrow_exception(url.error());
    if (!*url) {
        logger()->info("The launcher backend is not configured; no OptiFine builds are listed");
        co_return std::vector<OptifineVersion>{};
    }
    co_return co_await get_manifest_at<std::vector<OptifineVersion>>(std::move(**url));
}

template <class T>
T or_empty(std::optional<T> cached) {
    return cached ? std::move(*cached) : T{};
}

awaitable<void> background_refresh() {
    const bool published = co_await refresh();
    if (published) VersionsRepository::announce_refresh();
}

}  // namespace

// ---- cache files -----------------------------------------------------------------

fs::path versions_dir() {
    return wrenfold::config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir() / "versions";
}

void write_bytes_if_changed(const fs::path& path, const std::string& bytes) {
    if (const auto current = paths::try_read_file(path, kMaxCachedListBytes); current && *current == bytes) return;
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec) throw io_error("create", path.parent_path(), ec.value());
    }
    // A crash mid-write leaves the previous list whole.
    if (const int code = paths::write_atomically(path, bytes, paths::temp_beside(path), 0644))
        throw io_error("write", path, code);
}

// The jobs are named locals that refer to this frame: g++ 12 mishandles
// lambdas with moved captures built inside a co_await expression.
template <class T>
awaitable<void> write_if_changed(fs::path path, const T& value) {
    const std::string bytes = serialise(value);
    const auto job = [&path, &bytes] { write_bytes_if_changed(path, bytes); };
    co_await runtime::spawn_blocking(job);
}

template <class T>
awaitable<std::optional<T>> read_cached(fs::path path) {
    const auto job = [&path] { return decode_cached<T>(path); };
    co_return co_await runtime::spawn_blocking(job);
}

#define WRENFOLD_CACHE_TYPE(T)                                                   \
    template awaitable<void> write_if_changed<T>(fs::path path, const T& value); \
    template awaitable<std::optional<T>> read_cached<T>(fs::path path);
WRENFOLD_CACHE_TYPE(MinecraftVersionList)
WRENFOLD_CACHE_TYPE(std::vector<ForgeVersion>)
WRENFOLD_CACHE_TYPE(std::vector<FabricVersion>)
WRENFOLD_CACHE_TYPE(std::vector<OptifineVersion>)
WRENFOLD_CACHE_TYPE(std::vector<std::string>)
#undef WRENFOLD_CACHE_TYPE

// ---- start-up and refresh --------------------------------------------------------

awaitable<void> VersionsRepository::initialize() {
    const bool refresh = co_await initialize_without_refresh();
    if (refresh) start_refresh();
}

awaitable<bool> VersionsRepository::initialize_without_refresh() {
    if (auto cached = co_await load_from_cache()) {
        logger()->info("Serving cached version lists; refreshing in background");
        set_version_repository(std::move(*cached));
        co_return true;
    }
    set_version_repository(co_await fetch_and_persist());
    co_return false;
}

void VersionsRepository::start_refresh() {
    runtime::spawn(background_refresh())
        .detach("api::version_list_repository", "Background version refresh failed: {}");
}

awaitable<std::optional<VersionsRepository>> VersionsRepository::load_from_cache() {
    const fs::path dir = versions_dir();
    // The five files in one trip to the blocking pool.
    const auto job = [&dir]() -> std::optional<VersionsRepository> {
        auto minecraft = decode_cached<MinecraftVersionList>(dir / kMinecraftFile);
        if (!minecraft) return std::nullopt;
        VersionsRepository repo;
        repo.minecraft_versions = std::move(*minecraft);
        repo.forge_versions = or_empty(decode_cached<std::vector<ForgeVersion>>(dir / kForgeFile));
        repo.fabric_versions = or_empty(decode_cached<std::vector<FabricVersion>>(dir / kFabricFile));
        repo.optifine_versions = or_empty(decode_cached<std::vector<OptifineVersion>>(dir / kOptifineFile));
        repo.neoforge_versions = or_empty(decode_cached<std::vector<std::string>>(dir / kNeoforgeFile));
        return repo;
    };
    co_return co_await runtime::spawn_blocking(job);
}

namespace {

// The catalogue the six requests give. A list that arrived is stored when its
// file holds other bytes. A failed one is the published catalogue's when there
// is one (nothing is read: the published lists are what the cache held or
// newer), else its cache file's. With a published catalogue and no list that
// differs from it, none: the caller keeps what is published.
awaitable<std::optional<VersionsRepository>> gather(
    std::shared_ptr<const VersionsRepository> published,
    std::function<void(const MinecraftVersionList&)> on_game_versions = {}) {
    using wrenfold::config::common_config::get_fabric_meta_base_url;
    using wrenfold::config::common_config::get_forge_files_base_url;
    using wrenfold::config::common_config::get_neoforge_maven_base_url;
    namespace origins = wrenfold::config::origins;

    logger()->info("Start initialize VersionsRepository!");

    auto minecraft_url =
        address([] { return origins::require("mojang_meta") + "/mc/game/version_manifest_v2.json"; });
    auto forge_meta_url =
        address([] { return get_forge_files_base_url() + "/net/minecraftforge/forge/maven-metadata.json"; });
    auto forge_promos_url =
        address([] { return get_forge_files_base_url() + "/net/minecraftforge/forge/promotions_slim.json"; });
    auto fabric_url = address([] { return get_fabric_meta_base_url() + "/v2/versions/game"; });
    Outcome<std::optional<std::string>> optifine_url;
    try {
        optifine_url = origins::join("backend", "/api/v1/updater/public/optifine");
    } catch (...) {
        optifine_url = std::unexpected(std::current_exception());
    }
    auto neoforge_url =
        address([] { return get_neoforge_maven_base_url() + "/net/neoforged/neoforge/maven-metadata.xml"; });

    // One joint wait: every request runs to its own end, none stops another.
    auto [minecraft, forge_meta, forge_promos, fabric, optifine, neoforge] = co_await runtime::join_all(
        settled(get_game_versions_at(std::move(minecraft_url), std::move(on_game_versions))),
        settled(get_manifest_at<ForgeMavenMetadata>(std::move(forge_meta_url))),
        settled(get_manifest_at<ForgeLatestVersionsInfo>(std::move(forge_promos_url))),
        settled(get_manifest_at<std::vector<FabricVersion>>(std::move(fabric_url))),
        settled(get_optifine_list(std::move(optifine_url))), settled(get_text_at(std::move(neoforge_url))));
    startup_timing::mark(Milestone::VersionsRepoFetched);

    const fs::path dir = versions_dir();
    VersionsRepository repo;
    // Whether a list that arrived differs from the published one.
    bool changed = !published;
    // The failed lists, taken from the published catalogue at the end, and
    // only when there is a new catalogue to make.
    bool keep_minecraft = false, keep_forge = false, keep_fabric = false, keep_optifine = false,
         keep_neoforge = false;

    if (minecraft) {
        co_await write_if_changed(dir / kMinecraftFile, *minecraft);
        if (published && !(*minecraft == published->minecraft_versions)) changed = true;
        repo.minecraft_versions = std::move(*minecraft);
    } else {
        logger()->warn("Error loading manifest: {}", debug_text(minecraft.error()));
        if (published) {
            keep_minecraft = true;
        } else {
            auto cached = co_await read_cached<MinecraftVersionList>(dir / kMinecraftFile);
            if (!cached)
                // The cause stays in the text: it is what the page keeps behind Details.
                throw RepositoryError::message(
                    "Minecraft version manifest is unavailable and not cached: " + error_text(minecraft.error()),
                    classify(minecraft.error()));
            repo.minecraft_versions = std::move(*cached);
        }
    }
    logger()->info("Loaded {} versions minecraft!",
                   (keep_minecraft ? published->minecraft_versions : repo.minecraft_versions).versions.size());
    logger()->info("Loaded forge all versions!");

    if (forge_meta && forge_promos) {
        repo.forge_versions = build_forge_versions(*forge_meta, *forge_promos);
        co_await write_if_changed(dir / kForgeFile, repo.forge_versions);
        if (published && repo.forge_versions != published->forge_versions) changed = true;
    } else {
        logger()->warn("Error: Failed to get forge versions");
        if (published)
            keep_forge = true;
        else
            repo.forge_versions = or_empty(co_await read_cached<std::vector<ForgeVersion>>(dir / kForgeFile));
    }
    logger()->info("Loaded {} versions forge!",
                   (keep_forge ? published->forge_versions : repo.forge_versions).size());

    if (fabric) {
        co_await write_if_changed(dir / kFabricFile, *fabric);
        if (published && *fabric != published->fabric_versions) changed = true;
        repo.fabric_versions = std::move(*fabric);
    } else {
        logger()->warn("Error loading Fabric versions: {}", debug_text(fabric.error()));
        if (published)
            keep_fabric = true;
        else
            repo.fabric_versions =
                or_empty(co_await read_cached<std::vector<FabricVersion>>(dir / kFabricFile));
    }

    if (optifine) {
        co_await write_if_changed(dir / kOptifineFile, *optifine);
        if (published && *optifine != published->optifine_versions) changed = true;
        repo.optifine_versions = std::move(*optifine);
    } else {
        logger()->warn("Error: {}", debug_text(optifine.error()));
        if (published)
            keep_optifine = true;
        else
            repo.optifine_versions =
                or_empty(co_await read_cached<std::vector<OptifineVersion>>(dir / kOptifineFile));
    }
    logger()->info("Loaded {} versions optifine!",
                   (keep_optifine ? published->optifine_versions : repo.optifine_versions).size());

    if (neoforge) {
        repo.neoforge_versions = parse_neoforge_metadata(*neoforge);
        co_await write_if_changed(dir / kNeoforgeFile, repo.neoforge_versions);
        if (published && repo.neoforge_versions != published->neoforge_versions) changed = true;
    } else {
        logger()->warn("Error loading NeoForge metadata: {}", debug_text(neoforge.error()));
        if (published)
            keep_neoforge = true;
        else
            repo.neoforge_versions =
                or_empty(co_await read_cached<std::vector<std::string>>(dir / kNeoforgeFile));
    }
    logger()->info("Loaded {} versions neoforge!",
                   (keep_neoforge ? published->neoforge_versions : repo.neoforge_versions).size());

    logger()->info("VersionsRepository initialized!");
    startup_timing::mark(Milestone::VersionsRepoPersisted);
    if (!changed) co_return std::nullopt;
    if (keep_minecraft) repo.minecraft_versions = published->minecraft_versions;
    if (keep_forge) repo.forge_versions = published->forge_versions;
    if (keep_fabric) repo.fabric_versions = published->fabric_versions;
    if (keep_optifine) repo.optifine_versions = published->optifine_versions;
    if (keep_neoforge) repo.neoforge_versions = published->neoforge_versions;
    co_return repo;
}

}  // namespace

awaitable<VersionsRepository> VersionsRepository::fetch_and_persist(
    std::function<void(const MinecraftVersionList&)> on_game_versions) {
    std::optional<VersionsRepository> repo = co_await gather(nullptr, std::move(on_game_versions));
    co_return std::move(*repo);
}

awaitable<bool> refresh() {
    std::shared_ptr<const VersionsRepository> published = current_repository();
    std::optional<VersionsRepository> fresh = co_await gather(std::move(published));
    if (!fresh) {
        logger()->info("Version lists unchanged; the published catalogue stays");
        co_return false;
    }
    set_version_repository(std::move(*fresh));
    co_return true;
}

void VersionsRepository::announce_refresh() {
    // Sent under the holder's lock, like the other catalogue events, so that
    // the window cannot be replaced or dropped in between.
    util::window::with_main_window([](util::window::Window* window) {
        if (!window) {
            logger()->warn("Version lists refreshed before the window existed; not announcing");
            return;
        }
        constexpr std::string_view event = "versions:updated";
        try {
            window->emit(event, "true");
        } catch (const std::exception& e) {
            logger()->warn("Failed to emit {}: {}", event, e.what());
        }
    });
}

}  // namespace wrenfold::api::version_list_repository
