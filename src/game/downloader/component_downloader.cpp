/*
 * Turns a component id into a cached JSON document and then into a batch of library downloads.
 * download_component looks for the cache file first; on a miss it settles a version, fetches the
 * document, normalizes it, stamps the version into it and writes the cache. Both branches meet in
 * component_libraries, whose items go to the shared download service. Cache reads, cache writes
 * and folder creation are handed to on_worker, while the HTTP requests are awaited directly. The
 * fetch and cache helpers reword the exceptions they catch as ClientDownloaderError.
 */
#include "game/downloader/component_downloader.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/on_worker.hpp"
#include "game/downloader/write_file.hpp"
#include "installation/import/library_path.hpp"
#include "model/package.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/indent.hpp"
#include "platform/log.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::game::downloader::component_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;
using service::DownloadData;

namespace {

auto logger() { return log::get("game::downloader::component_downloader"); }

constexpr std::string_view kEpoch = "1970-01-01T00:00:00+00:00";

// The most a cached component.json may hold: it is written, indented, from an
// answer of at most 32 MiB (real ones are a few KB). A larger one fails the
// read as an unreadable cache does, before anything of it is read.
constexpr std::size_t kMaxCachedDocumentBytes = 64u << 20;

bool has(const json::Value& object, std::string_view key) { return object.find(key) != nullptr; }

// Null covers both an absent key and a value that is not text. The pointer refers into the value
// itself, so it must not be used once that value changes or dies.
const std::string* text_of(const json::Value* value) {
    return value && value->is_string() ? &value->as_string() : nullptr;
}

void remove_key(json::Value& object, std::string_view key) {
    std::erase_if(object.members(), [&](const json::Value::Member& m) { return m.first == key; });
}

// Members are a plain sequence that would accept a second pair with the same key, so the old one
// is removed first. The new pair goes to the end.
void set_key(json::Value& object, std::string_view key, json::Value value) {
    remove_key(object, key);
    object.members().emplace_back(std::string(key), std::move(value));
}

// Keys in byte order at every level, for a cache file that diffs well.
void sort_keys(json::Value& value) {
    if (value.is_object()) {
        // The stable sort leaves members with equal keys in the order they had.
        std::stable_sort(value.members().begin(), value.members().end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (auto& [_, member] : value.members()) sort_keys(member);
    } else if (value.is_array()) {
        for (auto& item : value.items()) sort_keys(item);
    }
}

// An absent or non-integral value gives nullopt, and so does an integral one that json::read
// refuses to turn into 64 unsigned bits.
std::optional<std::uint64_t> non_negative(const json::Value* value) {
    if (!value || !value->is_integral()) return std::nullopt;
    try {
        return json::read<std::uint64_t>(*value);
    } catch (const json::Error&) {
        return std::nullopt;
    }
}

// A 2xx body as JSON; `failure` words the error of anything else.
boost::asio::awaitable<json::Value> fetch_json(std::string url, std::string failure) {
    util::http::ApiResponse response;
    try {
        util::http::ApiRequest request("GET", std::move(url));
        request.context = "component meta";
        response = co_await std::move(request).execute();
    } catch (const std::exception& e) {
        // A request that fails to complete becomes a Request error classed by its exception. An
        // answer with a bad status or an unparsable body becomes an UnknownError that carries the
        // caller's wording instead.
        throw ClientDownloaderError::request(e.what(), classify(e));
    }
    // Only a successful answer is a document: an error page, even in JSON,
    // must never end up cached as the component.
    if (response.status < 200 || response.status > 299)
        throw ClientDownloaderError::unknown(fmt::format("{}: HTTP status {}", failure, response.status),
                                             {ErrorKind::Http, response.status});
    try {
        co_return json::parse(response.body);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(fmt::format("{}: {}", failure, e.what()), {ErrorKind::Unreadable, 0});
    }
}

std::optional<json::Value> read_cache(const fs::path& cache, const std::string& uid) {
    std::error_code ec;
    // A file that is not there gives nullopt and leads to a fetch. One that is there but cannot be
    // read or parsed throws, which stops the download rather than replacing the file.
    if (!fs::exists(cache, ec)) return std::nullopt;
    std::string text;
    try {
        text = paths::read_file(cache, kMaxCachedDocumentBytes);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(
            fmt::format("Failed to read existing component meta for {}: {}", uid, e.what()));
    }
    try {
        return json::parse(text);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(
            fmt::format("Failed to parse existing component meta for {}: {}", uid, e.what()));
    }
}

void write_cache(const fs::path& folder, const fs::path& cache, const json::Value& document) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw ClientDownloaderError::io(os_failure("Failed to create", folder, ec));
    // The caller's document is const and keeps its own member order; only this copy is sorted.
    json::Value sorted = document;
    sort_keys(sorted);
    std::string bytes;
    try {
        bytes = json::indent(json::to_text(sorted));
    } catch (const std::exception& e) {
        throw ClientDownloaderError::unknown(fmt::format("Failed to serialize component meta: {}", e.what()));
    }
    // The file is touched last, once the whole text exists, so a failed serialization leaves an
    // earlier cache as it was.
    write_file(cache, bytes);
}

}  // namespace

