#pragma once

// The game-file downloader facade: one family of operations per kind of
// download. Every operation throws ClientDownloaderError.

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/component_downloader.hpp"
#include "game/downloader/downloader.hpp"
#include "game/downloader/manifest.hpp"
#include "game/downloader/service.hpp"
#include "api/version_list_repository/lists.hpp"
#include "model/minecraft_version_manifest.hpp"
#include "platform/process/child.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::client_downloader {

template <class T>
using awaitable = boost::asio::awaitable<T>;
using service::DownloadData;
using service::DownloadResult;

// Where the Java runtime index lives under the "mojang_meta" origin.
inline constexpr std::string_view kJavaRuntimeIndexPath =
    "/v1/products/java-runtime/2ec0cc96c44e5a76b9c8b7c39df7210883d12871/all.json";

// The vanilla game files of one version.
struct DownloadVanilla {
    // Makes sure versions/<id>/<id>.json is in `game_dir` (fetched from the
    // catalogue's address when it cannot be read), then download_by_manifest.
    static awaitable<std::vector<DownloadResult>> download_vanilla_version(std::string version_id,
                                                                           std::filesystem::path game_dir,
                                                                           SharedReporter reporter = nullptr);

    // The client jar, asset index and objects, libraries and native archives
    // and, when it is not installed (java_runtime_installed), the Java runtime
    // of one version JSON, as one verified batch: a runtime left incomplete is
    // completed, only its missing or wrong files fetched, and marked installed
    // once all of them landed. Then the natives are extracted. Fails with
    // "{n} file(s) failed to download or verify" when any item failed, or
    // (IO) "The disk is full: not enough free space in <game_dir> ..." when
    // files could not be written and what is missing does not fit.
    static awaitable<std::vector<DownloadResult>> download_by_manifest(
        model::minecraft_version_manifest::MinecraftVersionManifest manifest, std::filesystem::path game_dir,
        SharedReporter reporter = nullptr);
};

// The Java runtimes that Mojang publishes.
struct DownloadJava {
    // The builds of `component` for this platform, in index order; empty when
    // the platform or the component is not listed.
    static awaitable<std::vector<manifest::JavaRuntimeData>> get_available_java_loaders(std::string component);

    // The files of the build of `component` whose version name contains
    // `version` (the first build when none does), placed under
    // base/runtime/<component>/linux/<component>/. Nothing is written.
    static awaitable<std::vector<DownloadData>> download_java_pre(std::string component, std::string version,
                                                                  std::filesystem::path base);
};

// The mod-loader installers. Each installs its loader and the vanilla files it
// needs under `launch_dir`, with the loader's version JSON at
// versions/<id>/<id>.json for the id the command-line builder forms
// ("{game}-fabric-{loader}" and so on).
//
// Fabric and Quilt: `_pre` fetches the loader profile once (kept beside the
// version as "<id>-<loader>-loader.tmp.json" until the merge) and its
// libraries; `_post` merges the profile into the game's version JSON as
// versions/<id>/<id>.json. The whole operation is `_pre`, the vanilla
// download, `_post`; its result lists the loader libraries, then the game files.
struct DownloadFabric {
    static awaitable<std::vector<DownloadResult>> download_fabric_version(std::string game_version,
                                                                          std::string loader_version,
                                                                          std::filesystem::path launch_dir,
                                                                          SharedReporter reporter = nullptr);
    static awaitable<std::vector<DownloadResult>> download_fabric_version_pre(std::string game_version,
                                                                              std::string loader_version,
                                                                              std::filesystem::path launch_dir,
                                                                              SharedReporter reporter = nullptr);
    static awaitable<void> download_fabric_version_post(std::string game_version, std::string loader_version,
                                                        std::filesystem::path launch_dir);
};
struct DownloadQuilt {
    static awaitable<std::vector<DownloadResult>> download_quilt_version(std::string game_version,
                                                                         std::string loader_version,
                                                                         std::filesystem::path launch_dir,
                                                                         SharedReporter reporter = nullptr);
    static awaitable<std::vector<DownloadResult>> download_quilt_version_pre(std::string game_version,
                                                                             std::string loader_version,
                                                                             std::filesystem::path launch_dir,
                                                                             SharedReporter reporter = nullptr);
    static awaitable<void> download_quilt_version_post(std::string game_version, std::string loader_version,
                                                       std::filesystem::path launch_dir);
};
// Forge: up to 1.12.2 (releases) the launch-wrapper version built without
// an installer; otherwise the installer, the vanilla version, the installer
// run and the libraries of the version document it wrote.
struct DownloadForge {
    static awaitable<std::vector<DownloadResult>> download_forge_version(std::string game_version,
                                                                         std::string loader_version,
                                                                         std::filesystem::path launch_dir,
                                                                         SharedReporter reporter = nullptr);
    // The installer (or, with `legacy_archive`, the old archive of
    // `classifier`) unless a usable copy is in place; empty when nothing was fetched.
    static awaitable<std::vector<DownloadResult>> download_forge_version_pre(std::string game_version,
                                                                             std::string forge_version,
                                                                             std::filesystem::path launch_dir,
                                                                             SharedReporter reporter,
                                                                             bool legacy_archive,
                                                                             std::string classifier);
    // The launch-wrapper version document and its libraries; the vanilla
    // version must be installed.
    static awaitable<void> download_forge_legacy(std::string game_version, std::string forge_version,
                                                 std::filesystem::path launch_dir, SharedReporter reporter = nullptr);
    // Runs the downloaded installer of <game>-forge-<forge> (or, with
    // `legacy_archive`, merges the old archive of `classifier` into the
    // client jar); nothing when versions/<id>/<id>.json is already there.
    static awaitable<void> download_forge_version_post(std::string game_version, std::string forge_version,
                                                       std::filesystem::path launch_dir, SharedReporter reporter,
                                                       bool legacy_archive, std::string classifier);
    // Writes `output` from the installer jar `installer` with its profile
    // edited for `version_id` and without its signature files. Closes both.
    static awaitable<void> download_forge_modify(UniqueFd installer, UniqueFd output,
                                                 std::string version_id);
};
struct DownloadNeoForge {
    static awaitable<std::vector<DownloadResult>> download_neoforge_version(std::string game_version,
                                                                            std::string loader_version,
                                                                            std::filesystem::path launch_dir,
                                                                            SharedReporter reporter = nullptr);
};
// Without a mod loader OptiFine becomes its own version
// "{mcversion}-optifine-{type}_{patch}"; beside one, its jar goes into the
// game directory's "mods" as "Optifine-{mcversion}-{type}-{patch}.jar".
struct DownloadOptifine {
    static awaitable<std::vector<DownloadResult>> download_optifine_version(
        api::version_list_repository::OptifineVersion optifine, bool with_mod_loader, std::filesystem::path launch_dir,
        std::filesystem::path game_dir, SharedReporter reporter = nullptr);
};

using component_downloader::DownloadComponent;

struct ClientDownloader : DownloadVanilla,
                          DownloadJava,
                          DownloadComponent,
                          DownloadFabric,
                          DownloadQuilt,
                          DownloadForge,
                          DownloadNeoForge,
                          DownloadOptifine {};

// Whether the runtime `component` under `base` is installed: the marker
// runtime/<component>/installed.json, written once every file of its manifest
// landed and was made durable, is there, and its bin/java is an executable
// file. Two stats: this is all a launch of an installed version asks.
bool java_runtime_installed(const std::filesystem::path& base, std::string_view component);

}  // namespace wrenfold::game::downloader::client_downloader
