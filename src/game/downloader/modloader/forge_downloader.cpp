#include "game/downloader/modloader/forge_downloader.hpp"

#include <system_error>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "game/bootstrap/manifest.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/manifest.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/downloader/write_file.hpp"
#include "model/package.hpp"
#include "platform/digest/digest.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "util/http/client.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;
using error::ClientDownloaderError;
using error::DownloadError;
using service::DownloadData;
using service::DownloadResult;

const std::string_view kRemovedLibrarySequence =
    "\t\t,\n\t\t{\n,\n\t\t\t\"url\": \"http://files.minecraftforge.net/maven/\"\n\t\t}";

namespace {

[[noreturn]] void definition(std::string text, ErrorClass cause = {}, std::string subject = {}) {
    throw ClientDownloaderError::download(
        DownloadError::definition(std::move(text), std::move(cause)).about(std::move(subject)));
}

bool opens_as_zip(const fs::path& path) {
    try {
        (void)zip::Archive::open(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// One stable form of a failed file: the variant and its payload quoted.
std::string failure_text(const DownloadError& e) {
    const std::string payload = e.output() ? text::display(e.output()->path) : e.text();
    return fmt::format("{}({})", error::kind_name(e.kind()), text::quoted(std::string_view(payload)));
}

bool is_local_host(const std::string& host) {
    return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

std::string trim_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

}  // namespace

net::Request request(std::string method, std::string url) {
    net::Request r;
    r.method = std::move(method);
    r.url = std::move(url);
    return r;
}

ForgeRoad classify_forge(std::string_view game_version) {
    using manifest::MinecraftVersion;
    const auto version = MinecraftVersion::parse(game_version);
    if (!version) return {false, false, "universal"};
    const auto* release = std::get_if<MinecraftVersion::Release>(&version->value);
    if (!release) return {false, true, "client"};
    const MinecraftVersion v{*release};
    ForgeRoad road;
    road.legacy = v <= MinecraftVersion::release(1, 12, 2);
    road.legacy_archive = v < MinecraftVersion::release(1, 5, 2);
    road.classifier = v < MinecraftVersion::release(1, 2, 6) ? "client" : "universal";
    return road;
}

std::string forge_maven_base() { return config::common_config::get_forge_maven_base_url(); }

std::string forge_installer_url(std::string_view base, std::string_view game, std::string_view forge) {
    if (game == "1.7.2")
        return fmt::format("{}/net/minecraftforge/forge/{}-{}-mc172/forge-{}-{}-mc172-installer.jar", base, game,
                           forge, game, forge);
    if (game == "1.7.10-pre4")
        return fmt::format(
            "{}/net/minecraftforge/forge/1.7.10_pre4-{}-prerelease/forge-1.7.10_pre4-{}-prerelease-installer.jar",
            base, forge, forge);
    return fmt::format("{}/net/minecraftforge/forge/{}-{}/forge-{}-{}-installer.jar", base, game, forge, game, forge);
}

std::string forge_installer_fallback_url(std::string_view base, std::string_view game, std::string_view forge) {
    const bool three = std::count(game.begin(), game.end(), '.') == 2;
    const std::string full = three ? std::string(game) : std::string(game) + ".0";
    return fmt::format("{}/net/minecraftforge/forge/{}-{}-{}/forge-{}-{}-{}-installer.jar", base, game, forge, full,
                       game, forge, full);
}

boost::asio::awaitable<std::string> published_sha1(net::Client client, std::string url) {
    net::Response response;
    try {
        response = co_await client.send(request("GET", url + ".sha1"));
    } catch (const std::exception& e) {
        throw ClientDownloaderError::request(e.what(), classify(e));
    }
    if (response.status >= 200 && response.status < 300) {
        const std::string_view body = unicode::trim(std::string_view(response.body));
        // "<hex>" or "<hex>  <file name>"
        auto digest = digest::normalize_hex(digest::Algorithm::Sha1, body.substr(0, body.find_first_of(" \t")));
        if (!digest) fail(fmt::format("{}.sha1 is not a SHA-1 digest", net::redact_url(url)));
        co_return *digest;
    }
    if (response.status != 404)
        fail(fmt::format("{}.sha1 answered HTTP {}", net::redact_url(url), response.status));
    // Without a published digest only a channel that cannot be tampered with
    // on the way may deliver code that is run.
    bool trusted = false;
    try {
        const net::Url parsed = net::Url::parse(url);
        trusted = parsed.scheme() == "https" || is_local_host(parsed.host());
    } catch (const std::exception&) {
    }
    if (!trusted)
        fail(fmt::format("{} publishes no SHA-1 and is not served over https; refusing to run it unchecked",
                         net::redact_url(url)));
    co_return std::string();
}

boost::asio::awaitable<std::vector<DownloadResult>> fetch_installer(InstallerFetch fetch, SharedReporter reporter) {
    const auto prepare = [&fetch]() -> bool {
        if (is_file_at(fetch.file)) {
            if (fetch.keep_any_file || opens_as_zip(fetch.file)) return false;
            std::error_code ec;
            fs::remove(fetch.file, ec);
        }
        if (!fetch.file.has_parent_path()) definition(fetch.no_parent_text);
        create_dirs(fetch.file.parent_path());
        return true;
    };
    if (!co_await blocking(prepare)) co_return std::vector<DownloadResult>{};

    net::Client client = wrenfold::util::http::get_http_client();
    std::string url = fetch.url;
    if (fetch.probe) {
        net::Response head;
        try {
            head = co_await client.send(request("HEAD", url));
        } catch (const std::exception& e) {
            throw ClientDownloaderError::request(e.what(), classify(e));
        }
        if (head.status < 200 || head.status >= 300) url = fetch.fallback_url;
    }
    const std::string sha1 = co_await published_sha1(client, url);

    service::DownloaderService downloads;
    downloads.items.push_back(DownloadData{url, fetch.file, sha1, 0});
    std::vector<DownloadResult> results = co_await downloads.run(std::move(reporter));
    if (results.empty()) definition("No Downloaded files");
    for (const DownloadResult& result : results) {
        if (result) continue;
        std::string text = fmt::format("{} installer download failed: {}", fetch.what, failure_text(result.error()));
        if (result.error().kind() == DownloadError::Kind::Verification && !sha1.empty())
            text += fmt::format(" (not the SHA-1 {} that {}.sha1 publishes; the file was deleted and is not run)", sha1,
                                net::redact_url(url));
        // The file's own failure (a 404, a digest) goes with it, and the installer's name.
        definition(std::move(text), result.error().error_class(), text::display(fetch.file.filename()));
    }
    co_return results;
}

std::vector<DownloadData> collect_library_downloads(mvm::MinecraftVersionManifest& manifest,
                                                    const fs::path& libraries_dir) {
    std::vector<bool> made(manifest.libraries.size());
    for (std::size_t i = 0; i < manifest.libraries.size(); ++i) made[i] = !manifest.libraries[i].downloads;
    manifest.fix_libraries();

    std::vector<DownloadData> items;
    const auto add = [&](const mvm::Library& library, const mvm::DownloadItem& item, std::string url) {
        auto destination = paths::safe_join(libraries_dir, item.path);
        if (!destination) {
            forge_logger()->warn("Skipping library {} at {}: {}", library.name, text::quoted(std::string_view(item.path)),
                                 destination.error());
            return;
        }
        items.push_back(DownloadData{std::move(url), std::move(*destination), item.sha1, item.size});
    };
    for (std::size_t i = 0; i < manifest.libraries.size(); ++i) {
        const mvm::Library& library = manifest.libraries[i];
        if (!library.downloads) continue;
        if (library.downloads->classifiers)
            for (const auto& [name, item] : *library.downloads->classifiers) add(library, item, item.url);
        const auto& artifact = library.downloads->artifact;
        if (!artifact || artifact->url.empty() || !mvm::is_allowed(library.rules)) continue;
        // fix_libraries leaves the repository base as the address.
        std::string url = made[i] ? trim_slashes(artifact->url) + "/" + artifact->path : artifact->url;
        add(library, *artifact, std::move(url));
    }
    return items;
}

std::vector<DownloadData> without_present_archives(std::vector<DownloadData> items) {
    std::erase_if(items, [](const DownloadData& item) {
        return item.sha1.empty() && item.size == 0 && is_file_at(item.path) && opens_as_zip(item.path);
    });
    return items;
}

boost::asio::awaitable<void> download_version_libraries(fs::path version_json, fs::path launch_dir,
                                                        SharedReporter reporter) {
    mvm::MinecraftVersionManifest manifest;
    try {
        manifest = co_await bootstrap::manifest::read_manifest_from_file(version_json);
    } catch (const bootstrap::manifest::ManifestError& e) {
        fail(e.what(), e.error_class(), e.subject());
    }
    const fs::path libraries = launch_dir / "libraries";
    std::vector<DownloadData> items = collect_library_downloads(manifest, libraries);
    if (items.empty()) definition("No Downloaded files");
    const auto filter = [&items] { return without_present_archives(std::move(items)); };
    std::vector<DownloadData> missing = co_await blocking(filter);
    if (missing.empty()) co_return;
    service::DownloaderService downloads;
    downloads.items = std::move(missing);
    // The game does not start without its loader's libraries.
    co_await service::run_all(downloads, launch_dir, std::move(reporter));
}

bool remove_library_sequence(std::string& text) {
    bool found = false;
    for (std::size_t at = text.find(kRemovedLibrarySequence); at != std::string::npos;
         at = text.find(kRemovedLibrarySequence, at)) {
        text.erase(at, kRemovedLibrarySequence.size());
        found = true;
    }
    return found;
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader

namespace wrenfold::game::downloader::client_downloader {

namespace fd = modloader::forge_downloader;
namespace fs = std::filesystem;

awaitable<std::vector<DownloadResult>> DownloadForge::download_forge_version_pre(std::string game_version,
                                                                                 std::string forge_version,
                                                                                 fs::path launch_dir,
                                                                                 SharedReporter reporter,
                                                                                 bool legacy_archive,
                                                                                 std::string classifier) {
    modloader::check_name_part("game version", game_version);
    modloader::check_name_part("Forge version", forge_version);
    const std::string base = fd::forge_maven_base();
    const fs::path folder = launch_dir / "libraries" / "net/minecraftforge/forge" /
                            fmt::format("{}-{}", game_version, forge_version);
    fd::InstallerFetch fetch;
    fetch.what = "Forge";
    fetch.no_parent_text = "Forge libraries path has no parent directory";
    if (legacy_archive) {
        modloader::check_name_part("Forge classifier", classifier);
        const std::string name = fmt::format("forge-{}-{}-{}.zip", game_version, forge_version, classifier);
        fetch.url = fmt::format("{}/net/minecraftforge/forge/{}-{}/{}", base, game_version, forge_version, name);
        fetch.file = folder / name;
        fetch.keep_any_file = true;
    } else {
        fetch.url = fd::forge_installer_url(base, game_version, forge_version);
        fetch.fallback_url = fd::forge_installer_fallback_url(base, game_version, forge_version);
        fetch.probe = true;
        fetch.file = folder / fmt::format("forge-{}-{}-installer.jar", game_version, forge_version);
    }
    co_return co_await fd::fetch_installer(std::move(fetch), std::move(reporter));
}

awaitable<std::vector<DownloadResult>> DownloadForge::download_forge_version(std::string game_version,
                                                                             std::string forge_version,
                                                                             fs::path launch_dir,
                                                                             SharedReporter reporter) {
    if (forge_version.empty()) modloader::fail("Forge loader version is empty");
    const fd::ForgeRoad road = fd::classify_forge(game_version);
    if (road.legacy) {
        (void)co_await DownloadVanilla::download_vanilla_version(game_version, launch_dir, reporter);
        co_await download_forge_legacy(std::move(game_version), std::move(forge_version), std::move(launch_dir),
                                       std::move(reporter));
        co_return std::vector<DownloadResult>{};
    }
    (void)co_await download_forge_version_pre(game_version, forge_version, launch_dir, reporter,
                                              road.legacy_archive, road.classifier);
    (void)co_await DownloadVanilla::download_vanilla_version(game_version, launch_dir, reporter);
    co_await download_forge_version_post(game_version, forge_version, launch_dir, reporter, road.legacy_archive,
                                         road.classifier);

    const std::string id = fmt::format("{}-forge-{}", game_version, forge_version);
    const fs::path version_json = launch_dir / "versions" / id / (id + ".json");
    const auto rewrite = [&version_json] {
        std::string text;
        try {
            text = paths::read_file(version_json);
        } catch (const paths::ReadError& e) {
            throw error::ClientDownloaderError::io(e);
        }
        if (!fd::remove_library_sequence(text)) return;
        write_file(version_json, text);
    };
    co_await modloader::blocking(rewrite);
    co_await fd::download_version_libraries(version_json, launch_dir, std::move(reporter));
    co_return std::vector<DownloadResult>{};
}

}  // namespace wrenfold::game::downloader::client_downloader

namespace wrenfold::game::downloader::client_downloader {

awaitable<std::vector<DownloadResult>> DownloadNeoForge::download_neoforge_version(std::string game_version,
                                                                                   std::string neoforge_version,
                                                                                   fs::path launch_dir,
                                                                                   SharedReporter reporter) {
    if (neoforge_version.empty()) modloader::fail("NeoForge loader version is empty");
    modloader::check_name_part("game version", game_version);
    modloader::check_name_part("NeoForge version", neoforge_version);
    const std::string id = fmt::format("{}-neoforge-{}", game_version, neoforge_version);
    const fs::path version_json = launch_dir / "versions" / id / (id + ".json");
    const bool installed = modloader::is_file_at(version_json);
    if (!installed) {
        fd::InstallerFetch fetch;
        fetch.what = "NeoForge";
        fetch.url = fmt::format("{}/net/neoforged/neoforge/{}/neoforge-{}-installer.jar",
                                config::common_config::get_neoforge_maven_base_url(), neoforge_version,
                                neoforge_version);
        fetch.file = fd::util::installer_path(launch_dir, neoforge_version);
        fetch.no_parent_text = "NeoForge installer path has no parent directory";
        (void)co_await fd::fetch_installer(std::move(fetch), reporter);
    }
    (void)co_await DownloadVanilla::download_vanilla_version(game_version, launch_dir, reporter);
    if (!installed) co_await fd::run_neoforge_installer(game_version, neoforge_version, launch_dir, reporter);
    co_await fd::download_version_libraries(version_json, launch_dir, std::move(reporter));
    co_return std::vector<DownloadResult>{};
}

}  // namespace wrenfold::game::downloader::client_downloader