// Running this on its own result changes nothing, which lets download_component apply it to cached
// and fetched documents alike. For uid "a.b", {"uid":"a.b","releaseTime":"T"} gains id "a.b", an
// empty mainClass and time "T", keeps its releaseTime and loses uid.
json::Value normalize_prism_meta(json::Value document, std::string_view uid) {
    if (!document.is_object()) return document;
    if (!has(document, "id")) {
        // The document's own uid wins over the argument. Its text is copied into the new value
        // before the member list grows, since growth may invalidate the pointer.
        const std::string* own = text_of(document.find("uid"));
        document.members().emplace_back("id", json::Value::string(own ? *own : std::string(uid)));
    }
    if (!has(document, "mainClass")) document.members().emplace_back("mainClass", json::Value::string(""));
    if (!has(document, "time")) {
        const std::string* release = text_of(document.find("releaseTime"));
        document.members().emplace_back("time", json::Value::string(release ? *release : std::string(kEpoch)));
    }
    // This default is not taken from "time": a document that has only "time" still gets the epoch
    // here.
    if (!has(document, "releaseTime"))
        document.members().emplace_back("releaseTime", json::Value::string(std::string(kEpoch)));
    // This must follow the "id" step above, which reads "uid".
    for (const char* key : {"formatVersion", "order", "requires", "volatile", "uid"}) remove_key(document, key);
    return document;
}

// Items come out in document order and repeated entries are kept. A bad entry is passed over
// without failing the rest; a missing or non-array "libraries" gives an empty list.
std::vector<DownloadData> component_libraries(const json::Value& document, const fs::path& launch_directory) {
    std::vector<DownloadData> out;
    const json::Value* libraries = document.is_object() ? document.find("libraries") : nullptr;
    if (!libraries || !libraries->is_array()) return out;
    const fs::path lib_dir = launch_directory / "libraries";
    const std::string mojang = config::origins::get("mojang_libraries").value_or("");
    for (const json::Value& entry : libraries->items()) {
        if (!entry.is_object()) continue;
        const std::string* name = text_of(entry.find("name"));
        if (!name) continue;
        const json::Value* downloads = entry.find("downloads");
        const json::Value* artifact = downloads && downloads->is_object() ? downloads->find("artifact") : nullptr;
        std::string relative;
        DownloadData item;
        if (artifact && artifact->is_object()) {
            const json::Value* url = artifact->find("url");
            if (!url) continue;
            item.url = url->is_string() ? url->as_string() : "";
            // An explicit path wins. Without one the path is derived from the address, and an
            // entry that offers neither has no destination and is dropped.
            if (const std::string* path = text_of(artifact->find("path"))) {
                relative = *path;
            } else if (auto from_url = installation::import::common::url_to_library_path(item.url)) {
                relative = std::move(*from_url);
            } else {
                continue;
            }
            if (const std::string* sha1 = text_of(artifact->find("sha1"))) item.sha1 = *sha1;
            // A missing or unusable size becomes 0 and does not drop the entry.
            item.size = non_negative(artifact->find("size")).value_or(0);
        } else {
            // Without an artifact, the entry's "url" is the base of a Maven repository, not the
            // address of a file. The file's place below it comes from the library name.
            const std::string* own = text_of(entry.find("url"));
            const std::string repository =
                config::common_config::base_url_or(own ? std::optional<std::string>(*own) : std::nullopt, mojang);
            const auto coordinate = wrenfold::model::package::parse_package_name(*name);
            if (!coordinate) continue;
            item.url = coordinate->to_maven_jar_path(repository);
            // The same coordinate serves twice: with the repository it gives the address, with an
            // empty base the path on disk. In the usual Maven layout "org.example:lib:1.0" becomes
            // "org/example/lib/1.0/lib-1.0.jar". Leading slashes are cut because the path has to
            // be relative to the libraries folder.
            relative = coordinate->to_maven_jar_path("");
            relative.erase(0, relative.find_first_not_of('/'));
        }
        // Every destination stays inside the libraries folder.
        auto destination = paths::safe_join(lib_dir, relative);
        if (!destination) {
            logger()->warn("Skipping component library {}: {}", *name, destination.error());
            continue;
        }
        item.path = std::move(*destination);
        out.push_back(std::move(item));
    }
    return out;
}

