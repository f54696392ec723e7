#pragma once

// The version catalogue: the five version lists as one published, immutable
// VersionsRepository in VERSION_REPOSITORY. At start it is published from the
// cache files in the game directory's "versions" folder and refreshed once in
// the background, or fetched first when there is no cache.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "api/version_list_repository/lists.hpp"
#include "api/version_list_repository/loader_lists.hpp"
#include "platform/error.hpp"
#include "platform/sync/guarded.hpp"

namespace wrenfold::api::version_list_repository {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// The failure of the catalogue's own operations: an ApiError, a file-system
// or JSON writer error, or a plain message. what() is the display text;
// debug() the carried error's developer form.
class RepositoryError : public Error {
  public:
    // `c` is the kind of the carried error (its errno's, its cause's).
    RepositoryError(std::string display, std::string debug, ErrorClass c = {})
        : Error(std::move(display), c), debug_(std::move(debug)) {}
    // The display text as its own debug form ("Minecraft version manifest is
    // unavailable…"); `c` is the kind of the failure behind it.
    static RepositoryError message(std::string text, ErrorClass c = {});
    const std::string& debug() const { return debug_; }

  private:
    std::string debug_;
};

// The developer form of any failure (ApiError::debug, RepositoryError::debug,
// else the quoted display text).
std::string debug_text(const std::exception_ptr& error);

inline constexpr std::string_view kNotInitialized = "Version repository not initialized";

struct VersionsRepository {
    MinecraftVersionList minecraft_versions;
    std::vector<ForgeVersion> forge_versions;
    std::vector<FabricVersion> fabric_versions;
    std::vector<OptifineVersion> optifine_versions;
    std::vector<std::string> neoforge_versions;
    // The game versions of a first fetch, published before the loader lists
    // arrived: those are empty until a later publication.
    bool loaders_pending = false;

    bool operator==(const VersionsRepository&) const = default;

    // Publishes the cache and refreshes in the background, or fetches first.
    // Throws when neither gives a catalogue; nothing is published then.
    static awaitable<void> initialize();
    // The same, leaving the refresh of a published cache to the caller
    // (start_refresh()): true when one is due.
    static awaitable<bool> initialize_without_refresh();
    // Refreshes the catalogue in the background and announces it.
    static void start_refresh();
    // The cached catalogue; none without a readable Mojang list file.
    static awaitable<std::optional<VersionsRepository>> load_from_cache();
    // Fetches the six upstream documents at once, stores the changed lists and
    // returns the catalogue; failed lists come from their cache files.
    // `on_game_versions` has Mojang's list as soon as it is read.
    static awaitable<VersionsRepository> fetch_and_persist(
        std::function<void(const MinecraftVersionList&)> on_game_versions = {});
    // Sends "versions:updated" to the main window, when there is one.
    static void announce_refresh();

    // The live loader lists of a game version (never cached); throw ApiError.
    static awaitable<std::vector<LoaderMetaItem>> get_fabric_versions(std::string game_version) {
        return fetch_fabric_versions(std::move(game_version));
    }
    static awaitable<std::vector<LoaderMetaItem>> get_quilt_versions(std::string game_version) {
        return fetch_quilt_versions(std::move(game_version));
    }
};

// The published catalogue. A reader copies the reference under the shared
// lock and works on that one catalogue; empty until the first publication.
inline sync::RwGuarded<std::shared_ptr<const VersionsRepository>> VERSION_REPOSITORY;

void set_version_repository(VersionsRepository repository);

// The published catalogue, or nullptr.
std::shared_ptr<const VersionsRepository> current_repository();
// The published catalogue; throws "Version repository not initialized".
std::shared_ptr<const VersionsRepository> require_repository();

std::vector<Version> get_minecraft_versions();
// The JSON text of get_minecraft_versions(): encoded once per published
// catalogue (which never changes once published) and kept beside it.
std::shared_ptr<const std::string> get_minecraft_versions_json();
std::optional<Version> get_minecraft_version(std::string_view id);
std::string get_minecraft_latest_version();

// Which loaders are available for which game versions.
struct ModloaderSupport {
    std::vector<std::string> forge;
    std::vector<std::string> fabric;
    std::vector<std::string> optifine;
    std::vector<std::string> optifine_forge;
    std::vector<std::string> neoforge;

    static constexpr std::string_view json_name = "ModloaderSupport";
    static constexpr auto json_fields() {
        return std::tuple{field<&ModloaderSupport::forge>("forge"),
                          field<&ModloaderSupport::fabric>("fabric"),
                          field<&ModloaderSupport::optifine>("optifine"),
                          field<&ModloaderSupport::optifine_forge>("optifine_forge"),
                          field<&ModloaderSupport::neoforge>("neoforge")};
    }
    bool operator==(const ModloaderSupport&) const = default;
};

ModloaderSupport modloader_support(const VersionsRepository& repository);
ModloaderSupport get_modloader_support();

// ---- cache files ---------------------------------------------------------------

inline constexpr std::string_view kMinecraftFile = "version_manifest_v2.json";
inline constexpr std::string_view kForgeFile = "forge_versions.json";
inline constexpr std::string_view kFabricFile = "fabric_versions.json";
inline constexpr std::string_view kOptifineFile = "optifine_versions.json";
inline constexpr std::string_view kNeoforgeFile = "neoforge_versions.json";

// The game directory's "versions" folder; neither created nor inspected.
std::filesystem::path versions_dir();

// Writes `json_text` to `path` unless the file already holds exactly these
// bytes; through a temporary file and a rename. Throws RepositoryError.
void write_bytes_if_changed(const std::filesystem::path& path, const std::string& json_text);

template <class T>
awaitable<void> write_if_changed(std::filesystem::path path, const T& value);

// The cached list, or none when the file is missing or unreadable (the latter
// logged).
template <class T>
awaitable<std::optional<T>> read_cached(std::filesystem::path path);

}  // namespace wrenfold::api::version_list_repository
