#pragma once

// The content road: mods, resource packs, shader packs and pack archives
// downloaded into the game folders of installations, one at a time with
// progress events or many from one list, each through download::FileSink
// into the destination the resource store gives it (a blob linked into place,
// or a plain file); the names that come in answers and become paths; the
// content folders of installations, their store domains and the records of
// where their files came from. Everything that downloads content (the
// providers, modpacks, co-op mods, the page's commands) uses this.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/records.hpp"
#include "platform/download/batch.hpp"
#include "platform/download/destination.hpp"
#include "platform/download/validator.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::installation::resource_store {
class StoreLookup;
}

namespace wrenfold::modification::content {

template <class T>
using awaitable = boost::asio::awaitable<T>;

// A file of a modpack that its installation left out, for the player to see.
struct SkippedFile {
    std::string path;                 // as the pack gives it
    std::string reason;               // "no_download" (the pack gives no address) or "unsafe_path"
    std::optional<std::string> page;  // where to fetch the file by hand

    static constexpr std::string_view json_name = "SkippedFile";
    static constexpr auto json_fields() {
        using json::field;
        return std::make_tuple(field<&SkippedFile::path>("path"), field<&SkippedFile::reason>("reason"),
                               field<&SkippedFile::page>("page"));
    }
    friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};

// The payload of "mod-download:progress".
struct ModDownloadProgress {
    std::string id;
    std::string name;
    std::uint64_t current = 0;
    std::uint64_t total = 0;  // 0 when unknown
    std::string phase;
    std::optional<std::string> current_item;
    std::optional<std::string> installation_id;
    // Only the "done" event of a modpack installation that left files out.
    std::vector<SkippedFile> skipped = {};
    // Only the events of a batch of files: its bytes in place or arriving,
    // and all it expects. Of any download, while its transfers are held:
    // "waiting" (for the server) or "retrying" (attempt `attempt` of
    // `attempts` comes next).
    std::optional<std::uint64_t> bytes = std::nullopt;
    std::optional<std::uint64_t> bytes_total = std::nullopt;
    std::optional<std::string> link = std::nullopt;
    std::optional<std::uint32_t> attempt = std::nullopt;
    std::optional<std::uint32_t> attempts = std::nullopt;