// The parameters are taken by value so that they live in the coroutine's frame across every
// suspension.
boost::asio::awaitable<void> DownloadComponent::download_component(std::string uid,
                                                                   std::optional<std::string> version,
                                                                   std::optional<std::string> meta_url,
                                                                   SharedReporter reporter,
                                                                   fs::path launch_directory) {
    // The id becomes both a folder name and a segment of the address, so it is checked before
    // either is built. The slash test is separate because "a/b" would otherwise name a nested
    // folder.
    if (!paths::refusal_reason(uid).empty() || uid.find('/') != std::string::npos)
        throw ClientDownloaderError::unknown(
            fmt::format("invalid component id {}", text::quoted(std::string_view(uid))));
    const fs::path folder = launch_directory / "components" / uid;
    const fs::path cache = folder / "component.json";

    // A cache file is used as it stands, whatever version the installation
    // names now: only removing it fetches the document again.
    const auto read = [cache, uid] { return read_cache(cache, uid); };
    std::optional<json::Value> cached = co_await on_worker(read);

    json::Value document;
    if (cached) {
        // A cached document is normalized in memory only; the file is not written back.
        document = normalize_prism_meta(std::move(*cached), uid);
    } else {
        std::string base = config::common_config::base_url_or(
            meta_url, config::origins::join("prism_meta", "/v1").value_or(""));
        std::string chosen;
        if (version) {
            chosen = *version;
        } else {
            const json::Value index = co_await fetch_json(fmt::format("{}/{}/index.json", base, uid),
                                                          fmt::format("Failed to fetch component index for {}", uid));
            const json::Value* versions = index.is_object() ? index.find("versions") : nullptr;
            const std::string* last = nullptr;
            // The last entry is taken by position, with no comparison of version numbers: for
            // versions "1.1", "1.0" the choice is "1.0". An empty list, or a last entry without a
            // text version, ends in the error below.
            if (versions && versions->is_array() && !versions->items().empty() && versions->items().back().is_object())
                last = text_of(versions->items().back().find("version"));
            if (!last)
                throw ClientDownloaderError::unknown(fmt::format("No versions found for component {}", uid),
                                                     {ErrorKind::Unreadable, 0})
                    .about(uid + "/index.json");
            chosen = *last;
        }
        json::Value fetched =
            co_await fetch_json(fmt::format("{}/{}/{}.json", base, uid, chosen),
                                fmt::format("Failed to fetch component meta for {} {}", uid, chosen));
        document = normalize_prism_meta(std::move(fetched), uid);
        // The version that was asked for replaces whatever the document says, so the cache records
        // what was fetched.
        if (document.is_object()) set_key(document, "version", json::Value::string(chosen));
        // The lambda holds its own copy of the document, which is still needed below for the
        // libraries.
        const auto write = [folder, cache, document] { write_cache(folder, cache, document); };
        // The cache is written before any library is fetched. If a library then fails, the next
        // call starts from this file and skips the metadata requests.
        co_await on_worker(write);
    }

    std::vector<DownloadData> items = component_libraries(document, launch_directory);
    // Without libraries, neither the folder nor a download batch is needed.
    if (items.empty()) co_return;
    const auto make_lib_dir = [dir = launch_directory / "libraries"] {
        std::error_code ec;
        fs::create_directories(dir, ec);
        if (ec) throw ClientDownloaderError::io(os_failure("Failed to create", dir, ec));
    };
    co_await on_worker(make_lib_dir);
    service::DownloaderService downloads;
    downloads.items = std::move(items);
    // The service object is a local of this coroutine and stays alive until the awaited batch
    // ends.
    co_await service::run_all(downloads, launch_directory, std::move(reporter));
}

}  // namespace wrenfold::game::downloader::component_downloader
