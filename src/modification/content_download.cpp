#include "modification/content_download.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>
#include <boost/system/system_error.hpp>

#include "config/common_config.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "modification/kept_downloads.hpp"
#include "platform/download/batch.hpp"
#include "platform/download/download.hpp"
#include "platform/error_subject.hpp"
#include "platform/net/download.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"
#include "util/window/window.hpp"

namespace wrenfold::modification::content {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using installation::resource_store::Domain;

void emit_mod_progress(ModDownloadProgress progress) {
    util::window::emit(kModDownloadProgressEvent, progress);
}

void emit_mod_phase(std::string id, std::string name, std::string phase,
                    std::optional<std::string> installation_id, std::vector<SkippedFile> skipped) {
    emit_mod_progress({.id = std::move(id),
                       .name = std::move(name),
                       .current = 0,
                       .total = 0,
                       .phase = std::move(phase),
                       .current_item = std::nullopt,
                       .installation_id = std::move(installation_id),
                       .skipped = std::move(skipped)});
}

namespace {

// Silence of every transfer of a batch after which its progress says it is waiting for the server.
constexpr std::chrono::seconds kStalledAfter{3};

// A body that is not the file it must be (cut short, too long, another
// digest), named by the file it was to become.
SubjectError damaged(const fs::path& dest, std::string text) {
    return SubjectError(std::move(text), ErrorClass{ErrorKind::Damaged, 0}, text::display(dest.filename()));
}

// SHA-1 unless the digest has the length of a SHA-512 one.
digest::Algorithm algorithm_of(std::string_view hex) {
    return hex.size() == 128 ? digest::Algorithm::Sha512 : digest::Algorithm::Sha1;
}

void check_address(const std::string& url, bool digest_given) {
    std::string scheme;
    try {
        scheme = net::Url::parse(url, true).scheme();
    } catch (const std::exception& e) {
        throw Error(fmt::format("Invalid download address {}: {}",
                                text::quoted(std::string_view(net::redact_url(url))), e.what()),
                    classify(e));
    }
    if (scheme != "http" && scheme != "https")
        throw Error(fmt::format("Refusing to download {}: only http and https addresses are allowed",
                                text::quoted(std::string_view(net::redact_url(url)))));
    // Without a digest nothing vouches for bytes that anyone on the way could change.
    if (!digest_given && !util::http::credentials_safe_for(url))
        throw Error(fmt::format("Refusing to download {} over plain http without a digest to check",
                                text::quoted(std::string_view(net::redact_url(url)))));
}

// What a content file's texts say of it.
struct Expected {
    std::string url;
    std::uint64_t size = 0;                                  // 0: unknown
    std::uint64_t size_limit = download::kUnknownSizeLimit;  // for a body of unknown size
    std::chrono::nanoseconds time_limit{};
};

// The sink of one content file: `options` with its size and digest checked
// (the store's own SHA-1 where the destination takes one). Throws Error when
// `expected_digest` is not a digest.
std::unique_ptr<download::FileSink> content_sink(std::unique_ptr<download::Destination> destination,
                                                 const std::optional<std::string>& expected_digest,
                                                 const Expected& expected,
                                                 download::DownloadOptions options) {
    if (expected.size != 0) options.validators.push_back(download::expect_size(expected.size));
    if (expected_digest) {
        try {
            options.validators.push_back(
                download::expect_digest(algorithm_of(*expected_digest), *expected_digest));
        } catch (const download::ValidationError& e) {
            throw Error(fmt::format("{} {}", text::quoted(destination->path().filename()), e.detail()));
        }
    }
    options.size_limit = expected.size_limit;
    return std::make_unique<download::FileSink>(std::move(destination), std::move(options),
                                                net::redact_url(expected.url));
}

// The head is due within the request time-out, counted by the transfer
// thread from the moment this file's transfer starts: a long list's last
// files are not judged by its first.
net::Request content_request(const Expected& expected) {
    net::Request request;
    request.url = expected.url;
    request.head_within = expected.time_limit;
    return request;
}

// `failure`'s own error, or after several attempts that error's words with
// how many were made, of the same kind and subject.
std::exception_ptr said_with_tries(const download::FileFailure& failure) {
    const std::string tried = failure.tried();
    try {
        std::rethrow_exception(failure.error);
    } catch (const Error& e) {
        if (tried.empty()) return failure.error;
        return std::make_exception_ptr(SubjectError(e.what() + tried, e.error_class(), e.subject()));
    } catch (const std::exception& e) {
        return std::make_exception_ptr(Error(e.what() + tried, classify(e)));
    } catch (...) {
    }
    return failure.error;
}

// What a content download that failed as `failure` reads as, for the page.
std::exception_ptr content_failure(const download::FileFailure& failure, const fs::path& dest,
                                   const Expected& expected) {
    using download::Cause;
    const auto incomplete = [&] {
        return std::make_exception_ptr(
            damaged(dest, fmt::format("Incomplete download: expected {} bytes, got {}{}", expected.size,
                                      failure.received, failure.tried())));
    };
    switch (failure.cause) {
        case Cause::Cancelled:
            return failure.error;
        case Cause::Damaged:
            if (expected.size != 0 && failure.received != expected.size) return incomplete();
            if (expected.size == 0 &&
                std::max(failure.received, failure.announced.value_or(0)) > expected.size_limit)
                return std::make_exception_ptr(damaged(
                    dest,
                    fmt::format("Refusing {}: the file {}", text::quoted(dest.filename()), failure.detail)));
            return std::make_exception_ptr(damaged(
                dest, fmt::format("Digest mismatch: {} {}", text::quoted(dest.filename()), failure.detail)));
        case Cause::Short:
            if (expected.size != 0) return incomplete();
            break;
        case Cause::Status:
            return std::make_exception_ptr(
                Error(fmt::format("HTTP {}{}", net::status_text(failure.status), failure.tried()),
                      ErrorKind::Http, failure.status));
        case Cause::Silent: {
            const util::http::ApiError late(
                util::http::ApiError::Timeout{"Download", expected.url, expected.time_limit});
            return std::make_exception_ptr(Error(late.what() + failure.tried(), late.error_class()));
        }
        default:
            break;
    }
    return said_with_tries(failure);
}

}  // namespace

namespace {

// The destination of a content file (its store through `stores`), a failure
// said as an Error of its kind. Blocking.
std::unique_ptr<download::Destination> content_destination(const fs::path& dest, std::optional<Domain> domain,
                                                           installation::resource_store::StoreLookup& stores,
                                                           std::shared_ptr<const paths::FolderBelow> below,
                                                           download::SeePlacing seen = nullptr) {
    try {
        return installation::resource_store::download_destination(dest, domain, stores, std::move(below),
                                                                  std::move(seen));
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
}

// A content file of a batch, made as its slot frees: `first` its first
// destination, `destination_of` a fresh one for each further attempt.
download::BatchFile content_file(std::function<std::unique_ptr<download::Destination>()> destination_of,
                                 std::unique_ptr<download::Destination> first, Expected expected,
                                 std::optional<std::string> digest, bool room_checked) {
    auto held = std::make_shared<std::unique_ptr<download::Destination>>(std::move(first));
    auto shared = std::make_shared<const Expected>(std::move(expected));
    download::BatchFile file{content_request(*shared), nullptr, shared->size, nullptr};
    file.sink = [held, shared, destination_of = std::move(destination_of), digest = std::move(digest), room_checked] {
        download::DownloadOptions options;
        options.room_checked = room_checked;
        auto destination = *held ? std::move(*held) : destination_of();
        return content_sink(std::move(destination), digest, *shared, std::move(options));
    };
    file.failed = [shared,
                   dest = held->get() ? (*held)->path() : fs::path()](const download::FileFailure& failure) {
        return content_failure(failure, dest, *shared);
    };
    return file;
}

// The event `shape` saying what `status` says: the bytes so far, and what
// holds the transfer.
ModDownloadProgress single_event(ModDownloadProgress shape, const download::BatchStatus& status) {
    using Link = download::BatchStatus::Link;
    shape.current = status.bytes;
    if (status.link == Link::Waiting) shape.link = "waiting";
    if (status.link == Link::Retrying) {
        shape.link = "retrying";
        shape.attempt = status.attempt;
        shape.attempts = status.attempts;
    }
    return shape;
}

}  // namespace

awaitable<void> download_file_to(std::string url, fs::path dest, std::uint64_t expected_size,
                                 std::optional<Domain> domain, std::optional<ProgressContext> progress,
                                 std::optional<cancellation::CancelWatch> cancel,
                                 std::optional<std::string> expected_digest,
                                 std::uint64_t unknown_size_limit) {
    check_address(url, expected_digest.has_value());
    const std::chrono::nanoseconds time_limit = util::http::configured_timeout();
    // The store is looked up on the blocking pool; a further attempt, on the
    // transfer thread, finds the answer there. The file is opened as the
    // transfer starts.
    auto stores = std::make_shared<installation::resource_store::StoreLookup>();
    const auto destination_of = [dest, domain, stores] { return content_destination(dest, domain, *stores, nullptr); };
    std::unique_ptr<download::Destination> first = co_await runtime::spawn_blocking(destination_of);
    // A batch of one: the attempts, the resumption where the server offers
    // ranges, the silence limit and the held states are the batch's.
    download::BatchRun run;
    run.size = 1;
    run.make = [&](std::size_t) {
        return content_file(destination_of, std::move(first),
                            Expected{url, expected_size, unknown_size_limit, time_limit}, expected_digest,
                            false);
    };
    run.silence = time_limit;
    run.stalled_after = std::min<std::chrono::nanoseconds>(kStalledAfter, time_limit / 2);
    if (cancel) run.cancelled = [cancel] { return cancel->is_cancelled(); };
    if (progress) {
        const ModDownloadProgress shape{std::string(progress->id),
                                        std::string(progress->name),
                                        0,
                                        expected_size,
                                        std::string(progress->phase),
                                        std::nullopt,
                                        std::nullopt};
        // On the transfer thread, which may outlive the runtime: it holds
        // what it needs and posts nothing there. A status that says nothing
        // new (the batch's last may repeat the one before; a file refused
        // at its head has no bytes to tell) is not sent.
        auto last = std::make_shared<ModDownloadProgress>(shape);
        run.on_progress = [shape, last](const download::BatchStatus& status) {
            ModDownloadProgress event = single_event(shape, status);
            if (last->current == event.current && last->link == event.link && last->attempt == event.attempt) return;
            *last = event;
            emit_mod_progress(std::move(event));
        };
    }
    // A cancel is seen by the transfer thread at once, even while nothing arrives.
    std::optional<cancellation::CancelSubscription> on_cancel;
    if (cancel) on_cancel.emplace(*cancel, [] { net::wake_downloads(); });
    auto running = download::run_batch(util::http::get_http_client(), std::move(run));
    const std::optional<download::BatchFailure> failed = co_await std::move(running);
    if (failed) std::rethrow_exception(failed->error);
}

namespace {

// The files a failed try kept (kept_downloads.hpp) placed from there, each
// told to `placed`; the indices of the rest, to fetch. Blocking.
std::vector<std::size_t> take_kept(const PendingList& files, const fs::path& folder,
                                   const std::function<void(std::size_t)>& placed, std::uint64_t& taken_bytes) {
    std::vector<std::size_t> rest;
    rest.reserve(files.size);
    std::error_code ec;
    const bool any = fs::is_directory(folder, ec);
    if (any) kept::sweep(folder);
    // Asked once for the batch: with linking off a kept file goes in as a plain copy, as a fetched one would.
    const bool linking = any && installation::resource_store::linking_enabled();
    for (std::size_t i = 0; i < files.size; ++i) {
        if (any) {
            const PendingDownload f = files.file(i);
            const auto domain = linking ? f.domain : std::nullopt;
            if (f.expected_digest &&
                kept::take(folder, *f.expected_digest, f.expected_size, f.dest, domain, f.below.get())) {
                taken_bytes += f.expected_size;
                if (placed) placed(i);
                continue;
            }
        }
        rest.push_back(i);
    }
    return rest;
}

}  // namespace

awaitable<std::optional<FirstFailure>> download_all_content(
    PendingList files, std::size_t parallel, std::optional<cancellation::CancelWatch> cancel,
    std::function<void(std::size_t)> placed, installation::resource_store::StoreLookup* stores,
    std::function<void(const download::BatchStatus&)> progress) {
    const std::chrono::nanoseconds time_limit = util::http::configured_timeout();
    std::optional<installation::resource_store::StoreLookup> own_stores;
    if (!stores) stores = &own_stores.emplace();
    // Looked up once for the batch: its files do not ask again.
    stores->hold_answers();
    const fs::path kept_folder = kept::default_folder();
    std::uint64_t taken_bytes = 0;
    const auto take_job = [&files, &kept_folder, &placed, &taken_bytes] {
        return take_kept(files, kept_folder, placed, taken_bytes);
    };
    const std::vector<std::size_t> rest = co_await runtime::spawn_blocking(take_job);
    // Each file is kept as it is placed, so that whatever ends this batch
    // (its failure, a cancel, a kill) the next fetches only the rest.
    kept::Batch keeping(kept_folder);
    struct Keep {
        fs::path dest;
        std::string digest;
    };
    std::vector<Keep> to_keep(rest.size());
    download::BatchRun run;
    run.size = rest.size();
    run.make = [&files, &rest, &to_keep, stores, time_limit](std::size_t k) {
        PendingDownload f = files.file(rest[k]);
        check_address(f.url, f.expected_digest.has_value());
        if (f.expected_digest) to_keep[k] = {f.dest, *f.expected_digest};
        auto destination_of = [dest = f.dest, domain = f.domain, below = f.below, seen = f.seen, stores] {
            return content_destination(dest, domain, *stores, below, seen);
        };
        auto first = destination_of();
        return content_file(
            std::move(destination_of), std::move(first),
            Expected{std::move(f.url), f.expected_size, download::kUnknownSizeLimit, time_limit},
            std::move(f.expected_digest), f.room_checked);
    };
    run.placed = [&rest, &to_keep, &keeping, &placed](std::size_t k) {
        if (!to_keep[k].digest.empty()) keeping.keep(to_keep[k].dest, to_keep[k].digest);
        to_keep[k] = {};  // a pack's thousands of names are not held to the batch's end
        if (placed) placed(rest[k]);
    };
    run.parallel = parallel;
    run.silence = time_limit;
    run.stop_at_first_failure = true;
    run.stalled_after = std::min<std::chrono::nanoseconds>(kStalledAfter, time_limit / 2);
    // What was taken from the kept files counts as arrived.
    if (progress)
        run.on_progress = [progress = std::move(progress), taken_bytes](download::BatchStatus status) {
            status.bytes += taken_bytes;
            progress(status);
        };
    if (cancel) run.cancelled = [cancel] { return cancel->is_cancelled(); };
    // A cancel is seen by the transfer threads at once, even while nothing arrives.
    std::optional<cancellation::CancelSubscription> on_cancel;
    if (cancel) on_cancel.emplace(*cancel, [] { net::wake_downloads(); });
    auto running = download::run_batch(util::http::get_http_client(), std::move(run));
    const std::optional<download::BatchFailure> failed = co_await std::move(running);
    if (!failed) co_return std::nullopt;
    const auto settle_job = [&keeping] { keeping.settle(); };
    co_await runtime::spawn_blocking(settle_job);
    const std::size_t index = rest[failed->index];
    co_return FirstFailure{index, failed->error};
}

namespace {
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.front() != '.' &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
}  // namespace

const std::string& checked_file_name(const std::string& name) {
    // No leading "." also rules out "." and "..".
    if (!is_plain_file_name(name))
        throw Error(fmt::format("Invalid file name: {}", text::quoted(std::string_view(name))));
    return name;
}

std::string plain_file_name_or_empty(const std::string& name) {
    return is_plain_file_name(name) ? name : std::string();
}

std::uint16_t download_concurrency() {
    const std::uint16_t n = config::common_config::COMMON_CONFIG->lock()->parallel_downloads;
    return std::clamp<std::uint16_t>(n, 1, 16);
}

std::optional<Domain> domain_of_content_dir(const fs::path& dir) {
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    return installation::resource_store::domain_for(parent, dir);
}

void update_content_cache(const fs::path& content_dir, std::string_view file_name,
                          const installation::mods::ModOriginRef& origin,
                          std::optional<std::string_view> version, std::optional<std::string_view> authors) {
    switch (domain_of_content_dir(content_dir).value_or(Domain::Mods)) {
        case Domain::ResourcePacks:
            installation::resourcepacks::update_resourcepack_cache(content_dir, file_name, origin, version,
                                                                   authors);
            return;
        case Domain::ShaderPacks:
            installation::shaders::update_shader_cache(content_dir, file_name, origin, version, authors);
            return;
        case Domain::Mods:
            installation::mods::update_mod_cache(content_dir, file_name, origin, version, authors);
            return;
    }
}

void with_content_cache_lock(const GroupedCacheUpdates& grouped) {
    std::lock_guard lock(CONTENT_CACHE_WRITE);
    for (const auto& [mods_dir, updates] : grouped)
        installation::mods::update_mod_cache_many(mods_dir, updates);
}

}  // namespace wrenfold::modification::content
