#include "game/downloader/service.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <unordered_map>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/batch.hpp"
#include "platform/download/download.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/net/download.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/parallel.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"

namespace wrenfold::game::downloader::service {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using error::ClientDownloaderError;
using error::DownloadError;

namespace {

constexpr mode_t kFileMode = 0755;
constexpr std::string_view kEmptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

auto logger() { return log::get("game::downloader::service"); }

struct FileState {
    bool regular = false;
    std::uint64_t length = 0;
};

FileState file_state(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return {true, static_cast<std::uint64_t>(st.st_size)};
}

struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

// Stats the files of a batch by their names in their folders, each folder
// opened once: thousands of files in a few hundred folders cost one short
// lookup each instead of a walk from the root, and the stats of one folder
// share nothing another thread's walk would contend for. What it finds is
// what stat() of the whole path finds. locate() on one thread; state() on
// any number of them at once.
class FolderStats {
  public:
    // Where a file is looked up: an open folder and the offset of the name
    // in the path, or kAbsent, or kWhole (stat the whole path).
    struct Place {
        int fd = kWhole;
        std::uint32_t name_at = 0;
    };

    FolderStats() = default;
    FolderStats(const FolderStats&) = delete;
    FolderStats& operator=(const FolderStats&) = delete;
    ~FolderStats() {
        for (const auto& [_, fd] : folders_)
            if (fd >= 0) ::close(fd);
    }

    Place locate(const std::string& path) {
        const auto slash = path.rfind('/');
        if (slash == std::string::npos || slash + 1 == path.size() || slash == 0 || slash >= UINT32_MAX) return {};
        return {folder(std::string_view(path).substr(0, slash)), static_cast<std::uint32_t>(slash + 1)};
    }

    // The file's state, as file_state() of its path gives it.
    static FileState state(const Place& place, const std::string& path) {
        if (place.fd == kAbsent) return {};
        if (place.fd == kWhole) return file_state(path);
        struct stat st {};
        if (::fstatat(place.fd, path.c_str() + place.name_at, &st, 0) != 0 || !S_ISREG(st.st_mode)) return {};
        return {true, static_cast<std::uint64_t>(st.st_size)};
    }

  private:
    static constexpr int kAbsent = -1;  // the folder is not there: nor are its files
    static constexpr int kWhole = -2;   // it could not be opened, or is past the bound
    // The 256 folders of the asset objects and some more; the files of any
    // further folder are stat-ed by their whole path, so that a batch never
    // holds many descriptors.
    static constexpr std::size_t kMaxOpen = 320;

    int folder(std::string_view path) {
        if (const auto known = folders_.find(path); known != folders_.end()) return known->second;
        if (folders_.size() >= kMaxOpen) return kWhole;
        const std::string text(path);
        int fd = ::open(text.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) fd = errno == ENOENT || errno == ENOTDIR ? kAbsent : kWhole;
        folders_.emplace(text, fd);
        return fd;
    }

