// Forge of the launch-wrapper era: no installer; the version document names
// the launch wrapper, the Forge tweaker and the Forge jars, from the Prism
// meta or, when it has no document for the build, from the universal jar.

#include <fmt/format.h>

#include "config/origins.hpp"
#include "game/bootstrap/manifest.hpp"
#include "game/downloader/client_downloader.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_downloader.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/modloader/maven.hpp"
#include "game/downloader/write_file.hpp"
#include "platform/json/error.hpp"
#include "platform/json/indent.hpp"
#include "platform/json/value.hpp"
#include "platform/paths/path_guard.hpp"
#include "util/http/client.hpp"

namespace wrenfold::game::downloader::modloader::legacy {

namespace fs = std::filesystem;
using error::ClientDownloaderError;
using json::Value;
using service::DownloadData;

namespace {

// Installs Forge by gathering libraries, downloading those not yet present and writing a version
// document that inherits from the vanilla one. The libraries come from the Prism meta document, or
// are a single universal jar on the Forge maven when the meta answers with a status outside 200 to
// 299. Both branches leave their result in the same local variables, so the steps after them are
// shared. The vanilla document must already be under "versions", because its arguments are read
// and extended.
struct Library {
    std::string name;
    std::string path;  // under "libraries"
    std::string url;
    std::string sha1;
};

// Drops all trailing slashes, so that joining with "/" gives exactly one: "base//" becomes "base".
// An empty string stays empty.
std::string trimmed(std::string base) {
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

// Null goes in and null comes out, as it does for a value that is not an object, so lookups can be
// nested without a check at each level.
const Value* member(const Value* value, std::string_view key) {
    return value && value->is_object() ? value->find(key) : nullptr;
}

// The result points into the parsed document and is valid only while that document lives; callers
// copy the string when they keep it.
const std::string* string_at(const Value* value, std::string_view key) {
    const Value* v = member(value, key);
    return v && v->is_string() ? &v->as_string() : nullptr;
}

// Path and URL are the ones the download uses, so the version document names the file where it was
// placed. The size is written as 0 because neither source of libraries passes one on.
Value library_entry(const Library& library) {
    Value artifact = Value::object({{"path", Value::string(library.path)},
                                    {"sha1", Value::string(library.sha1)},
                                    {"size", Value::number("0", true)},
                                    {"url", Value::string(library.url)}});
    return Value::object({{"downloads", Value::object({{"artifact", std::move(artifact)}})},
                          {"name", Value::string(library.name)}});
}

}  // namespace

boost::asio::awaitable<void> download_forge_legacy(net::Client client, fs::path game_dir, std::string game_version,
                                                   std::string forge_version, SharedReporter reporter) {
    // Both strings become parts of paths and URLs below, so they are checked before the first one
    // is built.
    check_name_part("game version", game_version);
    check_name_part("Forge version", forge_version);
    const fs::path libraries_dir = game_dir / "libraries";
    const std::string meta_url =
        fmt::format("{}/v1/net.minecraftforge/{}.json", config::origins::require("prism_meta"), forge_version);

    net::Response response;
    try {
        response = co_await client.send(forge_downloader::request("GET", meta_url));
    } catch (const std::exception& e) {
        // Only a failed request ends up here. An HTTP error status is an ordinary response and
        // leads to the fallback instead.
        throw ClientDownloaderError::request(e.what(), classify(e));
    }

    std::vector<Library> libraries;
    std::string main_class = "net.minecraft.launchwrapper.Launch";
    std::vector<std::string> tweakers;
    bool fallback = false;
    if (response.status >= 200 && response.status < 300) {
        Value document;
        try {
            // A successful answer that does not parse is an error and does not start the fallback,
            // which is for builds the meta has no document for.
            document = json::parse(response.body);
        } catch (const json::Error& e) {
            throw ClientDownloaderError::request(fmt::format("Prism meta for Forge {}: {}", forge_version, e.what()),
                                                  classify(e));
        }
        const Value* list = member(&document, "libraries");
        if (list && list->is_array()) {
            for (const Value& element : list->items()) {
                // A library without a name stops the installation, since the name is needed for
                // the version document and for deriving a path.
                const std::string* name = string_at(&element, "name");
                if (!name)
                    fail("Library missing name", {ErrorKind::Unreadable, 0},
                         fmt::format("net.minecraftforge/{}.json", forge_version));
                const Value* artifact = member(member(&element, "downloads"), "artifact");
                const std::string* url = string_at(artifact, "url");
                const std::string* path = string_at(artifact, "path");
                // The artifact counts only when it has both URL and path. With just one of them
                // the library is handled by its maven name below, and the artifact's sha1 is not
                // used.
                if (url && path) {
                    const std::string* sha1 = string_at(artifact, "sha1");
                    libraries.push_back({*name, *path, *url, sha1 ? *sha1 : ""});
                    continue;
                }
                // Here the URL is the root of a repository, not of a file. Without one, the Mojang
                // library server is the root, and the rest of the address follows from the maven
                // name.
                const std::string* own = string_at(&element, "url");
                const std::string base =
                    trimmed(own ? *own : config::origins::require("mojang_libraries") + "/");
                const auto maven = forge_downloader::util::maven_coord_to_path(*name);
                const std::string relative = maven.directory + "/" + maven.file_name;
                libraries.push_back({*name, relative, base + "/" + relative, ""});
            }
        }
        if (const std::string* main = string_at(&document, "mainClass")) main_class = *main;
        // The tweakers are kept in document order, because they are appended to the arguments in
        // that order; elements that are not strings are passed over.
        if (const Value* list = member(&document, "+tweakers"); list && list->is_array())
            for (const Value& t : list->items())
                if (t.is_string()) tweakers.push_back(t.as_string());
    } else {
        forge_logger()->info("Prism meta not found for Forge {}, falling back to direct maven", forge_version);
        // For game 1.6.4 and Forge 9.11.1.1345 the coordinate is
        // net.minecraftforge:forge:1.6.4-9.11.1.1345:universal, which in the maven layout is a jar
        // under net/minecraftforge/forge/1.6.4-9.11.1.1345.
        const std::string name = fmt::format("net.minecraftforge:forge:{}-{}:universal", game_version, forge_version);
        const auto maven = forge_downloader::util::maven_coord_to_path(name);
        const std::string relative = maven.directory + "/" + maven.file_name;
        libraries.push_back(
            {name, relative, config::origins::require("forge_maven") + "/" + relative, ""});
        // Without a meta document nothing names the tweaker, so the FML one is set here; the main
        // class keeps its launch wrapper default.
        tweakers.push_back("cpw.mods.fml.common.launcher.FMLTweaker");
        fallback = true;
    }

    std::vector<DownloadData> items;
    std::vector<Value> entries;
    for (const Library& library : libraries) {
        // The path can come from the downloaded document, so it is joined through the guard. A
        // refused library is left out of both lists, and the version document never names a file
        // that was not requested.
        auto destination = paths::safe_join(libraries_dir, library.path);
        if (!destination) {
            forge_logger()->warn("Skipping Forge library {}: {}", library.name, destination.error());
            continue;
        }
        items.push_back(DownloadData{library.url, std::move(*destination), library.sha1, 0});
        entries.push_back(library_entry(library));
    }

    // Moves the items out, so it may run only once; from here on "missing" is the list to work
    // with.
    const auto prepare = [&items, &libraries_dir] {
        create_dirs(libraries_dir);
        return forge_downloader::without_present_archives(std::move(items));
    };
    std::vector<DownloadData> missing = co_await blocking(prepare);
    // The universal jar is code that runs: it is checked like an installer.
    if (fallback)
        for (DownloadData& item : missing)
            if (item.sha1.empty()) item.sha1 = co_await forge_downloader::published_sha1(client, item.url);
    // When all archives are already there, the download service is not started and the reporter is
    // not used.
    if (!missing.empty()) {
        service::DownloaderService downloads;
        downloads.items = std::move(missing);
        co_await service::run_all(downloads, game_dir, std::move(reporter));
    }

    // The vanilla document has to be installed before this point; if it cannot be read, the
    // installation fails here, before the Forge document is written.
    const fs::path vanilla_path = game_dir / "versions" / game_version / (game_version + ".json");
    model::minecraft_version_manifest::MinecraftVersionManifest vanilla;
    try {
        vanilla = co_await bootstrap::manifest::read_manifest_from_file(vanilla_path);
    } catch (const bootstrap::manifest::ManifestError& e) {
        fail(fmt::format("Failed to read vanilla manifest: {}", e.what()), e.error_class(), e.subject());
    }
    // The new document carries the whole argument string: the vanilla arguments, if there are any,
    // followed by one " --tweakClass <class>" for each tweaker.
    std::string arguments = vanilla.minecraft_arguments.value_or("");
    for (const std::string& tweaker : tweakers) arguments += " --tweakClass " + tweaker;

    // The same "<game>-forge-<build>" form that the archive merge uses for its version folder, for
    // example 1.6.4-forge-9.11.1.1345.
    const std::string id = fmt::format("{}-forge-{}", game_version, forge_version);
    // The two times are fixed and the keys are sorted below, so the same inputs give the same text
    // on each run.
    const Value version = Value::object({{"id", Value::string(id)},
                                         {"inheritsFrom", Value::string(game_version)},
                                         {"libraries", Value::array(std::move(entries))},
                                         {"mainClass", Value::string(main_class)},
                                         {"minecraftArguments", Value::string(arguments)},
                                         {"releaseTime", Value::string("1970-01-01T00:00:00+00:00")},
                                         {"time", Value::string("1970-01-01T00:00:00+00:00")},
                                         {"type", Value::string("release")}});
    std::string text;
    try {
        text = json::indent(json::to_text(version), json::KeyOrder::Sorted);
    } catch (const json::Error& e) {
        throw ClientDownloaderError::json(e.what(), classify(e));
    }
    const fs::path target = game_dir / "versions" / id / (id + ".json");
    // Writing comes last, so an exception in an earlier step leaves no new version document
    // behind. The captured references stay valid because the coroutine waits for the job.
    const auto write = [&target, &text] {
        create_dirs(target.parent_path());
        write_file(target, text);
    };
    co_await blocking(write);
}

}  // namespace wrenfold::game::downloader::modloader::legacy

namespace wrenfold::game::downloader::client_downloader {

awaitable<void> DownloadForge::download_forge_legacy(std::string game_version, std::string forge_version,
                                                     std::filesystem::path launch_dir, SharedReporter reporter) {
    // Passes the coroutine on without awaiting it here. The arguments are moved into its by-value
    // parameters, so it does not depend on this function's own.
    return modloader::legacy::download_forge_legacy(wrenfold::util::http::get_http_client(), std::move(launch_dir),
                                                    std::move(game_version), std::move(forge_version),
                                                    std::move(reporter));
}

}  // namespace wrenfold::game::downloader::client_downloader
