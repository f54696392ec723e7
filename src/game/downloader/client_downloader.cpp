/*
 * Turns a version's JSON into one batch of downloads, runs it, then unpacks the native archives. A
 * version id is looked up in the catalogue, its document is read from disk or fetched, and the
 * manifest function fills a shared batch with Java runtime files, client jar, asset index, asset
 * objects and libraries. Entries whose destination is refused are collected on the side, so that
 * the rest still downloads, and are handed to the final check together with the results. File work
 * and parsing run off the coroutine through worker jobs, which borrow its locals by reference
 * while it waits for them.
 */
#include "game/downloader/client_downloader.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

#include <fmt/format.h>

#include "api/version_list_repository/startup.hpp"
#include "api/version_list_repository/version_list_repository.hpp"
#include "config/origins.hpp"
#include "game/bootstrap/manifest.hpp"
#include "game/downloader/asset_index.hpp"
#include "game/downloader/on_worker.hpp"
#include "game/downloader/runtime_marker.hpp"
#include "game/downloader/write_file.hpp"
#include "game/util/paths.hpp"
#include "model/package.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::game::downloader::client_downloader {

namespace fs = std::filesystem;
namespace mvm = model::minecraft_version_manifest;
using error::ClientDownloaderError;
using error::DownloadError;
using service::DownloaderService;

namespace {

auto logger() { return log::get("game::downloader::client_downloader"); }

// A name that becomes one folder or file name: a safe relative path of one component.
bool is_single_component(std::string_view name) {
    // Both tests are needed: a relative path such as "a/b" can be acceptable as a path, yet it
    // would make two components, so the slash is looked for separately.
    return paths::refusal_reason(name).empty() && name.find('/') == std::string_view::npos;
}

// Ids and component names come from callers and fetched documents, so they pass through here
// before they become part of a path. A bad one throws and ends the whole operation, unlike the
// batch entries, which are refused one by one.
fs::path join_single(const fs::path& base, std::string_view name, std::string_view what) {
    if (!is_single_component(name))
        throw ClientDownloaderError::unknown(fmt::format("invalid {} {}", what, text::quoted(std::string_view(name))));
    return base / std::string(name);
}

// The file as text when it can be read as UTF-8; nothing otherwise. Blocking.
std::optional<std::string> read_utf8_file(const fs::path& path) {
    try {
        return bootstrap::manifest::read_utf8_file(path);
    } catch (const std::exception&) {
        // Every failure to read counts as "no local copy": the callers answer an empty result by
        // fetching the document. A file that reads but does not parse is a different case, and
        // they report it.
        return std::nullopt;
    }
}

// A GET of a document, two attempts one second apart.
awaitable<std::string> fetch_text(std::string url, std::string_view context) {
    wrenfold::util::http::ApiRequest request("GET", std::move(url));
    request.context = std::string(context);
    request.retry = wrenfold::util::http::RetryPolicy::remote_read();
    try {
        // The await has to stay inside the try block, because a failed request throws when it is
        // resumed here. The handler keeps the error's class, so callers can still tell the kinds
        // of failure apart.
        co_return co_await std::move(request).text();
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(e.what(), classify(e));
    }
}

void create_dirs(const fs::path& dir) {
    std::error_code ec;
    // A folder that already exists leaves the error code clear, so calling this again for the same
    // folder does no harm.
    fs::create_directories(dir, ec);
    if (ec) throw ClientDownloaderError::io(os_failure("Failed to create", dir, ec));
}

fs::path parent_of(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare file name such as "a.json" has an empty parent path, which could not be created as a
    // folder.
    if (parent.empty())
        throw ClientDownloaderError::unknown(fmt::format("missing parent directory for {}", text::display(path)));
    return parent;
}

// The batch under construction: its items, the natives to extract, and the
// entries refused because their destination would leave its folder.
struct Batch {
    // Moved into the downloader service just before the run, so nothing may read or append to it
    // after that; the other two members stay in use until the end.
    std::vector<DownloadData> items;
    std::map<std::string, std::vector<std::string>> natives;  // classifier -> archive paths
    std::vector<DownloadError> refused;

