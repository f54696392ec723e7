#pragma once

// The Forge and NeoForge installation drivers: the installer (or old Forge
// archive) fetched and checked against the maven's published SHA-1, the
// vanilla version, the installer run, then the libraries the installed
// version document names. Forge for the launch-wrapper era (up to 1.12.2)
// takes no installer: its version document is built from the Prism meta or,
// without one, from the universal jar.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"
#include "game/downloader/service.hpp"
#include "model/minecraft_version_manifest.hpp"
#include "platform/net/client.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

// How a game version's Forge build is installed.
struct ForgeRoad {
    bool legacy = false;          // no installer: the launch-wrapper version document
    bool legacy_archive = false;  // the build is an old archive rather than an installer
    std::string classifier;       // the old archive's Maven classifier
    bool operator==(const ForgeRoad&) const = default;
};
ForgeRoad classify_forge(std::string_view game_version);

// A request of `method` for `url`, no headers, no body.
net::Request request(std::string method, std::string url);

// The public (or configured) Forge maven, without trailing "/".
std::string forge_maven_base();

// The installer's first address, and the branch-suffixed one used when that
// answers a HEAD probe outside 2xx.
std::string forge_installer_url(std::string_view base, std::string_view game, std::string_view forge);
std::string forge_installer_fallback_url(std::string_view base, std::string_view game, std::string_view forge);

// The SHA-1 the maven publishes beside `url` ("<url>.sha1"), lower-case hex.
// Without one (404) the file may still be fetched, but only over https or
// from this machine; empty is returned then. Throws ClientDownloaderError.
boost::asio::awaitable<std::string> published_sha1(net::Client client, std::string url);

// Fetches `url` to `file` checked against its published SHA-1 unless `file`
// already opens as a ZIP archive (a file that does not is deleted first).
// `what` names the loader in texts ("Forge", "NeoForge"). Returns the run's
// results, empty when nothing was fetched. Throws ClientDownloaderError.
struct InstallerFetch {
    std::string what;
    std::string url;
    std::filesystem::path file;
    bool probe = false;            // HEAD the url first; outside 2xx use `fallback_url`
    std::string fallback_url;
    bool keep_any_file = false;    // an existing regular file stands unexamined
    std::string no_parent_text;
};
boost::asio::awaitable<std::vector<service::DownloadResult>> fetch_installer(InstallerFetch fetch,
                                                                             SharedReporter reporter);

// The files of an installed version document's libraries: every classifier
// entry, then the artifact when the library's rules allow it and it names an
// address. Entries whose destination leaves `libraries_dir` are skipped with
// a log line; an artifact made from a library's repository `url` is fetched
// from that base joined with its Maven path. Applies fix_libraries.
std::vector<service::DownloadData> collect_library_downloads(
    model::minecraft_version_manifest::MinecraftVersionManifest& manifest, const std::filesystem::path& libraries_dir);

// Leaves out the items with neither digest nor size whose file is already
// there and opens as a ZIP archive. Blocking.
std::vector<service::DownloadData> without_present_archives(std::vector<service::DownloadData> items);

// Reads the installed version document, fetches its libraries. Fails with
// "No Downloaded files" when it names none.
boost::asio::awaitable<void> download_version_libraries(std::filesystem::path version_json,
                                                        std::filesystem::path launch_dir, SharedReporter reporter);

// The old file server's repository sequence that installer-written Forge
// documents carry and that is taken out before they are read.
extern const std::string_view kRemovedLibrarySequence;
// `text` without every exact occurrence of kRemovedLibrarySequence; whether one was found.
bool remove_library_sequence(std::string& text);

}  // namespace wrenfold::game::downloader::modloader::forge_downloader

namespace wrenfold::game::downloader::modloader::legacy {

// The launch-wrapper Forge version <game>-forge-<forge> under `game_dir`,
// inheriting from the installed vanilla version.
boost::asio::awaitable<void> download_forge_legacy(net::Client client, std::filesystem::path game_dir,
                                                   std::string game_version, std::string forge_version,
                                                   SharedReporter reporter);

}  // namespace wrenfold::game::downloader::modloader::legacy
