#pragma once

// The Fabric-style loader installation that Fabric and Quilt share: the two
// differ only in the few points of a LoaderFlavor.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/downloader.hpp"
#include "game/downloader/service.hpp"
#include "model/minecraft_version_manifest.hpp"

namespace wrenfold::game::downloader::modloader::fabric_downloader {

struct LoaderFlavor {
    std::string_view id_infix;          // "-fabric-"
    std::string_view temp_suffix;       // "-fabric-loader.tmp.json"
    std::string_view profile_path;      // "/v2/versions/loader/"
    std::string_view request_context;   // "Fabric loader profile"
    std::string_view bad_name_text;     // "invalid fabric library name: "
    std::string (*meta_base)();         // the meta service base, without trailing "/"
};

extern const LoaderFlavor kFabric;
extern const LoaderFlavor kQuilt;

// Where one loader version lives under a game directory.
struct LoaderPaths {
    std::string id;                  // game + infix + loader
    std::filesystem::path version_dir;
    std::filesystem::path temp_file;  // the fetched profile until the merge
    std::filesystem::path merged;     // versions/<id>/<id>.json
    std::filesystem::path game_document;
    std::filesystem::path libraries;
};

// Throws ClientDownloaderError when the game or loader version cannot be one
// path component.
LoaderPaths loader_paths(const LoaderFlavor& flavor, std::string_view game_version, std::string_view loader_version,
                         const std::filesystem::path& game_dir);

// The files of a profile's libraries, in document order: each entry of its
// "classifiers" (native archives, as the vanilla road fetches them), then the
// artifact when it names both a path and an address, else (unless it had
// classifiers and no artifact) the Maven coordinate under the library's
// repository (or the Fabric maven). Libraries without a name are
// skipped. Throws ClientDownloaderError (the flavor's bad-name text) for a
// name that is not a coordinate or a destination outside `libraries`.
std::vector<service::DownloadData> library_downloads(
    const LoaderFlavor& flavor, const std::vector<model::minecraft_version_manifest::Library>& libraries,
    const std::filesystem::path& libraries_dir);

// The profile (from the merged document, the kept temp file or the meta
// service, the first that reads and parses) and its libraries, fetched as
// one batch.
boost::asio::awaitable<std::vector<service::DownloadResult>> install_pre(const LoaderFlavor& flavor,
                                                                         std::string game_version,
                                                                         std::string loader_version,
                                                                         std::filesystem::path game_dir,
                                                                         SharedReporter reporter);

// Merges the kept profile into the game's version document and removes it.
boost::asio::awaitable<void> install_post(const LoaderFlavor& flavor, std::string game_version,
                                          std::string loader_version, std::filesystem::path game_dir);

// pre, the vanilla download, post.
boost::asio::awaitable<std::vector<service::DownloadResult>> install(const LoaderFlavor& flavor,
                                                                     std::string game_version,
                                                                     std::string loader_version,
                                                                     std::filesystem::path game_dir,
                                                                     SharedReporter reporter);

}  // namespace wrenfold::game::downloader::modloader::fabric_downloader