    // Logs the entry and remembers it without throwing, so the caller can go on with the next one.
    // The list reaches require_all after the downloads have run.
    void refuse(std::string_view what, std::string_view name, const std::string& reason) {
        logger()->warn("refusing {} {}: {}", what, text::quoted(std::string_view(name)), reason);
        refused.push_back(DownloadError::definition(fmt::format("{} {}: {}", what, text::quoted(std::string_view(name)), reason)));
    }

    void record_native(const std::string& classifier, const fs::path& archive) {
        // The classifier becomes a folder name under the version's natives folder, so it must be
        // one component. A refused classifier only loses its extraction: the callers still add the
        // archive to the downloads.
        if (!is_single_component(classifier)) {
            logger()->warn("refusing native classifier {}", text::quoted(std::string_view(classifier)));
            return;
        }
        auto& list = natives[classifier];
        const std::string path = text::display(archive);
        // The same archive can be named more than once, by repeated libraries or by both a
        // classifier and an artifact. Listing it once per classifier keeps it from being unpacked
        // and counted twice.
        if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
    }
};

std::string strip_trailing_slashes(std::string s) {
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

// Handles two shapes of library entry. One without a "downloads" part has its address and path
// worked out from its package name; one with it brings its own paths, hashes and sizes, and may
// add native archives beside the main artifact.
void add_libraries(Batch& batch, const std::vector<mvm::Library>& libraries, const fs::path& lib_dir) {
    const std::string mojang_libraries = config::origins::require("mojang_libraries");
    for (const mvm::Library& library : libraries) {
        if (!library.downloads) {
            if (library.natives || !mvm::is_allowed(library.rules)) continue;
            const auto coordinate = wrenfold::model::package::parse_package_name(library.name);
            // A name that does not parse as a package coordinate is passed over silently; it is
            // not recorded as refused.
            if (!coordinate) continue;
            // The library's own repository wins over the default one. Trailing slashes go first,
            // so "base/" and "base" give the same address.
            const std::string base = strip_trailing_slashes(library.url.value_or(mojang_libraries));
            std::string relative = coordinate->to_maven_jar_path("");
            // Built with an empty base, the path may begin with a slash, which would make it
            // absolute. The leading slashes are cut so that it can be joined below the library
            // folder.
            relative.erase(0, relative.find_first_not_of('/'));
            auto destination = paths::safe_join(lib_dir, relative);
            if (!destination) {
                batch.refuse("library", library.name, destination.error());
                continue;
            }
            // The name alone gives neither hash nor size, hence the empty string and the zero.
            batch.items.push_back(DownloadData{coordinate->to_maven_jar_path(base), std::move(*destination), {}, 0});
            continue;
        }
        const mvm::LibraryDownload& downloads = *library.downloads;
        if (downloads.classifiers) {
            // Each listed classifier is taken without consulting the library's rules; those decide
            // only about the main artifact further down.
            for (const auto& [classifier, entry] : *downloads.classifiers) {
                auto destination = paths::safe_join(lib_dir, entry.path);
                if (!destination) {
                    batch.refuse("native archive", entry.path, destination.error());
                    continue;
                }
                // Must come before the item is added, since that moves the destination path away.
                batch.record_native(classifier, *destination);
                batch.items.push_back(DownloadData{entry.url, std::move(*destination), entry.sha1, entry.size});
            }
        }
        if (downloads.artifact && mvm::is_allowed(library.rules)) {
            const mvm::DownloadItem& artifact = *downloads.artifact;
            auto destination = paths::safe_join(lib_dir, artifact.path);
            if (!destination) {
                // An empty path would leave the message without a subject, so the library's name
                // stands in for it.
                batch.refuse("library", artifact.path.empty() ? library.name : artifact.path, destination.error());
                continue;
            }
            // Natives can also be ordinary artifacts marked in their name. For
            // "group:lib:1.0:natives-linux" the match starts at the last colon, and skipping that
            // colon gives the classifier "natives-linux". As above, this reads the destination
            // before it is moved.
            if (const auto at = library.name.find(":natives-"); at != std::string::npos)
                batch.record_native(library.name.substr(at + 1), *destination);
            batch.items.push_back(DownloadData{artifact.url, std::move(*destination), artifact.sha1, artifact.size});
        }
    }
}

// Unpacks each recorded archive into versions/<id>/natives/<classifier>. A failure is logged and
// not thrown, so this step by itself does not fail the installation.
awaitable<void> extract_natives(const Batch& batch, const fs::path& game_dir, const std::string& id,
                                const SharedReporter& reporter) {
    std::uint64_t archives = 0;
    // The total counts archives over all classifiers: two under one and one under another announce
    // 3, matching the single step reported per archive below.
    for (const auto& [_, list] : batch.natives) archives += list.size();
    service::report_phase(reporter, DownloadPhase::Unpacking, archives);
    const std::string natives_base = fmt::format("{}/versions/{}/natives", text::display(game_dir), id);
    // Every archive in one trip to the blocking pool: a launch finds them
    // all extracted already.
    const auto job = [&] {
        for (const auto& [classifier, list] : batch.natives) {
            const std::string destination = fmt::format("{}/{}", natives_base, classifier);
            for (const std::string& archive : list) {
                service::report_item(reporter, archive);
                // Caught per archive, so that one damaged file does not keep the others from being
                // unpacked. The progress step after it runs either way, and the count still
                // reaches its total.
                try {
                    service::unzip_natives_here(archive, destination);
                } catch (const std::exception& e) {
                    logger()->error("Failed to extract natives from {}: {}", archive, e.what());
                }
                service::report_progress(reporter, 1);
            }
        }
    };
    // Without archives the trip to the pool is saved, but the phase is still reported as done
    // because it was already announced.
    if (archives != 0) co_await runtime::spawn_blocking(job);
    service::report_done(reporter);
}

}  // namespace

bool java_runtime_installed(const fs::path& base, std::string_view component) {
    return runtime_marker::runtime_marked_installed(base, component);
}

// ---- vanilla ----------------------------------------------------------------------

awaitable<std::vector<DownloadResult>> DownloadVanilla::download_vanilla_version(std::string version_id,
                                                                                 fs::path game_dir,
                                                                                 SharedReporter reporter) {
    std::shared_ptr<const api::version_list_repository::VersionsRepository> repository;
    try {
        repository = co_await api::version_list_repository::await_repository();
    } catch (const Error& e) {
        throw ClientDownloaderError::unknown(e.what(), e.error_class());
    }
    const auto& versions = repository->minecraft_versions.versions;
    const auto entry = std::find_if(versions.begin(), versions.end(),
                                    [&](const auto& v) { return text::iequals(v.id, version_id); });
    // The catalogue is asked before the disk, so an id it does not list fails here even when its
    // JSON is already in place. Letter case is ignored in the comparison.
    if (entry == versions.end())
        throw ClientDownloaderError::unknown(
            "Version not found", ErrorClass{.kind = ErrorKind::Missing,
                                            .reason = error_reason("err.versionMissing", {version_id})})
            .about(version_id);
    const std::string url = entry->url;

    const fs::path version_dir = join_single(game_dir / "versions", version_id, "version id");
    const fs::path json_path = version_dir / (version_id + ".json");

    // Not a version document: the service's answer is unreadable, the file
    // on disk damaged.
    const auto parse = [&json_path](const std::string& document, bool on_disk) {
        try {
            return mvm::parse_manifest(document);
        } catch (const json::Error& e) {
            if (!on_disk) throw ClientDownloaderError::unknown(e.what(), {ErrorKind::Unreadable, 0});
            throw ClientDownloaderError::unknown(e.what(), error::damaged_version_file(json_path))
                .about(text::display(json_path));
        }
    };
    // The document on disk read and parsed in one trip to the blocking pool.
    const auto read_job = [&json_path, &parse] {
        std::optional<std::pair<std::string, mvm::MinecraftVersionManifest>> read;
        if (auto text = read_utf8_file(json_path)) {
            // A file that is present but does not parse throws out of the job instead of giving an
            // empty result. It is therefore reported as damaged, and not silently replaced by a
            // fetched copy.
            auto manifest = parse(*text, true);
            read.emplace(std::move(*text), std::move(manifest));
        }
        return read;
    };
    auto read = co_await on_worker(read_job);
    const bool fetched = !read;
    std::string document;
    mvm::MinecraftVersionManifest manifest;
    if (fetched) {
        std::string version_url = url;
        document = co_await fetch_text(std::move(version_url), "Version manifest");
        const auto parse_job = [&document, &parse] { return parse(document, false); };
        manifest = co_await on_worker(parse_job);
    } else {
        document = std::move(read->first);
        manifest = std::move(read->second);
    }
    read.reset();

    // Written only after the fetched text has parsed, so an unreadable answer never lands on disk,
    // where later runs would find it as a damaged file.
    if (fetched) {
        const auto write_job = [&] {
            // Made separately from the version folder so that, if the game folder itself cannot be
            // created, the error names that folder.
            create_dirs(game_dir);
            create_dirs(parent_of(json_path));
            write_file(json_path, document);
        };
        co_await runtime::spawn_blocking(write_job);
    }

    co_return co_await download_by_manifest(std::move(manifest), std::move(game_dir), std::move(reporter));
}

// Collects everything the version needs into one batch and downloads it in a single run. Marking
// the runtime and unpacking natives follow the run, and only then are the results judged, so a
// failed file does not undo what the others achieved.
awaitable<std::vector<DownloadResult>> DownloadVanilla::download_by_manifest(mvm::MinecraftVersionManifest manifest,
                                                                             fs::path game_dir,
                                                                             SharedReporter reporter) {
    const std::string id = manifest.id;
    const fs::path jar = join_single(game_dir / "versions", id, "version id") / (id + ".jar");
    const fs::path jar_dir = parent_of(jar);
    Batch batch;

    // The runtime that this batch completes: its component and its files.
    std::string runtime_component;
    // Destination paths of the runtime's files, used after the run to pick their results out of
    // those of the whole batch.
    std::set<fs::path> runtime_files;
    if (manifest.java_version) {
        const std::string component = manifest.java_version->component;
        const fs::path runtime_dir = join_single(game_dir / "runtime", component, "Java runtime component");
        if (java_runtime_installed(game_dir, component)) {
            logger()->info("Java runtime already installed: {}", text::display(runtime_dir));
        } else {
            std::string major = std::to_string(manifest.java_version->major_version);
            std::vector<DownloadData> runtime_items;
            std::optional<std::string> unavailable;
            try {
                runtime_items = co_await DownloadJava::download_java_pre(component, std::move(major), game_dir);
            } catch (const ClientDownloaderError& e) {
                // A runtime put in place before it was marked (by an older
                // version) is used as it is while its file list cannot be had.
                if (!game::util::is_executable_file(game::util::runtime_bin(game_dir, component, false))) throw;
                unavailable = e.what();
            }
            if (unavailable) {
                logger()->warn("Java runtime list unavailable ({}); using the runtime at {} unchecked", *unavailable,
                               text::display(runtime_dir));
            } else {
                logger()->info("Java runtime {} not marked installed: checking its {} file(s)", component,
                               runtime_items.size());
                // Set only when the file list was obtained. While it stays empty, the step after
                // the run leaves the marker alone, so a runtime used unchecked is not marked as
                // installed.
                runtime_component = component;
                // The paths are copied first, because the next statement moves the items into the
                // batch.
                for (const auto& item : runtime_items) runtime_files.insert(item.path);
                std::move(runtime_items.begin(), runtime_items.end(), std::back_inserter(batch.items));
            }
        }
    }

    if (!manifest.downloads) throw ClientDownloaderError::unknown("missing downloads");
    const auto client = manifest.downloads->find("client");
    if (client == manifest.downloads->end()) throw ClientDownloaderError::unknown("missing client download");
    batch.items.push_back(DownloadData{client->second.url, jar, client->second.sha1, client->second.size});

    if (!manifest.asset_index) throw ClientDownloaderError::unknown("missing asset_index");
    const mvm::AssetIndex& index = *manifest.asset_index;
    const fs::path assets = game_dir / "assets";
    const fs::path index_path = join_single(assets / "indexes", index.id + ".json", "asset index id");
    // The index is an item of the batch like any other file. Its text is also needed right away,
    // to list the objects, so it is read or fetched separately below.
    batch.items.push_back(DownloadData{index.url, index_path, index.sha1, index.size});

    // This one index id stores objects under their own names. Any other uses the hash: an object
    // whose hash begins "ab12" goes to assets/objects/ab/ab12..., with the first two digits as its
    // folder.
    const bool virtual_layout = index.id == "pre-1.6";
    const fs::path target = virtual_layout ? assets / "virtual" / "pre-1.6" : assets / "objects";
    const std::string object_base = config::origins::require("mojang_resources");
    using Refused = std::vector<std::pair<std::string, std::string>>;
    // The client's folder made and the asset index on disk read and turned
    // into items, in one trip to the blocking pool.
    // An index that does not read is damaged on disk, unreadable as the
    // service's answer; either way the answer names its file.
    const auto index_items = [&](const std::string& text, ErrorKind kind) {
        try {
            return asset_index::add_asset_items(batch.items, text, target, virtual_layout, object_base);
        } catch (const ClientDownloaderError& e) {
            // Only errors of the unknown kind are rebuilt with the new class and the file's name;
            // any other kind already says what went wrong and passes through.
            if (e.kind() != ClientDownloaderError::Kind::UnknownError) throw;
            throw ClientDownloaderError::unknown(e.text(), {kind, 0}).about(text::display(index_path));
        }
    };
    const auto local_job = [&]() -> std::optional<Refused> {
        create_dirs(jar_dir);
        const auto text = read_utf8_file(index_path);
        // An empty result means only that the file could not be read, and leads to the fetch
        // below. An index that reads but is malformed throws from the next line instead.
        if (!text) return std::nullopt;
        return index_items(*text, ErrorKind::Damaged);
    };
    std::optional<Refused> refused_objects = co_await on_worker(local_job);
    if (!refused_objects) {
        std::string index_url = index.url;
        const std::string index_document = co_await fetch_text(std::move(index_url), "Asset index");
        // The fetched text serves only to build the items and is not written here; the copy on
        // disk comes from the batch's own index item.
        const auto assets_job = [&] { return index_items(index_document, ErrorKind::Unreadable); };
        refused_objects = co_await on_worker(assets_job);
    }
    for (const auto& [name, reason] : *refused_objects) batch.refuse("asset object", name, reason);

    add_libraries(batch, manifest.libraries, game_dir / "libraries");

    DownloaderService service;
    // From here on the service owns the items, which is why the final check reads them from it and
    // not from the batch.
    service.items = std::move(batch.items);
    std::vector<DownloadResult> results = co_await service.run(reporter);

    // Done before the final check, so a runtime whose files all landed is marked even when some
    // other file of the batch failed and the operation ends in an error.
    if (!runtime_component.empty()) {
        std::size_t landed = 0;
        for (const auto& r : results)
            if (r && runtime_files.contains(r->path)) ++landed;
        // One missing file is enough to withhold the marker: with 2 of 3 landed nothing is
        // written, and the next installation checks the runtime's files again.
        if (landed == runtime_files.size()) {
            // The component appears twice in the path, just as download_java_pre lays the files
            // out; the two places must stay in step.
            const fs::path root = game_dir / "runtime" / runtime_component / "linux" / runtime_component;
            const auto mark_job = [&] { runtime_marker::mark_runtime_installed(game_dir, runtime_component, root, landed); };
            co_await runtime::spawn_blocking(mark_job);
        }
    }

    // The archives must be on disk by now, so this follows the run. One that failed to download
    // merely logs an extraction error here, and the check below reports the download itself.
    co_await extract_natives(batch, game_dir, id, reporter);

    if (results.empty())
        throw ClientDownloaderError::download(DownloadError::definition("No Downloaded files"));
    co_await service::require_all(results, service.items, game_dir, batch.refused);
    co_return results;
}

// ---- Java runtimes ------------------------------------------------------------------

awaitable<std::vector<manifest::JavaRuntimeData>> DownloadJava::get_available_java_loaders(std::string component) {
    manifest::JavaRuntimeIndex index;
    try {
        wrenfold::util::http::ApiRequest request("GET", config::origins::require("mojang_meta") + std::string(kJavaRuntimeIndexPath));
        request.context = "Java runtime list";
        index = co_await std::move(request).json<manifest::JavaRuntimeIndex>();
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(e.what(), classify(e));
    }
    // The index is looked up by platform, then by component. Either one missing gives an empty
    // list and not an error; download_java_pre turns that into its own "unavailable" error.
    const auto platform = index.find(manifest::java_platform_key());
    if (platform == index.end()) co_return std::vector<manifest::JavaRuntimeData>{};
    const auto builds = platform->second.find(component);
    if (builds == platform->second.end()) co_return std::vector<manifest::JavaRuntimeData>{};
    co_return builds->second;
}

awaitable<std::vector<DownloadData>> DownloadJava::download_java_pre(std::string component, std::string version,
                                                                     fs::path base) {
    // Worked out before any request is made, so an unusable component name fails without touching
    // the network.
    const fs::path root =
        join_single(join_single(base / "runtime", component, "Java runtime component") / "linux", component,
                    "Java runtime component");
    const auto builds = co_await get_available_java_loaders(component);
    if (builds.empty()) throw ClientDownloaderError::java_runtime_unavailable();
    // The text may match anywhere in the version name, and the first match in index order wins:
    // "17" finds "17.0.8", but would equally find a name with 17 further along.
    auto chosen = std::find_if(builds.begin(), builds.end(),
                               [&](const auto& b) { return b.version.name.find(version) != std::string::npos; });
    // Falling back to the first build relies on the check above that the list is not empty.
    if (chosen == builds.end()) chosen = builds.begin();

    manifest::JavaRuntimeManifest files;
    try {
        wrenfold::util::http::ApiRequest request("GET", chosen->manifest.url);
        request.context = "Java runtime manifest";
        files = co_await std::move(request).json<manifest::JavaRuntimeManifest>();
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(e.what(), classify(e));
    }

    std::vector<DownloadData> items;
    for (const auto& [relative, file] : files.files) {
        // Entries without downloads yield no item, and neither do the refused paths below. The
        // caller counts only the returned items, so neither sort keeps a runtime from being marked
        // installed.
        if (!file.downloads) continue;
        auto destination = paths::safe_join(root, relative);
        if (!destination) {
            logger()->warn("skipping Java runtime file {}: {}", text::quoted(std::string_view(relative)), destination.error());
            continue;
        }
        const manifest::Download& raw = file.downloads->raw;
        items.push_back(DownloadData{raw.url, std::move(*destination), raw.sha1, raw.size});
    }
    co_return items;
}

}  // namespace wrenfold::game::downloader::client_downloader
