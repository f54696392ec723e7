/*
 * Installs a mod loader on top of a game version, in two steps around the vanilla download.
 * install_pre obtains the loader profile from disk or from the meta service, keeps a fetched one
 * as a temp file and downloads its libraries. install_post merges that temp file into the game's
 * version document and writes the result under the loader's own version id. The steps share
 * nothing in memory: they meet through the files that loader_paths names, so both must get the
 * same versions and game folder. Fabric and Quilt run the same code with a different LoaderFlavor,
 * which the DownloadFabric and DownloadQuilt methods at the end choose.
 */
#include "game/downloader/modloader/fabric_downloader.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "game/bootstrap/manifest.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/write_file.hpp"
#include "model/package.hpp"
#include "modification/cdn.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::game::downloader::modloader::fabric_downloader {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;
using client_downloader::DownloadVanilla;
using error::ClientDownloaderError;
using error::DownloadError;
using service::DownloadData;
using service::DownloadResult;

// The initialisers are positional and must follow the field order of LoaderFlavor. The last one is
// a function, not a string, so the service base is asked for when a request is built and not
// during static initialisation.
const LoaderFlavor kFabric{"-fabric-", "-fabric-loader.tmp.json", "/v2/versions/loader/", "Fabric loader profile",
                           "invalid fabric library name: ", &config::common_config::get_fabric_meta_base_url};
// Only these points differ. A Quilt library without its own repository still falls back to the
// Fabric maven in library_downloads.
const LoaderFlavor kQuilt{"-quilt-", "-quilt-loader.tmp.json", "/v3/versions/loader/", "Quilt loader profile",
                          "Failed to parse package name: ", &config::common_config::get_quilt_meta_base_url};