    std::unordered_map<std::string, int, TextHash, std::equal_to<>> folders_;
};

// The status a file's record keeps of a failed last attempt: none when no
// answer came, 500 for a body that broke off, stalled, was too slow or
// could not be written.
constexpr std::uint16_t kNoResponse = 0;
constexpr std::uint16_t kBrokenBody = 500;

// The result of a file whose last attempt failed as the batch judged it, logged.
DownloadResult failed_result(const DownloadData& item, const download::FileFailure& failure,
                             std::chrono::milliseconds stall) {
    using Cause = download::Cause;
    DownloadOutput output{item.path, kNoResponse, VerifyStatus::Unverified};
    const std::string shown = net::redact_url(item.url);
    switch (failure.cause) {
        case Cause::Status:
            output.status = failure.status;
            break;
        case Cause::Damaged:
            logger()->error("Verification failed, deleted corrupted file: {}", text::quoted(fs::path(item.path)));
            output.status = 200;
            output.verification = VerifyStatus::Failed;
            return std::unexpected(DownloadError::verification(output));
        case Cause::File:
            logger()->error("Failed to write to file: {}", failure.text());
            output.status = kBrokenBody;
            // A file that the last attempt could not write is the disk's failure, not the server's.
            return std::unexpected(DownloadError::file(output, failure.error_class));
        case Cause::Silent:
            logger()->error("Stream error downloading {}: no data for {} ms{}", shown, stall.count(),
                            failure.tried());
            output.status = kBrokenBody;
            break;
        case Cause::Broken:
            // Broken before its answer: no answer came.
            if (!failure.answered) {
                logger()->error("No answer downloading {}: {}", shown, failure.text());
                break;
            }
            logger()->error("Stream error downloading {}: {}", shown, failure.text());
            output.status = kBrokenBody;
            break;
        case Cause::Short:
        case Cause::TooSlow:
            logger()->error("Stream error downloading {}: {}", shown, failure.text());
            output.status = kBrokenBody;
            break;
        case Cause::Connect:
        case Cause::Lookup:
        case Cause::Cancelled:
        case Cause::Other:
            logger()->error("No answer downloading {}: {}", shown, failure.text());
            break;
    }
    return std::unexpected(DownloadError::download(output, failure.error_class));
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

// Why `item` cannot be fetched at all, if it cannot.
std::optional<DownloadError> setup_failure(const DownloadData& item) {
    if (!item.sha1.empty() && !digest::normalize_hex(digest::Algorithm::Sha1, item.sha1))
        return DownloadError::setup(fmt::format("invalid SHA-1 digest {}", item.sha1));
    // Without a digest nothing vouches for the bytes but the connection.
    if (item.sha1.empty() && !wrenfold::util::http::credentials_safe_for(item.url))
        return DownloadError::setup(
            fmt::format("refusing to download {} without a digest over plain http", net::redact_url(item.url)));
    // What std::filesystem::path would find without a parent or a file name.
    if (item.path.find('/') == std::string::npos || item.path.back() == '/')
        return DownloadError::setup(fmt::format("invalid file path (no parent): {}", text::display(item.path)));
    return std::nullopt;
}

bool is_empty_content(const DownloadData& item) {
    return digest::normalize_hex(digest::Algorithm::Sha1, item.sha1) == std::optional<std::string>(kEmptySha1);
}

}  // namespace

namespace {

// Whether lexically_normal() leaves the path as it is: no empty, "." or ".."
// component after the root.
bool is_lexically_normal(std::string_view path) {
    if (path.empty()) return false;
    std::size_t from = path.front() == '/' ? 1 : 0;
    for (;;) {
        const std::size_t to = std::min(path.find('/', from), path.size());
        const std::string_view name = path.substr(from, to - from);
        if (name.empty() || name == "." || name == "..") return false;
        if (to == path.size()) return true;
        from = to + 1;
    }
}

// The folder of a file's path as std::filesystem::path gives it.
std::string parent_of(const std::string& path) { return fs::path(path).parent_path().native(); }

// The folders of a batch's files, each made once before any transfer: the
// ones that did not exist before (`made`), and why each of the others could
// not be. Blocking.
struct Folders {
    std::vector<fs::path> made;
    std::map<std::string, SubjectError, std::less<>> failed;
};

Folders make_folders(const std::vector<const DownloadData*>& items) {
    std::vector<std::string> wanted;
    std::string last;
    for (const DownloadData* item : items) {
        if (item->url.empty()) continue;
        std::string parent = parent_of(item->path);
        if (parent.empty() || parent == last) continue;
        last = parent;
        wanted.push_back(std::move(parent));
    }
    std::sort(wanted.begin(), wanted.end());
    wanted.erase(std::unique(wanted.begin(), wanted.end()), wanted.end());
    Folders folders;
    for (std::string& folder : wanted) {
        std::error_code ec;
        const bool created = fs::create_directories(folder, ec);
        if (!ec) {
            if (created) folders.made.emplace_back(folder);
        } else {
            SubjectError failure = os_failure("Failed to create", folder, ec);
            folders.failed.emplace(std::move(folder), std::move(failure));
        }
    }
    return folders;
}

// A file of a game batch as the batch driver fetches it: every attempt
// streams into a fresh part file beside its destination through its own
// download::FileSink, which renames it into place unsynced at its last byte
// once its size and digest checked out.
download::BatchFile game_file(const DownloadData& item, bool room_checked) {
    net::Request request;
    request.url = item.url;
    download::BatchFile file{std::move(request), nullptr, item.size, nullptr};
    file.sink = [&item, room_checked] {
        download::DownloadOptions options;
        options.mode = kFileMode;
        options.batch = true;
        options.room_checked = room_checked;
        if (item.size != 0) options.validators.push_back(download::expect_size(item.size));
        if (!item.sha1.empty())
            options.validators.push_back(download::expect_digest(digest::Algorithm::Sha1, item.sha1));
        return std::make_unique<download::FileSink>(item.path, std::move(options), net::redact_url(item.url));
    };
    return file;
}

LinkState link_state(download::BatchStatus::Link link) {
    using Link = download::BatchStatus::Link;
    return link == Link::Waiting    ? LinkState::Waiting
           : link == Link::Retrying ? LinkState::Retrying
                                    : LinkState::Moving;
}

// The batch driver's progress as the reporter takes it: the bytes that
// came, the bytes taken back and the totals raised by announced lengths,
// each as it grew since the last status, and what holds the transfers
// when that changed (waiting for the server, trying again). The statuses
// come one at a time.
std::function<void(const download::BatchStatus&)> reporter_progress(SharedReporter reporter) {
    if (!reporter) return nullptr;
    struct Seen {
        std::uint64_t came = 0, taken_back = 0, announced = 0;
        download::BatchStatus::Link link = download::BatchStatus::Link::Moving;
        std::uint32_t attempt = 0;
    };
    return [reporter = std::move(reporter), seen = std::make_shared<Seen>()](const download::BatchStatus& s) {
        // A take-back lowers the bytes a moment before it is counted: what came only grows.
        const auto grown = [](std::uint64_t now, std::uint64_t& before) {
            const std::uint64_t by = now > before ? now - before : 0;
            before = std::max(before, now);
            return by;
        };
        const std::uint64_t max = grown(s.announced, seen->announced);
        const std::uint64_t came = grown(s.bytes + s.taken_back, seen->came);
        const std::uint64_t back = grown(s.taken_back, seen->taken_back);
        const bool held = s.link != seen->link || s.attempt != seen->attempt;
        seen->link = s.link;
        seen->attempt = s.attempt;
        if (max == 0 && came == 0 && back == 0 && !held) return;
        reporter->with([&](Reporter& r) {
            if (max != 0) r.add_max(max);
            if (came != 0) r.progress(came);
            if (back != 0) r.rewind(back);
            if (held) r.set_link(link_state(s.link), s.attempt, s.attempts);
        });
    };
}

// What a file of a batch comes to without a request, if anything; blocking.
// The size pass already found a file of known size absent or of another
// length, and the batch made its folder up front (`folder_error` says why
// it could not) and makes it durable once all are in place; `wrote` is set
// when a file was put in place here.
std::optional<DownloadResult> settle_without_request(const DownloadData& item, const SubjectError* folder_error,
                                                     std::uint16_t max_attempts, const SharedReporter& reporter,
                                                     bool& wrote) {
    DownloadOutput output{item.path, 200, VerifyStatus::Unverified};
    if (item.url.empty()) {
        report_progress(reporter, item.size);
        return output;
    }
    if (item.size == 0) {
        const FileState state = file_state(item.path);
        if (state.regular && state.length != 0) return output;
    }
    if (auto refused = setup_failure(item)) return std::unexpected(std::move(*refused));
    if (folder_error)
        return std::unexpected(
            DownloadError::setup(folder_error->what(), folder_error->error_class()).about(folder_error->subject()));
    if (is_empty_content(item)) {
        try {
            download::PartFile(item.path, true, kFileMode).commit(kFileMode, false);
        } catch (const std::exception&) {
            return std::unexpected(DownloadError::file(output));
        }
        wrote = true;
        report_progress(reporter, item.size);
        output.verification = VerifyStatus::Ok;
        return output;
    }
    if (max_attempts == 0) return std::unexpected(DownloadError::download(output));
    return std::nullopt;
}

// Every file still to fetch, all at once, against the free space of the
// file systems of their folders: true when they fit (then no file asks for
// itself); when they do not, each of them is settled as a file that cannot
// be written, before any is fetched. False when a folder could not be looked
// at: each file then asks for itself. Blocking.
bool batch_fits(const std::vector<const DownloadData*>& unique, std::vector<std::optional<DownloadResult>>& settled) {
    paths::SpaceTally tally;
    for (std::size_t i = 0; i < unique.size(); ++i) {
        if (settled[i] || unique[i]->size == 0) continue;
        if (!tally.add(parent_of(unique[i]->path), unique[i]->size)) return false;
    }
    try {
        tally.require("the download of the game files");
    } catch (const paths::NoSpaceError& e) {
        logger()->error("{}", e.what());
        for (std::size_t i = 0; i < unique.size(); ++i)
            if (!settled[i])
                settled[i] = std::unexpected(
                    DownloadError::file(DownloadOutput{unique[i]->path, 0, VerifyStatus::Unverified}, e.error_class()));
    }
    return true;
}

// The size pass in one trip to the blocking pool: chunk after chunk, the
// folders looked up on this thread, then the files stat-ed side by side on
// the parallel pool, each chunk counted as progress once done. Gives, per
// item, whether its file is present: its length is its expected, non-zero
// size.
awaitable<std::vector<std::uint8_t>> present_files(const std::vector<DownloadData>& batch,
                                                   const SharedReporter& reporter) {
    const auto size_pass = [&batch, &reporter] {
        const std::size_t count = batch.size();
        std::vector<std::uint8_t> present(count);
        FolderStats folders;
        const std::size_t chunk = std::max<std::size_t>(512, count / 100);
        std::vector<FolderStats::Place> places;
        for (std::size_t start = 0; start < count; start += chunk) {
            const std::size_t end = std::min(count, start + chunk);
            places.clear();
            for (std::size_t i = start; i < end; ++i) places.push_back(folders.locate(batch[i].path));
            constexpr std::size_t kBlock = 64;
            const auto stat_block = [&](std::size_t b) {
                const std::size_t from = start + b * kBlock, to = std::min(end, from + kBlock);
                for (std::size_t i = from; i < to; ++i) {
                    if (batch[i].size == 0) continue;
                    const FileState state = FolderStats::state(places[i - start], batch[i].path);
                    present[i] = state.regular && state.length == batch[i].size;
                }
            };
            runtime::parallel_for((end - start + kBlock - 1) / kBlock, stat_block);
            report_progress(reporter, end - start);
        }
        return present;
    };
    try {
        co_return co_await runtime::spawn_blocking(size_pass);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }
}

// The items of a batch not found present, and one transfer per destination:
// later items with that destination share its result. A path that is
// lexically normal already is its own key.
struct Pending {
    std::vector<const DownloadData*> items;
    std::vector<const DownloadData*> unique;
    std::vector<std::size_t> slot_of;  // of each item, its destination's index in `unique`
};

Pending pending_of(const std::vector<DownloadData>& batch, const std::vector<std::uint8_t>& present) {
    Pending p;
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (!present[i]) p.items.push_back(&batch[i]);
    p.slot_of.resize(p.items.size());
    std::vector<std::string> normalised;
    normalised.reserve(p.items.size());
    std::unordered_map<std::string_view, std::size_t> seen;
    seen.reserve(p.items.size());
    for (std::size_t i = 0; i < p.items.size(); ++i) {
        std::string_view key = p.items[i]->path;
        if (!is_lexically_normal(key)) key = normalised.emplace_back(fs::path(key).lexically_normal().native());
        auto [it, fresh] = seen.try_emplace(key, p.unique.size());
        if (fresh) p.unique.push_back(p.items[i]);
        p.slot_of[i] = it->second;
    }
    return p;
}

// What the batch settled before any transfer: the folders, the results of
// what needs no request, and whether the whole batch fits where it goes.
struct Prepared {
    Folders folders;
    std::vector<std::optional<DownloadResult>> settled;
    bool room_checked = false;
};

// In one trip to the blocking pool.
awaitable<Prepared> prepare(const std::vector<const DownloadData*>& unique, std::uint16_t max_attempts,
                            const SharedReporter& reporter) {
    const auto prepare_job = [&] {
        Prepared p;
        p.settled.resize(unique.size());
        p.folders = make_folders(unique);
        const auto& failed = p.folders.failed;
        for (std::size_t i = 0; i < unique.size(); ++i) {
            const SubjectError* folder_error = nullptr;
            if (!failed.empty())
                if (const auto it = failed.find(parent_of(unique[i]->path)); it != failed.end())
                    folder_error = &it->second;
            bool wrote = false;
            p.settled[i] = settle_without_request(*unique[i], folder_error, max_attempts, reporter, wrote);
            if (wrote) p.folders.made.emplace_back(parent_of(unique[i]->path));
        }
        p.room_checked = batch_fits(unique, p.settled);
        return p;
    };
    try {
        co_return co_await runtime::spawn_blocking(prepare_job);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }
}

struct FetchSettings {
    std::size_t parallel = 1;
    std::uint16_t max_attempts = 1;
    std::chrono::milliseconds stall{};
};

// The files not settled yet, through the batch driver, each one's result
// left in `p.settled`; gives their indices. The largest files go first, so
// that the list does not end on a few long transfers while the other
// connections stand idle.
awaitable<std::vector<std::size_t>> fetch_rest(const std::vector<const DownloadData*>& unique, Prepared& p,
                                               FetchSettings settings, SharedReporter reporter) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < unique.size(); ++i)
        if (!p.settled[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return unique[a]->size > unique[b]->size; });
    if (order.empty()) co_return order;
    auto& settled = p.settled;
    download::BatchRun run;
    run.size = order.size();
    run.make = [&unique, &order, &reporter, room = p.room_checked](std::size_t k) {
        const DownloadData& item = *unique[order[k]];
        logger()->debug("Downloading {}", net::redact_url(item.url));
        report_item(reporter, item.url);
        return game_file(item, room);
    };
    run.placed = [&unique, &order, &settled](std::size_t k) {
        const DownloadData& item = *unique[order[k]];
        const VerifyStatus verified = item.sha1.empty() ? VerifyStatus::Unverified : VerifyStatus::Ok;
        // The answer gives each item its own path: none is held here until then.
        settled[order[k]] = DownloadOutput{{}, 200, verified};
    };
    run.failed = [&unique, &order, &settled, stall = settings.stall](std::size_t k,
                                                                     const download::FileFailure& failure) {
        const DownloadData& item = *unique[order[k]];
        if (failure.attempts == 0)
            logger()->error("Cannot start the download of {}: {}", net::redact_url(item.url), failure.text());
        settled[order[k]] = failed_result(item, failure, stall);
        return failure.error;
    };
    run.parallel = settings.parallel;
    run.attempts.max = settings.max_attempts;
    run.silence = settings.stall;
    run.on_progress = reporter_progress(reporter);
    auto running = download::run_batch(wrenfold::util::http::get_http_client(), std::move(run));
    co_await std::move(running);
    co_return order;
}

// The fetched files were renamed into place unsynced: one step makes them
// durable before the batch counts as complete, and a failure of it fails
// the batch. Where nothing was written (a warm launch) there is nothing to
// sync.
awaitable<void> make_durable(std::vector<fs::path> made, const std::vector<const DownloadData*>& unique,
                             const std::vector<std::size_t>& fetched) {
    // One entry per folder, not per file: thousands of objects share a few hundred folders.
    std::set<std::string_view> folders;
    for (const std::size_t i : fetched) {
        const std::string_view path = unique[i]->path;
        const auto slash = path.find_last_of('/');
        if (slash != std::string_view::npos) folders.insert(path.substr(0, std::max<std::size_t>(slash, 1)));
    }
    for (const std::string_view folder : folders) made.emplace_back(folder);
    std::sort(made.begin(), made.end());
    made.erase(std::unique(made.begin(), made.end()), made.end());
    if (made.empty()) co_return;
    const auto sync_job = [&made] { download::sync_file_systems(made); };
    try {
        co_await runtime::spawn_blocking(sync_job);
    } catch (const std::exception& e) {
        logger()->error("Cannot make the downloaded files durable: {}", e.what());
        throw ClientDownloaderError::io(e.what(), classify(e));
    }
}

// Each pending item's result after `results`: each result moves out at its
// last use; an item sharing another's destination gets a copy with its own
// path.
void answer_pending(const Pending& pending, std::vector<std::optional<DownloadResult>>& settled,
                    std::vector<DownloadResult>& results) {
    std::vector<std::size_t> uses(pending.unique.size());
    for (const std::size_t slot : pending.slot_of) ++uses[slot];
    for (std::size_t i = 0; i < pending.items.size(); ++i) {
        const std::size_t slot = pending.slot_of[i];
        std::optional<DownloadResult>& shared = settled[slot];
        if (!shared)
            shared = std::unexpected(
                DownloadError::download(DownloadOutput{pending.unique[slot]->path, 200, VerifyStatus::Unverified}));
        DownloadResult r = --uses[slot] == 0 ? std::move(*shared) : *shared;
        if (r) r->path = pending.items[i]->path;
        results.push_back(std::move(r));
    }
}

}  // namespace

