#include "game/downloader/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/download.hpp"
#include "platform/download/part_file.hpp"
#include "platform/log.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/group.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"
#include "util/http/retry_policy.hpp"

namespace wrenfold::game::downloader::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::ClientDownloaderError;
using error::DownloadError;
using Clock = std::chrono::steady_clock;

namespace {

constexpr mode_t kFileMode = 0755;
constexpr std::string_view kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

auto logger() { return log::get("game::downloader::service"); }

// The size pass: present when the file's length is its expected, non-zero size.
bool present_by_size(const DownloadData& item) {
    if (item.size == 0) return false;
    struct stat st {};
    if (::stat(item.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    return static_cast<std::uint64_t>(st.st_size) == item.size;
}

struct FileState {
    bool regular = false;
    std::uint64_t length = 0;
};

FileState file_state(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, static_cast<std::uint64_t>(st.st_size)};
}

// Statuses from 400 to 499 end the attempts; every other failure may pass.
wrenfold::util::http::RetryPolicy file_policy(std::uint16_t max_attempts) {
    wrenfold::util::http::RetryPolicy policy;
    policy.max_attempts = max_attempts;
    policy.retry_status = [](std::uint16_t status) { return status < 400 || status > 499; };
    return policy;
}

// A failed attempt without a response counts as 400 (no further attempt); a
// broken, stalled, too slow or unwritable body as 500 (the next attempt
// starts afresh).
constexpr std::uint16_t kNoResponse = 400;
constexpr std::uint16_t kBrokenBody = 500;

struct Attempt {
    std::uint16_t status = 200;
    bool ok = false;
    bool invalid = false;  // the body arrived whole but failed its size or digest
    bool unwritable = false;  // the file could not be created or written (a full disk)
    ErrorClass error_class;   // the failure's, for the page
};

// Ends normally once no byte has arrived for `stall`.
asio::awaitable<void> watch_stall(std::shared_ptr<std::atomic<Clock::rep>> last_piece,
                                  std::chrono::milliseconds stall) {
    const auto tick = std::clamp<std::chrono::milliseconds>(stall / 4, std::chrono::milliseconds(5),
                                                            std::chrono::milliseconds(1000));
    for (;;) {
        co_await runtime::sleep_for(tick);
        const auto last = Clock::time_point(Clock::duration(last_piece->load(std::memory_order_relaxed)));
        if (Clock::now() - last >= stall) co_return;
    }
}

asio::awaitable<void> fetch_into(net::Client client, net::Request request, fs::path destination,
                                 download::DownloadOptions options) {
    co_await download::download_into(client, std::move(request), std::move(destination), std::move(options));
}

struct AttemptContext {
    const DownloadData& item;
    const SharedReporter& reporter;
    std::chrono::milliseconds stall;
    bool in_batch = false;
    bool max_raised = false;
};

asio::awaitable<Attempt> download_url(AttemptContext& ctx) {
    const DownloadData& item = ctx.item;
    auto last_piece = std::make_shared<std::atomic<Clock::rep>>(Clock::now().time_since_epoch().count());
    std::uint64_t counted = 0;

    download::DownloadOptions options;
    options.mode = kFileMode;
    options.batch = ctx.in_batch;
    if (item.size != 0) options.validators.push_back(download::expect_size(item.size));
    if (!item.sha1.empty()) options.validators.push_back(download::expect_digest(digest::Algorithm::Sha1, item.sha1));
    options.on_progress = [&ctx, &counted, last_piece](std::size_t n, std::optional<std::uint64_t> announced) {
        last_piece->store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
        if (!ctx.reporter) return;
        ctx.reporter->with([&](Reporter& r) {
            // Files of unannounced size raise the total once, not once per attempt.
            if (ctx.item.size == 0 && announced && !ctx.max_raised) {
                ctx.max_raised = true;
                r.add_max(*announced);
            }
            r.progress(n);
        });
        counted += n;
    };

    net::Request request;
    request.url = item.url;
    const net::Client client = wrenfold::util::http::get_http_client();
    auto body = fetch_into(client, std::move(request), item.path, std::move(options));
    auto watch = watch_stall(last_piece, ctx.stall);
    auto executor = co_await asio::this_coro::executor;
    auto [order, body_error, watch_error] =
        co_await asio::experimental::make_parallel_group(asio::co_spawn(executor, std::move(body), asio::deferred),
                                                         asio::co_spawn(executor, std::move(watch), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);

    Attempt attempt;
    const auto rewind = [&] {
        if (ctx.reporter && counted != 0) ctx.reporter->with([&](Reporter& r) { r.rewind(counted); });
    };
    if (order[0] == 1 && !watch_error) {
        logger()->error("Stream error downloading {}: no data for {} ms", net::redact_url(item.url),
                        ctx.stall.count());
        rewind();
        attempt.status = kBrokenBody;
        attempt.error_class = {ErrorKind::Timeout, 0};
        co_return attempt;
    }
    if (!body_error) {
        attempt.ok = true;
        co_return attempt;
    }
    try {
        std::rethrow_exception(body_error);
    } catch (const download::DownloadError& e) {
        using Kind = download::DownloadError::Kind;
        attempt.error_class = e.error_class();
        switch (e.kind()) {
            case Kind::Request: attempt.status = kNoResponse; break;
            case Kind::Status: attempt.status = e.status(); break;
            // A server too slow now may be quicker on the next attempt, like a broken body.
            case Kind::TooSlow:
            case Kind::Incomplete:
                logger()->error("Stream error downloading {}: {}", net::redact_url(item.url), e.what());
                rewind();
                attempt.status = kBrokenBody;
                break;
            case Kind::File:
                logger()->error("Failed to write to file: {}", e.what());
                rewind();
                attempt.status = kBrokenBody;
                attempt.unwritable = true;
                break;
            case Kind::Invalid:
                logger()->error("Verification failed, deleted corrupted file: {}", text::quoted(item.path));
                attempt.invalid = true;
                break;
        }
    }
    co_return attempt;
}

}  // namespace

void report_phase(const SharedReporter& reporter, DownloadPhase phase, std::uint64_t max) {
    if (reporter) reporter->with([&](Reporter& r) { r.set_phase(phase, max); });
}

void report_progress(const SharedReporter& reporter, std::uint64_t amount) {
    if (reporter) reporter->with([&](Reporter& r) { r.progress(amount); });
}

void report_item(const SharedReporter& reporter, std::string_view item) {
    if (reporter) reporter->with([&](Reporter& r) { r.set_item(item); });
}

void report_done(const SharedReporter& reporter) {
    if (reporter) reporter->with([](Reporter& r) { r.done(); });
}

namespace {

// `in_batch`: the size pass of a batch already found the file absent or of
// another length, so for a known size the look at what is in place is
// skipped; the batch made the folder up front (`folder_error` says why it
// could not) and makes the file durable once all are in place.
awaitable<DownloadResult> download_item(DownloadData item, SharedReporter reporter, std::uint16_t max_attempts,
                                        std::chrono::milliseconds stall_timeout, bool in_batch,
                                        std::string folder_error = {}) {
    DownloadOutput output{item.path, 200, VerifyStatus::Unverified};

    if (item.url.empty()) {
        report_progress(reporter, item.size);
        co_return output;
    }

    // Files already in place: the right size and, when a digest is given, the right content.
    const fs::path path = item.path;
    const auto stat_job = [path] { return file_state(path); };
    FileState state;
    if (!in_batch || item.size == 0) {
        try {
            state = co_await runtime::spawn_blocking(stat_job);
        } catch (const std::exception&) {
        }
    }
    if (state.regular) {
        if (item.size != 0 && state.length == item.size && !item.sha1.empty()) {
            if (co_await verify::verify_file(item.path, item.sha1) == VerifyStatus::Ok) {
                report_progress(reporter, item.size);
                output.verification = VerifyStatus::Ok;
                co_return output;
            }
        } else if (item.size == 0 && state.length != 0) {
            co_return output;
        }
    }

    if (!item.sha1.empty() && !digest::normalize_hex(digest::Algorithm::Sha1, item.sha1))
        co_return std::unexpected(DownloadError::setup(fmt::format("invalid SHA-1 digest {}", item.sha1)));
    // Without a digest nothing vouches for the bytes but the connection.
    if (item.sha1.empty() && !wrenfold::util::http::credentials_safe_for(item.url))
        co_return std::unexpected(DownloadError::setup(fmt::format(
            "refusing to download {} without a digest over plain http", net::redact_url(item.url))));

    const fs::path parent = item.path.parent_path();
    if (parent.empty() || item.path.filename().empty())
        co_return std::unexpected(
            DownloadError::setup(fmt::format("invalid file path (no parent): {}", text::display(item.path))));
    if (in_batch) {
        if (!folder_error.empty()) co_return std::unexpected(DownloadError::setup(std::move(folder_error)));
    } else {
        const auto mkdir_job = [parent] { fs::create_directories(parent); };
        try {
            co_await runtime::spawn_blocking(mkdir_job);
        } catch (const std::exception& e) {
            co_return std::unexpected(DownloadError::setup(e.what(), classify(e)));
        }
    }

    // The digest of empty content: the file needs no request.
    if (digest::normalize_hex(digest::Algorithm::Sha1, item.sha1) == std::optional<std::string>(kEmptySha1)) {
        const auto empty_job = [path, in_batch] { download::PartFile(path, in_batch).commit(kFileMode, !in_batch); };
        try {
            co_await runtime::spawn_blocking(empty_job);
        } catch (const std::exception&) {
            co_return std::unexpected(DownloadError::file(output));
        }
        report_progress(reporter, item.size);
        output.verification = VerifyStatus::Ok;
        co_return output;
    }

    logger()->debug("Downloading {}", net::redact_url(item.url));
    report_item(reporter, item.url);

    if (max_attempts == 0) co_return std::unexpected(DownloadError::download(output));
    const auto policy = file_policy(max_attempts);
    AttemptContext ctx{item, reporter, stall_timeout, in_batch};
    bool unwritable = false;
    ErrorClass last_class;
    for (std::uint32_t attempt_no = 1;; ++attempt_no) {
        const Attempt attempt = co_await download_url(ctx);
        output.status = attempt.status;
        unwritable = attempt.unwritable;
        last_class = attempt.error_class;
        if (attempt.ok) {
            output.verification = item.sha1.empty() ? VerifyStatus::Unverified : VerifyStatus::Ok;
            co_return output;
        }
        if (attempt.invalid) {
            output.verification = VerifyStatus::Failed;
            co_return std::unexpected(DownloadError::verification(output));
        }
        if (!policy.retries_status(attempt.status, attempt_no)) break;
    }
    // A file that the last attempt could not write is the disk's failure, not the server's.
    co_return std::unexpected(unwritable ? DownloadError::file(output, last_class)
                                         : DownloadError::download(output, last_class));
}

}  // namespace

awaitable<DownloadResult> download(DownloadData item, SharedReporter reporter, std::uint16_t max_attempts,
                                   std::chrono::milliseconds stall_timeout) {
    co_return co_await download_item(std::move(item), std::move(reporter), max_attempts, stall_timeout, false);
}

namespace {

// The key under which items with the same destination meet.
std::string destination_key(const fs::path& path) { return path.lexically_normal().string(); }

awaitable<DownloadResult> download_one(const DownloaderService& service, const DownloadData& item,
                                       const SharedReporter& reporter, std::string folder_error) {
    co_return co_await download_item(item, reporter, service.max_attempts, service.stall_timeout, true,
                                     std::move(folder_error));
}

// The folders of a batch's files, each made once before any transfer: the
// ones made, and why each of the others could not be. Blocking.
struct Folders {
    std::vector<fs::path> made;
    std::map<fs::path, std::string> failed;
};

Folders make_folders(const std::vector<const DownloadData*>& items) {
    std::vector<fs::path> wanted;
    for (const DownloadData* item : items)
        if (!item->url.empty() && !item->path.parent_path().empty()) wanted.push_back(item->path.parent_path());
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    Folders folders;
    for (fs::path& folder : wanted) {
        try {
            fs::create_directories(folder);
            folders.made.push_back(std::move(folder));
        } catch (const std::exception& e) {
            folders.failed.emplace(std::move(folder), e.what());
        }
    }
    return folders;
}

}  // namespace

DownloaderService::DownloaderService() {
    const std::uint16_t configured = config::common_config::COMMON_CONFIG->lock()->parallel_downloads;
    parallelism = std::max<std::uint16_t>(configured, 1);
}

awaitable<std::vector<DownloadResult>> DownloaderService::run(SharedReporter reporter) const {
    // The caller keeps the service, and with it the items, until the run ends.
    const std::vector<DownloadData>& batch = items;
    const std::size_t n = batch.size();
    report_phase(reporter, DownloadPhase::Verifying, n);

    // The size pass in one trip to the blocking pool: chunk after chunk, each
    // stat-ed side by side and counted as progress once done.
    const auto size_pass = [&batch, &reporter] {
        const std::size_t count = batch.size();
        std::vector<std::uint8_t> present;
        present.reserve(count);
        const std::size_t chunk = std::max<std::size_t>(512, count / 100);
        for (std::size_t start = 0; start < count; start += chunk) {
            const std::size_t end = std::min(count, start + chunk);
            const auto checked = runtime::parallel_map(
                std::span<const DownloadData>(batch.data() + start, batch.data() + end),
                [](const DownloadData& item) { return static_cast<std::uint8_t>(present_by_size(item)); });
            present.insert(present.end(), checked.begin(), checked.end());
            report_progress(reporter, end - start);
        }
        return present;
    };
    std::vector<std::uint8_t> present;
    try {
        present = co_await runtime::spawn_blocking(size_pass);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }

    std::vector<DownloadResult> results;
    results.reserve(n);
    std::vector<const DownloadData*> pending;
    for (std::size_t i = 0; i < n; ++i) {
        if (present[i])
            results.emplace_back(DownloadOutput{batch[i].path, 200, VerifyStatus::Unverified});
        else
            pending.push_back(&batch[i]);
    }

    // One transfer per destination; later items with that destination share its result.
    std::vector<const DownloadData*> unique;
    std::vector<std::size_t> slot_of(pending.size());
    {
        std::map<std::string, std::size_t> seen;
        for (std::size_t i = 0; i < pending.size(); ++i) {
            auto [it, fresh] = seen.try_emplace(destination_key(pending[i]->path), unique.size());
            if (fresh) unique.push_back(pending[i]);
            slot_of[i] = it->second;
        }
    }
    std::uint64_t total = 0;
    for (const DownloadData* item : unique) total += item->size;
    report_phase(reporter, DownloadPhase::Downloading, total);

    const auto folders_job = [&unique] { return make_folders(unique); };
    Folders folders;
    try {
        folders = co_await runtime::spawn_blocking(folders_job);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }
    const auto fetch = [this, &reporter, &folders](const DownloadData* item) {
        const auto failed = folders.failed.find(item->path.parent_path());
        return download_one(*this, *item, reporter, failed == folders.failed.end() ? std::string() : failed->second);
    };
    std::vector<DownloadResult> fetched = co_await runtime::run_bounded(unique, parallelism, fetch);

    // The fetched files were renamed into place unsynced: one step makes them
    // durable before the batch counts as complete, and a failure of it fails the batch.
    if (!folders.made.empty()) {
        const auto sync_job = [&folders] { download::sync_file_systems(folders.made); };
        try {
            co_await runtime::spawn_blocking(sync_job);
        } catch (const std::exception& e) {
            logger()->error("Cannot make the downloaded files durable: {}", e.what());
            throw ClientDownloaderError::io(e.what(), classify(e));
        }
    }
    for (std::size_t i = 0; i < pending.size(); ++i) {
        DownloadResult r = fetched[slot_of[i]];
        if (r) r->path = pending[i]->path;
        results.push_back(std::move(r));
    }

    report_done(reporter);
    co_return results;
}

namespace {

bool is_native_library(std::string_view file_name) {
    const auto dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view ext = file_name.substr(dot + 1);
    return ext == "so" || ext == "dll" || ext == "dylib" || ext == "jnilib";
}

void extract_natives(const fs::path& archive_path, const fs::path& destination) {
    const zip::Archive archive = zip::Archive::open(archive_path);
    for (std::size_t i = 0; i < archive.size(); ++i) {
        const std::string& name = archive.entry(i).name;
        // Folders inside the archive are dropped: only the bare file name counts.
        if (!paths::refusal_reason(name).empty()) continue;
        const std::string_view file_name = std::string_view(name).substr(name.rfind('/') + 1);
        if (!text::is_valid_utf8(file_name) || !is_native_library(file_name)) continue;
        const fs::path target = destination / std::string(file_name);
        std::error_code ec;
        if (fs::symlink_status(target, ec).type() != fs::file_type::not_found) continue;  // never overwritten
        fs::create_directories(destination, ec);
        if (ec) throw ClientDownloaderError::io(text::os_error(ec));
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) throw ClientDownloaderError::io(text::last_os_error());
        try {
            archive.copy_to(i, fd);
            if (::close(fd) != 0) throw ClientDownloaderError::io(text::last_os_error());
        } catch (...) {
            ::close(fd);
            // A cut-off library would pass for a present one next time.
            ::unlink(target.c_str());
            throw;
        }
    }
}

}  // namespace

awaitable<void> unzip_natives(std::string archive, std::string destination) {
    const auto job = [archive = fs::path(std::move(archive)), destination = fs::path(std::move(destination))] {
        try {
            extract_natives(archive, destination);
        } catch (const zip::ZipError& e) {
            throw ClientDownloaderError::zip(e.what(), classify(e));
        } catch (const ClientDownloaderError&) {
            throw;
        } catch (const std::exception& e) {
            throw ClientDownloaderError::io(e.what(), classify(e));
        }
    };
    co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::game::downloader::service