    static constexpr std::string_view json_name = "ModDownloadProgress";
    static constexpr auto json_fields() {
        using P = ModDownloadProgress;
        using json::field;
        return std::make_tuple(
            field<&P::id>("id"), field<&P::name>("name"), field<&P::current>("current"),
            field<&P::total>("total"), field<&P::phase>("phase"), field<&P::current_item>("current_item"),
            field<&P::installation_id>("installation_id"), field<&P::skipped>("skipped").omit_if_empty(),
            field<&P::bytes>("bytes").omit_if_absent(), field<&P::bytes_total>("bytes_total").omit_if_absent(),
            field<&P::link>("link").omit_if_absent(), field<&P::attempt>("attempt").omit_if_absent(),
            field<&P::attempts>("attempts").omit_if_absent());
    }
};

inline constexpr std::string_view kModDownloadProgressEvent = "mod-download:progress";

// Sends the event to the main window; dropped while there is none.
void emit_mod_progress(ModDownloadProgress progress);
// An event that marks a step, without byte progress (current and total 0).
void emit_mod_phase(std::string id, std::string name, std::string phase,
                    std::optional<std::string> installation_id = std::nullopt,
                    std::vector<SkippedFile> skipped = {});

// What the progress events of one transfer carry.
struct ProgressContext {
    std::string_view id;
    std::string_view name;
    std::string_view phase;
};

// Streams `url` (http or https; without `expected_digest` only https or a
// loopback host) into `dest` through the resource store's destination of
// `domain` (installation/resource_store/placement.hpp): a blob hard-linked
// into place when linking is on and a store can link there, else a plain
// file. Until the body has arrived whole (`expected_size` bytes when not 0,
// and the SHA-1 or SHA-512 `expected_digest` when given) the bytes stay in a
// temporary file; any failure removes it and leaves `dest` as it was. The file is a
// batch of one (download/batch.hpp): a reset, a stall or a 5xx is tried
// again after a pause, from where it broke off where the server offers
// ranges, else from the start.
// Limits: the piece that passes `expected_size` ends the transfer
// ("Incomplete download: …"); with a size of 0 (unknown) the piece that passes
// `unknown_size_limit` does, as does an announced length past it ("Refusing
// …: the file is larger than …"). A known or announced size that the
// destination's file system cannot take is refused before anything is written;
// one of unknown size is refused ("Not enough free space in …") once it would
// leave less than paths::kUnknownSizeMargin free there. A head that takes, or
// a body silent for, the request time-out fails with its Timeout text, one
// slower than the HTTP client's low-speed floor with "the server is too slow:
// …"; a cancel ends the transfer at once with "cancelled". With `progress`,
// sends at most one event per 100 ms while bytes come (current: the bytes
// so far), one when the link is held ("waiting", "retrying"), and the last. Throws wrenfold::Error with the display
// text.
awaitable<void> download_file_to(std::string url, std::filesystem::path dest, std::uint64_t expected_size,
                                 std::optional<installation::resource_store::Domain> domain,
                                 std::optional<ProgressContext> progress,
                                 std::optional<cancellation::CancelWatch> cancel,
                                 std::optional<std::string> expected_digest = std::nullopt,
                                 std::uint64_t unknown_size_limit = download::kUnknownSizeLimit);

// One file of download_all_content: what its caller knows of it. Its
// destination (installation::resource_store::download_destination), request
// and sink are made only as its transfer starts.
struct PendingDownload {
    std::filesystem::path dest;
    std::optional<installation::resource_store::Domain> domain;  // of `dest`, for the store
    std::string url;
    std::uint64_t expected_size = 0;
    std::optional<std::string> expected_digest;
    // The caller has checked the free space for a whole batch.
    bool room_checked = false;
    // When given, `dest`'s folder, reached again for this file without
    // following a link: a link another program puts in meanwhile is refused.
    std::shared_ptr<const paths::FolderBelow> below = nullptr;
    // When given, sees the body as it is placed (download::SeePlacing).
    download::SeePlacing seen = nullptr;
};

// The files of download_all_content, asked for one at a time: file(i) is
// called on a transfer thread as a slot frees (several may ask at once for
// different i), and on the blocking pool before and after the transfers, so
// a long list costs only what its caller keeps per file.
struct PendingList {
    std::size_t size = 0;
    std::function<PendingDownload(std::size_t)> file;
};

// A failure of one file of a batch, and which file it was.
struct FirstFailure {
    std::size_t index = 0;
    std::exception_ptr error;  // a wrenfold::Error with download_file_to's texts
};

// download_file_to for many files through the batch driver
// (platform/download/batch.hpp): the HTTP client's transfer threads keep
// `parallel` of them in flight from one list, make each file's destination
// and sink as its transfer starts, check it and put it in place (a plain
// file, or a link into the store) at its last byte. A file whose transfer
// broke, stalled or got a 5xx or 429 is tried again after a pause (a fresh
// destination each time), up to download::Attempts' attempts. `placed(i)` is
// told of each file in place, on the transfer thread that placed it;
// `progress` of the batch's bytes, files and stalls (BatchStatus), there too.
// The first file that fails for good (a bad address or digest, a destination
// that cannot be made, its last attempt) stops the others and is the answer,
// once every transfer has ended; none when every file is in place. Each
// file with a digest is kept (kept_downloads.hpp) as it is placed, so that
// the next batch of the same files, after a failure, a cancel or a kill,
// places them from there without a request; the caller lets them go
// (kept::let_go) once its files are durable. Cancelling `cancel`
// ends them all ("cancelled"). The stores are looked up through `stores`
// (one of the call's own when none): a folder whose store the caller has not
// looked up there already is looked up on the transfer thread, which may
// then register a store root.
//
// Abandoned (the runtime stopping), it throws operation_aborted.
awaitable<std::optional<FirstFailure>> download_all_content(
    PendingList files, std::size_t parallel, std::optional<cancellation::CancelWatch> cancel,
    std::function<void(std::size_t)> placed = nullptr,
    installation::resource_store::StoreLookup* stores = nullptr,
    std::function<void(const download::BatchStatus&)> progress = nullptr);

// `name` as it came in an answer, if it is one plain file name: not empty,
// ".", "..", no "/", "\" or NUL, no leading "."; else throws
// "Invalid file name: {quoted name}".
const std::string& checked_file_name(const std::string& name);
// `name` when checked_file_name accepts it, else the empty text.
std::string plain_file_name_or_empty(const std::string& name);

// The setting `parallel_downloads`, between 1 and 16.
std::uint16_t download_concurrency();

// The store domain of a content folder, judged by its name below its parent.
std::optional<installation::resource_store::Domain> domain_of_content_dir(const std::filesystem::path& dir);

// Records where a file of a content folder came from, in the cache of the
// folder's kind (mods, resource packs or shader packs). Failures are absorbed.
void update_content_cache(const std::filesystem::path& content_dir, std::string_view file_name,
                          const installation::mods::ModOriginRef& origin,
                          std::optional<std::string_view> version, std::optional<std::string_view> authors);

// Held by whoever writes grouped origin updates for several parallel
// downloads, so that a batch lands as one. The listings and the update
// operations never take it themselves.
inline std::mutex CONTENT_CACHE_WRITE;

using GroupedCacheUpdates = std::map<std::filesystem::path, std::vector<installation::mods::ModCacheUpdate>>;

// Takes CONTENT_CACHE_WRITE and records each mods folder's updates in order.
void with_content_cache_lock(const GroupedCacheUpdates& grouped);

}  // namespace wrenfold::modification::content