DownloaderService::DownloaderService() {
    const std::uint16_t configured = config::common_config::COMMON_CONFIG->lock()->parallel_downloads;
    parallelism = std::max<std::uint16_t>(configured, 1);
}

awaitable<std::vector<DownloadResult>> DownloaderService::run(SharedReporter reporter) const {
    // The caller keeps the service, and with it the items, until the run ends.
    const std::vector<DownloadData>& batch = items;
    report_phase(reporter, DownloadPhase::Verifying, batch.size());
    const std::vector<std::uint8_t> present = co_await present_files(batch, reporter);
    std::vector<DownloadResult> results;
    results.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i)
        if (present[i]) results.emplace_back(DownloadOutput{batch[i].path, 200, VerifyStatus::Unverified});
    const Pending pending = pending_of(batch, present);
    if (pending.items.empty()) {
        report_phase(reporter, DownloadPhase::Downloading, 0);
        report_done(reporter);
        co_return results;
    }
    std::uint64_t total = 0;
    for (const DownloadData* item : pending.unique) total += item->size;
    report_phase(reporter, DownloadPhase::Downloading, total);

    Prepared prepared = co_await prepare(pending.unique, max_attempts, reporter);
    const FetchSettings settings{parallelism, max_attempts, stall_timeout};
    const std::vector<std::size_t> fetched = co_await fetch_rest(pending.unique, prepared, settings, reporter);
    co_await make_durable(std::move(prepared.folders.made), pending.unique, fetched);
    answer_pending(pending, prepared.settled, results);
    report_done(reporter);
    co_return results;
}