namespace {

bool one_component(std::string_view name) {
    // The slash is tested here as well, so "a/b" is refused whatever refusal_reason says of a
    // relative path with folders.
    return paths::refusal_reason(name).empty() && name.find('/') == std::string_view::npos;
}

// Being [[noreturn]], it lets callers use the checked optional right after the test. The flavor's
// text already ends in ": ", so the name follows directly.
[[noreturn]] void bad_name(const LoaderFlavor& flavor, std::string_view name) {
    throw ClientDownloaderError::unknown(fmt::format("{}{}", flavor.bad_name_text, name));
}

void write_document(const fs::path& path, std::string_view text) {
    downloader::write_file(path, text);
}

// The file as text, or nothing when it cannot be read as UTF-8. Blocking.
std::optional<std::string> read_text(const fs::path& path) {
    try {
        return bootstrap::manifest::read_utf8_file(path);
    } catch (const std::exception&) {
        // A missing file and an undecodable one look the same to the caller, who moves on to the
        // next source in both cases.
        return std::nullopt;
    }
}

// Passes a missing text through as nothing, so it can be chained on read_text. Only JSON failures
// are swallowed; other exceptions still reach the caller.
std::optional<mvm::MinecraftVersionManifest> try_parse(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    try {
        return mvm::parse_manifest(*text);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// Any "/" in a coordinate part would add folders the name does not show.
bool parts_are_plain(const wrenfold::model::package::PackageName& name) {
    const auto plain = [](std::string_view part) { return part.find('/') == std::string_view::npos; };
    for (const auto& g : name.group)
        if (!plain(g)) return false;
    // An absent classifier counts as plain; the other parts are tested in every case.
    return plain(name.artifact) && plain(name.version) && (!name.classifier || plain(*name.classifier));
}

// Unpacks the native archives of `libraries` where the launch looks for
// them, beside the game's own: <version folder>/natives/<classifier>. As on
// the vanilla road, an archive that does not unpack is logged, not fatal.
// Blocking.
void extract_natives(const std::vector<mvm::Library>& libraries, const fs::path& libraries_dir,
                     const fs::path& version_dir) {
    for (const mvm::Library& library : libraries) {
        if (library.name.empty() || !library.downloads || !library.downloads->classifiers) continue;
        for (const auto& [classifier, entry] : *library.downloads->classifiers) {
            const auto archive = paths::safe_join(libraries_dir, entry.path);
            // The classifier becomes a folder name below, so it must be a single component. An
            // unsuitable entry is skipped here without an error, whereas library_downloads, which
            // install_pre runs first, throws for an empty or refused path.
            if (!archive || entry.path.empty() || !one_component(classifier)) continue;
            // The try sits inside the loop so that one broken archive does not keep the remaining
            // ones from being unpacked.
            try {
                service::unzip_natives_here(*archive, version_dir / "natives" / classifier);
            } catch (const std::exception& e) {
                log::get("game::downloader::modloader")
                    ->error("Failed to extract natives from {}: {}", text::display(*archive), e.what());
            }
        }
    }
}

}  // namespace

LoaderPaths loader_paths(const LoaderFlavor& flavor, std::string_view game_version, std::string_view loader_version,
                         const fs::path& game_dir) {
    LoaderPaths p;
    // For kFabric, "1.20.1" and "0.15.0" give the id "1.20.1-fabric-0.15.0", and `merged` becomes
    // versions/1.20.1-fabric-0.15.0/1.20.1-fabric-0.15.0.json.
    p.id = fmt::format("{}{}{}", game_version, flavor.id_infix, loader_version);
    // Both are tested because both become folder names: the id covers the loader version, but a
    // game version that is refused on its own could pass as part of the longer id. The test comes
    // before any path is built from them.
    if (!one_component(game_version) || !one_component(p.id))
        throw ClientDownloaderError::unknown(
            fmt::format("invalid version id {}", text::quoted(std::string_view(p.id))));
    p.version_dir = game_dir / "versions" / p.id;
    p.temp_file = p.version_dir / (p.id + std::string(flavor.temp_suffix));
    p.merged = p.version_dir / (p.id + ".json");
    p.game_document = game_dir / "versions" / std::string(game_version) / (std::string(game_version) + ".json");
    p.libraries = game_dir / "libraries";
    return p;
}

std::vector<DownloadData> library_downloads(const LoaderFlavor& flavor, const std::vector<mvm::Library>& libraries,
                                            const fs::path& libraries_dir) {
    const std::string libraries_text = text::display(libraries_dir);
    std::vector<DownloadData> items;
    // Only a starting size: a library with classifiers can add several items.
    items.reserve(libraries.size());
    for (const mvm::Library& library : libraries) {
        if (library.name.empty()) continue;
        // Native archives (LWJGL 2's platform jars) come from the library's
        // own entries: their Maven coordinate names no file.
        const bool natives = library.downloads && library.downloads->classifiers;
        if (natives) {
            for (const auto& [classifier, entry] : *library.downloads->classifiers) {
                auto destination = paths::safe_join(libraries_dir, entry.path);
                // An entry that cannot be placed stops the whole installation, and the message
                // names the library, not the classifier.
                if (entry.path.empty() || !destination) bad_name(flavor, library.name);
                items.push_back(DownloadData{entry.url, std::move(*destination), entry.sha1, entry.size});
            }
        }
        // Points into `libraries`, or is null when the library lists no artifact. It stays valid
        // because the vector is not changed here.
        const mvm::DownloadItem* artifact =
            library.downloads && library.downloads->artifact ? &*library.downloads->artifact : nullptr;
        // A library with classifiers and no artifact is complete at this point; going on would
        // queue a jar made up from its coordinate.
        if (natives && !artifact) continue;
        // Both the path and the address are needed. If either is empty, the artifact is ignored
        // and the coordinate decides, so such a library is still fetched.
        if (artifact && !artifact->path.empty() && !artifact->url.empty()) {
            auto destination = paths::safe_join(libraries_dir, artifact->path);
            if (!destination) bad_name(flavor, library.name);
            items.push_back(DownloadData{artifact->url, std::move(*destination), artifact->sha1, artifact->size});
            continue;
        }
        // A coordinate such as "net.fabricmc:fabric-loader:0.15.0" holds group, artifact and
        // version, from which the Maven layout
        // net/fabricmc/fabric-loader/0.15.0/fabric-loader-0.15.0.jar follows.
        const auto coordinate = wrenfold::model::package::parse_package_name(library.name);
        if (!coordinate || !parts_are_plain(*coordinate)) bad_name(flavor, library.name);
        std::string relative = coordinate->to_maven_jar_path("");
        relative.erase(0, 1);  // the leading "/" of the empty base
        // Used only as a test; the destination queued below is built from the same coordinate with
        // the libraries folder as its base. The leading "/" had to go first so that the path is
        // judged as a relative one.
        if (!paths::safe_join(libraries_dir, relative)) bad_name(flavor, library.name);
        // The library's own repository comes first, passed through the CDN rewrite. A missing and
        // an empty url both lead to the configured Fabric maven.
        const std::string base = library.url && !library.url->empty()
                                     ? modification::cdn::rewrite_loader_maven(*library.url)
                                     : config::common_config::get_fabric_maven_base_url();
        // Address and destination come from the same call with different bases, so the file lies
        // under the libraries folder just as it does in the repository. A missing checksum or size
        // is passed on as "" or 0.
        items.push_back(DownloadData{coordinate->to_maven_jar_path(base),
                                     fs::path(coordinate->to_maven_jar_path(libraries_text)),
                                     library.sha1.value_or(""), library.size.value_or(0)});
    }
    return items;
}

boost::asio::awaitable<std::vector<DownloadResult>> install_pre(const LoaderFlavor& flavor, std::string game_version,
                                                                std::string loader_version, fs::path game_dir,
                                                                SharedReporter reporter) {
    // Lives in the coroutine frame, so the lambdas below may capture it by reference as long as
    // each is awaited before the coroutine ends. `flavor` is itself a reference and must outlive
    // the coroutine, which the two namespace constants do.
    const LoaderPaths p = loader_paths(flavor, game_version, loader_version, game_dir);

    // A document on disk that does not read or parse is passed over, so that
    // a damaged file is replaced by the next source instead of failing every launch.
    const auto from_disk = [&p]() -> std::optional<mvm::MinecraftVersionManifest> {
        // The merged document comes first because install_post removes the temp file: after a
        // finished installation it is the one left. The temp file serves a run that stopped
        // between the two steps.
        if (auto merged = try_parse(read_text(p.merged))) return merged;
        return try_parse(read_text(p.temp_file));
    };
    std::optional<mvm::MinecraftVersionManifest> profile = co_await runtime::spawn_blocking(from_disk);

    if (!profile) {
        // With kFabric, "1.20.1" and "0.15.0", the address is the meta base followed by
        // /v2/versions/loader/1.20.1/0.15.0/profile/json.
        wrenfold::util::http::ApiRequest request(
            "GET", fmt::format("{}{}{}/{}/profile/json", flavor.meta_base(), flavor.profile_path, game_version,
                               loader_version));
        request.context = std::string(flavor.request_context);
        request.retry = wrenfold::util::http::RetryPolicy::remote_read();
        std::string fetched;
        try {
            fetched = co_await std::move(request).text();
        } catch (const std::exception& e) {
            // The new error keeps the text and the class of the original, so the cause is still
            // known after the exception type has changed.
            throw ClientDownloaderError::unknown(e.what(), classify(e));
        }
        const auto keep = [&] {
            mvm::MinecraftVersionManifest parsed;
            try {
                // Parsed before anything is written, so a reply that is not a valid profile never
                // becomes the temp file. What is stored is the text as received, which
                // install_post parses again.
                parsed = mvm::parse_manifest(fetched);
            } catch (const json::Error& e) {
                throw ClientDownloaderError::json(e.what());
            }
            create_dirs(p.version_dir);
            write_document(p.temp_file, fetched);
            return parsed;
        };
        profile = co_await runtime::spawn_blocking(keep);
    }

    // Names and destinations are checked here for the whole profile, so a bad one throws before
    // any library folder is made or download started.
    std::vector<DownloadData> items = library_downloads(flavor, profile->libraries, p.libraries);
    // Reads `items` by reference and so has to run before they are moved into the service below.
    const auto folders = [&items] {
        for (const DownloadData& item : items) create_dirs(fs::path(item.path).parent_path());
    };
    co_await runtime::spawn_blocking(folders);

    service::DownloaderService downloads;
    // From here on the list is reached through downloads.items; `items` has been moved from.
    downloads.items = std::move(items);
    std::vector<DownloadResult> results = co_await downloads.run(reporter);
    // An empty batch is reported as a failure of the definition, not as an installation with
    // nothing to do.
    if (results.empty()) throw ClientDownloaderError::download(DownloadError::definition("No Downloaded files"));
    // The game does not start without its loader's libraries.
    co_await service::require_all(results, downloads.items, game_dir);
    // Unpacked only after the batch, since the archives must be on disk. The target is the folder
    // of the game version, such as versions/1.20.1/natives, not that of the loader version.
    const auto natives = [&] { extract_natives(profile->libraries, p.libraries, p.game_document.parent_path()); };
    co_await runtime::spawn_blocking(natives);
    co_return results;
}

boost::asio::awaitable<void> install_post(const LoaderFlavor& flavor, std::string game_version,
                                          std::string loader_version, fs::path game_dir) {
    const LoaderPaths p = loader_paths(flavor, game_version, loader_version, game_dir);
    // The whole merge is one blocking job; a plain `return` inside it ends the step successfully
    // without writing.
    const auto merge = [&p] {
        const auto merged_exists = [&p] {
            std::error_code ec;
            // The error_code form makes a failed lookup count as "not there" instead of throwing.
            return fs::is_regular_file(p.merged, ec);
        };
        std::string game_text;
        try {
            // Read before the temp file is touched: if the game's document is missing, the kept
            // profile stays for another try.
            game_text = paths::read_file(p.game_document);
        } catch (const paths::ReadError& e) {
            throw ClientDownloaderError::io(e);
        }
        std::string profile_text;
        try {
            profile_text = paths::read_file(p.temp_file);
        } catch (const paths::ReadError& e) {
            // When install_pre took the profile from the merged document it wrote no temp file, so
            // there is nothing to merge and the installed version stands. Without a merged
            // document the read failure is a real one.
            if (merged_exists()) return;
            throw ClientDownloaderError::io(e);
        }
        std::error_code ec;
        // The text is already in memory, so the file can go before it is parsed, and a damaged one
        // is not met again by the next run. A file that has vanished meanwhile sets no error; only
        // a failed removal throws.
        fs::remove(p.temp_file, ec);
        if (ec) throw ClientDownloaderError::io(os_failure("Failed to remove", p.temp_file, ec));

        mvm::MinecraftVersionManifest game;
        try {
            game = mvm::parse_manifest(game_text);
        } catch (const json::Error& e) {
            // The class carries the sentence that tells the user which file to remove, and the
            // subject names the same document.
            throw ClientDownloaderError::json(e.what(), error::damaged_version_file(p.game_document))
                .about(text::display(p.game_document));
        }
        mvm::MinecraftVersionManifest profile;
        try {
            profile = mvm::parse_manifest(profile_text);
        } catch (const json::Error& e) {
            // A damaged leftover beside an installed version: the merged
            // document the first step read stands, and the leftover is gone.
            if (merged_exists()) return;
            // Marked as damaged without advice to remove a file, because the temp file is already
            // gone; the next install_pre fetches the profile anew.
            throw ClientDownloaderError::json(e.what(), {ErrorKind::Damaged, 0})
                .about(text::display(p.temp_file));
        }
        // The game's document is the base and the profile is added to it, so the direction
        // matters. `profile` is not used after this move.
        game.add_assign(std::move(profile));
        std::string text;
        try {
            // Serialised completely before the file is opened for writing, so a failure here
            // leaves an existing merged document as it was.
            text = mvm::write_manifest(game);
        } catch (const json::Error& e) {
            throw ClientDownloaderError::json(e.what(), classify(e));
        }
        write_document(p.merged, text);
    };
    co_await runtime::spawn_blocking(merge);
}

boost::asio::awaitable<std::vector<DownloadResult>> install(const LoaderFlavor& flavor, std::string game_version,
                                                            std::string loader_version, fs::path game_dir,
                                                            SharedReporter reporter) {
    // The versions and the folder are copied into the first two steps because install_post still
    // needs them; only the last use of each is a move.
    std::vector<DownloadResult> results =
        co_await install_pre(flavor, game_version, loader_version, game_dir, reporter);
    // Has to finish before install_post, which reads the game's version document from disk. An
    // exception here leaves the temp file in place, and a repeated install can take the profile
    // from it.
    std::vector<DownloadResult> vanilla =
        co_await DownloadVanilla::download_vanilla_version(game_version, game_dir, std::move(reporter));
    co_await install_post(flavor, std::move(game_version), std::move(loader_version), std::move(game_dir));
    // The loader's libraries come first in the returned list, followed by the vanilla files.
    std::move(vanilla.begin(), vanilla.end(), std::back_inserter(results));
    co_return results;
}

}  // namespace wrenfold::game::downloader::modloader::fabric_downloader

namespace wrenfold::game::downloader::client_downloader {

namespace fd = modloader::fabric_downloader;

awaitable<std::vector<DownloadResult>> DownloadFabric::download_fabric_version(std::string game_version,
                                                                               std::string loader_version,
                                                                               std::filesystem::path launch_dir,
                                                                               SharedReporter reporter) {
    // Not a coroutine itself: it hands back the awaitable of fd::install, which does nothing until
    // awaited, so errors such as a refused version id appear at the co_await and not at this call.
    return fd::install(fd::kFabric, std::move(game_version), std::move(loader_version), std::move(launch_dir),
                       std::move(reporter));
}

// For callers that run the steps themselves: the game's version document must be on disk before
// the matching _post call, which needs the same three values.
awaitable<std::vector<DownloadResult>> DownloadFabric::download_fabric_version_pre(std::string game_version,
                                                                                   std::string loader_version,
                                                                                   std::filesystem::path launch_dir,
                                                                                   SharedReporter reporter) {
    return fd::install_pre(fd::kFabric, std::move(game_version), std::move(loader_version), std::move(launch_dir),
                           std::move(reporter));
}

awaitable<void> DownloadFabric::download_fabric_version_post(std::string game_version, std::string loader_version,
                                                             std::filesystem::path launch_dir) {
    // Reports only through exceptions; a version that is already merged and has no temp file
    // completes without a change.
    return fd::install_post(fd::kFabric, std::move(game_version), std::move(loader_version), std::move(launch_dir));
}

awaitable<std::vector<DownloadResult>> DownloadQuilt::download_quilt_version(std::string game_version,
                                                                             std::string loader_version,
                                                                             std::filesystem::path launch_dir,
                                                                             SharedReporter reporter) {
    // The same sequence as for Fabric, with Quilt's id infix, temp file name and meta service.
    return fd::install(fd::kQuilt, std::move(game_version), std::move(loader_version), std::move(launch_dir),
                       std::move(reporter));
}

awaitable<std::vector<DownloadResult>> DownloadQuilt::download_quilt_version_pre(std::string game_version,
                                                                                 std::string loader_version,
                                                                                 std::filesystem::path launch_dir,
                                                                                 SharedReporter reporter) {
    // Keeps its profile under Quilt's own suffix and version id, so it does not collide with a
    // Fabric installation of the same game version.
    return fd::install_pre(fd::kQuilt, std::move(game_version), std::move(loader_version), std::move(launch_dir),
                           std::move(reporter));
}

awaitable<void> DownloadQuilt::download_quilt_version_post(std::string game_version, std::string loader_version,
                                                           std::filesystem::path launch_dir) {
    // Must be paired with the Quilt _pre step, since the flavor decides which temp file is looked
    // for.
    return fd::install_post(fd::kQuilt, std::move(game_version), std::move(loader_version), std::move(launch_dir));
}

}  // namespace wrenfold::game::downloader::client_downloader