namespace {

// The message of a batch that failed because the disk under `game_dir` is
// full: some file could not be written and what is still missing does not
// fit in what is free. None otherwise. Blocking.
std::optional<std::string> disk_full_message(const fs::path& game_dir, const std::vector<DownloadData>& items,
                                             const std::vector<const DownloadError*>& failed) {
    using Kind = DownloadError::Kind;
    const bool unwritable = std::any_of(failed.begin(), failed.end(), [](const DownloadError* e) {
        return e->kind() == Kind::File || e->kind() == Kind::Setup;
    });
    if (!unwritable) return std::nullopt;
    std::uint64_t missing = 0;
    for (const DownloadData& item : items) {
        struct stat st {};
        const bool in_place = ::stat(item.path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                              (item.size == 0 ? st.st_size > 0 : static_cast<std::uint64_t>(st.st_size) == item.size);
        if (!in_place) missing += std::max<std::uint64_t>(item.size, 1);
    }
    const std::uint64_t available = paths::available_bytes(game_dir);
    if (missing == 0 || available >= missing) return std::nullopt;
    return fmt::format("The disk is full: not enough free space in {} for {} file(s) ({} needed, {} free)",
                       text::quoted(game_dir), failed.size(), paths::size_text(missing),
                       paths::size_text(available));
}

// The name a failure is known by: the file's name, else its own text.
std::string failed_name(const DownloadError& e) {
    if (e.output()) return fs::path(e.output()->path).filename().string();
    return e.text();
}

}  // namespace

awaitable<void> require_all(const std::vector<DownloadResult>& results, const std::vector<DownloadData>& items,
                            fs::path game_dir, const std::vector<DownloadError>& refused) {
    std::vector<const DownloadError*> failed;
    for (const auto& r : results)
        if (!r) failed.push_back(&r.error());
    for (const auto& e : refused) failed.push_back(&e);
    if (failed.empty()) co_return;
    std::string summary = fmt::format("{} file(s) failed to download or verify: {}", failed.size(),
                                      failed_name(*failed.front()));
    if (failed.size() > 1) summary += fmt::format(" and {} more", failed.size() - 1);
    logger()->error("{}", summary);
    for (const DownloadError* e : failed) logger()->error("  - {}", e->what());
    const auto full_job = [&] { return disk_full_message(game_dir, items, failed); };
    std::optional<std::string> full;
    try {
        full = co_await runtime::spawn_blocking(full_job);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }
    if (full) {
        logger()->error("{}", *full);
        throw ClientDownloaderError::io(*full, {ErrorKind::Disk, 0});
    }
    // The batch fails as its files did (all offline, say); the first known
    // kind stands for them, with the folder or file it names.
    ErrorClass batch_class;
    std::string subject;
    for (const DownloadError* e : failed)
        if (batch_class.kind == ErrorKind::Unknown) {
            batch_class = e->error_class();
            subject = e->subject();
        }
    throw ClientDownloaderError::unknown(std::move(summary), batch_class).about(std::move(subject));
}

awaitable<void> run_all(const DownloaderService& service, fs::path game_dir, SharedReporter reporter) {
    const std::vector<DownloadResult> results = co_await service.run(std::move(reporter));
    co_await require_all(results, service.items, std::move(game_dir));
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
        if (ec) throw ClientDownloaderError::io(os_failure("Failed to create", destination, ec));
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd < 0) throw ClientDownloaderError::io(os_failure("Failed to create", target, errno));
        try {
            archive.copy_to(i, fd);
            if (::close(fd) != 0) throw ClientDownloaderError::io(os_failure("Failed to write", target, errno));
        } catch (...) {
            ::close(fd);
            // A cut-off library would pass for a present one next time.
            ::unlink(target.c_str());
            throw;
        }
    }
}

}  // namespace

void unzip_natives_here(const fs::path& archive, const fs::path& destination) {
    try {
        extract_natives(archive, destination);
    } catch (const zip::ZipError& e) {
        throw ClientDownloaderError::zip(e.what(), classify(e));
    } catch (const ClientDownloaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw ClientDownloaderError::io(e.what(), classify(e));
    }
}

awaitable<void> unzip_natives(std::string archive, std::string destination) {
    const auto job = [archive = fs::path(std::move(archive)), destination = fs::path(std::move(destination))] {
        unzip_natives_here(archive, destination);
    };
    co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::game::downloader::service
