#include "game/downloader/service.hpp"

#include <fcntl.h>
#include <sys/types.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>

#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/common_config.hpp"
#include "platform/digest/digest.hpp"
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

// What a failed attempt says of its file, logged; `take_back`: the bytes
// it counted as progress are to be taken back.
Attempt judge(const download::DownloadError& e, const DownloadData& item, std::chrono::milliseconds stall,
              bool& take_back) {
    using Kind = download::DownloadError::Kind;
    Attempt attempt;
    attempt.error_class = e.error_class();
    switch (e.kind()) {
        case Kind::Request: attempt.status = kNoResponse; break;
        case Kind::Status: attempt.status = e.status(); break;
        // A server too slow now may be quicker on the next attempt, like a broken body.
        case Kind::TooSlow:
        case Kind::Incomplete:
            // A transfer that went silent is logged as a stall.
            if (e.error_class().kind == ErrorKind::Timeout)
                logger()->error("Stream error downloading {}: no data for {} ms", net::redact_url(item.url),
                                stall.count());
            else
                logger()->error("Stream error downloading {}: {}", net::redact_url(item.url), e.what());
            take_back = true;
            attempt.status = kBrokenBody;
            break;
        case Kind::File:
            logger()->error("Failed to write to file: {}", e.what());
            take_back = true;
            attempt.status = kBrokenBody;
            attempt.unwritable = true;
            break;
        case Kind::Invalid:
            logger()->error("Verification failed, deleted corrupted file: {}", text::quoted(fs::path(item.path)));
            attempt.invalid = true;
            break;
    }
    return attempt;
}

struct AttemptContext {
    const DownloadData& item;
    const SharedReporter& reporter;
    std::chrono::milliseconds stall;
    bool max_raised = false;
};

asio::awaitable<Attempt> download_url(AttemptContext& ctx) {
    const DownloadData& item = ctx.item;
    std::uint64_t counted = 0;

    download::DownloadOptions options;
    options.mode = kFileMode;
    if (item.size != 0) options.validators.push_back(download::expect_size(item.size));
    if (!item.sha1.empty()) options.validators.push_back(download::expect_digest(digest::Algorithm::Sha1, item.sha1));
    // A body that sends nothing for this long is abandoned by the transfer thread.
    options.silence = ctx.stall;
    options.on_progress = [&ctx, &counted](std::size_t n, std::optional<std::uint64_t> announced) {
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
    std::exception_ptr body_error;
    try {
        auto downloading = download::download_into(client, std::move(request), item.path, std::move(options));
        co_await std::move(downloading);
    } catch (...) {
        body_error = std::current_exception();
    }

    if (!body_error) {
        Attempt done;
        done.ok = true;
        co_return done;
    }
    bool take_back = false;
    Attempt attempt;
    try {
        std::rethrow_exception(body_error);
    } catch (const download::DownloadError& e) {
        attempt = judge(e, item, ctx.stall, take_back);
    }
    if (take_back && ctx.reporter && counted != 0) ctx.reporter->with([&](Reporter& r) { r.rewind(counted); });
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

awaitable<DownloadResult> download_item(DownloadData item, SharedReporter reporter, std::uint16_t max_attempts,
                                        std::chrono::milliseconds stall_timeout) {
    DownloadOutput output{item.path, 200, VerifyStatus::Unverified};

    if (item.url.empty()) {
        report_progress(reporter, item.size);
        co_return output;
    }

    // Files already in place: the right size and, when a digest is given, the right content.
    const std::string path = item.path;
    const auto stat_job = [path] { return file_state(path); };
    FileState state;
    try {
        state = co_await runtime::spawn_blocking(stat_job);
    } catch (const std::exception&) {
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

    if (auto refused = setup_failure(item)) co_return std::unexpected(std::move(*refused));
    const fs::path parent = fs::path(item.path).parent_path();
    const auto mkdir_job = [parent] { fs::create_directories(parent); };
    try {
        co_await runtime::spawn_blocking(mkdir_job);
    } catch (const std::exception& e) {
        co_return std::unexpected(DownloadError::setup(e.what(), classify(e)));
    }

    // The digest of empty content: the file needs no request.
    if (is_empty_content(item)) {
        const auto empty_job = [path] { download::PartFile(path).commit(kFileMode); };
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
    AttemptContext ctx{item, reporter, stall_timeout};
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
    co_return co_await download_item(std::move(item), std::move(reporter), max_attempts, stall_timeout);
}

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

// The progress of a batch's transfers, gathered on the transfer thread and
// handed to the reporter at most every 100 ms and once more at the end.
class BatchProgress {
  public:
    explicit BatchProgress(SharedReporter reporter) : reporter_(std::move(reporter)) {}

    const SharedReporter& reporter() const { return reporter_; }
    void add(std::uint64_t n) { note(bytes_, n); }
    void take_back(std::uint64_t n) { note(taken_back_, n); }
    void add_max(std::uint64_t n) { note(max_added_, n); }

    std::optional<Clock::time_point> due() const {
        if (!reporter_ || !pending_.load(std::memory_order_relaxed)) return std::nullopt;
        return last_.load(std::memory_order_relaxed) + kInterval;
    }
    void tick(Clock::time_point now) {
        if (now - last_.load(std::memory_order_relaxed) >= kInterval) flush(now);
    }
    void flush(Clock::time_point now = Clock::now()) {
        if (!reporter_) return;
        last_.store(now, std::memory_order_relaxed);
        pending_.store(false, std::memory_order_relaxed);
        const std::uint64_t max = max_added_.exchange(0), bytes = bytes_.exchange(0), back = taken_back_.exchange(0);
        if (max == 0 && bytes == 0 && back == 0) return;
        reporter_->with([&](Reporter& r) {
            if (max != 0) r.add_max(max);
            if (bytes != 0) r.progress(bytes);
            if (back != 0) r.rewind(back);
        });
    }

  private:
    static constexpr auto kInterval = std::chrono::milliseconds(100);

    void note(std::atomic<std::uint64_t>& counter, std::uint64_t n) {
        if (!reporter_ || n == 0) return;
        counter.fetch_add(n, std::memory_order_relaxed);
        pending_.store(true, std::memory_order_relaxed);
        tick(Clock::now());
    }

    SharedReporter reporter_;
    std::atomic<std::uint64_t> bytes_{0}, taken_back_{0}, max_added_{0};
    std::atomic<bool> pending_{false};
    std::atomic<Clock::time_point> last_{Clock::now()};
};

// One file of a batch, on the transfer thread: every attempt writes a fresh
// part file through its own download::FileSink, which renames the file into
// place unsynced at its last byte; the attempts are judged there too, so a
// file costs the batch no trip to another thread.
class BatchFile final : public net::DownloadSink {
  public:
    BatchFile(const DownloadData& item, std::shared_ptr<BatchProgress> progress, std::uint16_t max_attempts,
              std::chrono::milliseconds stall, bool room_checked)
        : item_(item), progress_(std::move(progress)), policy_(file_policy(max_attempts)), stall_(stall),
          room_checked_(room_checked), output_{item.path, 200, VerifyStatus::Unverified} {}

    // The file's result, once its last attempt ended.
    DownloadResult take_result() {
        return std::move(result_).value_or(std::unexpected(DownloadError::download(output_)));
    }

    void start() override {
        if (attempts_ == 0) {
            logger()->debug("Downloading {}", net::redact_url(item_.url));
            report_item(progress_->reporter(), item_.url);
        }
        ++attempts_;
        counted_ = 0;
        download::DownloadOptions options;
        options.mode = kFileMode;
        options.batch = true;
        options.room_checked = room_checked_;
        if (item_.size != 0) options.validators.push_back(download::expect_size(item_.size));
        if (!item_.sha1.empty())
            options.validators.push_back(download::expect_digest(digest::Algorithm::Sha1, item_.sha1));
        file_ = std::make_unique<download::FileSink>(item_.path, std::move(options), net::redact_url(item_.url));
        file_->start();
    }
    void head(std::uint16_t status, const net::Headers& headers) override {
        file_->head(status, headers);
        // Files of unannounced size raise the total once, not once per attempt.
        if (item_.size == 0 && !max_raised_)
            if (const auto announced = net::content_length_of(headers)) {
                max_raised_ = true;
                progress_->add_max(*announced);
            }
    }
    void body(std::string_view piece) override {
        file_->body(piece);
        counted_ += piece.size();
        progress_->add(piece.size());
    }
    void end() override { file_->end(); }
    std::optional<Clock::time_point> due() const override { return progress_->due(); }
    void tick(Clock::time_point now) override { progress_->tick(now); }

    // An attempt ended with `e` (none: the file is in place); true asks for another.
    bool ended(std::exception_ptr e) {
        if (!e) {
            file_.reset();
            output_.status = 200;
            output_.verification = item_.sha1.empty() ? VerifyStatus::Unverified : VerifyStatus::Ok;
            result_ = output_;
            return false;
        }
        const download::DownloadError failure = download_error(e);
        if (file_) file_->discard();
        bool take_back = false;
        const Attempt attempt = judge(failure, item_, stall_, take_back);
        if (take_back) progress_->take_back(counted_);
        output_.status = attempt.status;
        if (attempt.invalid) {
            output_.verification = VerifyStatus::Failed;
            result_ = std::unexpected(DownloadError::verification(output_));
            return false;
        }
        if (policy_.retries_status(attempt.status, attempts_)) return true;
        // A file that the last attempt could not write is the disk's failure, not the server's.
        result_ = std::unexpected(attempt.unwritable ? DownloadError::file(output_, attempt.error_class)
                                                     : DownloadError::download(output_, attempt.error_class));
        return false;
    }

  private:
    download::DownloadError download_error(std::exception_ptr e) const {
        try {
            std::rethrow_exception(e);
        } catch (const download::DownloadError& d) {
            return d;
        } catch (const download::ValidationError&) {
        } catch (const net::Error&) {
        } catch (const std::exception& x) {
            return download::DownloadError(download::DownloadError::Kind::Request, x.what(),
                                           net::redact_url(item_.url), 0, classify(x));
        }
        return file_->failure(e);
    }

    const DownloadData& item_;
    std::shared_ptr<BatchProgress> progress_;
    wrenfold::util::http::RetryPolicy policy_;
    std::chrono::milliseconds stall_;
    bool room_checked_;
    DownloadOutput output_;
    std::unique_ptr<download::FileSink> file_;
    std::uint32_t attempts_ = 0;
    std::uint64_t counted_ = 0;
    bool max_raised_ = false;
    std::optional<DownloadResult> result_;
};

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

    // The size pass in one trip to the blocking pool: chunk after chunk, the
    // folders looked up on this thread, then the files stat-ed side by side
    // on the parallel pool, each chunk counted as progress once done.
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
                    // Present when the file's length is its expected, non-zero size.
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
    present = {};
    if (pending.empty()) {
        report_phase(reporter, DownloadPhase::Downloading, 0);
        report_done(reporter);
        co_return results;
    }

    // One transfer per destination; later items with that destination share
    // its result. A path that is lexically normal already is its own key.
    std::vector<const DownloadData*> unique;
    std::vector<std::size_t> slot_of(pending.size());
    {
        std::vector<std::string> normalised;
        normalised.reserve(pending.size());
        std::unordered_map<std::string_view, std::size_t> seen;
        seen.reserve(pending.size());
        for (std::size_t i = 0; i < pending.size(); ++i) {
            std::string_view key = pending[i]->path;
            if (!is_lexically_normal(key)) key = normalised.emplace_back(fs::path(key).lexically_normal().native());
            auto [it, fresh] = seen.try_emplace(key, unique.size());
            if (fresh) unique.push_back(pending[i]);
            slot_of[i] = it->second;
        }
    }
    std::uint64_t total = 0;
    for (const DownloadData* item : unique) total += item->size;
    report_phase(reporter, DownloadPhase::Downloading, total);

    // One trip to the blocking pool: the folders, what needs no request, and
    // whether the whole batch fits where it goes.
    std::vector<std::optional<DownloadResult>> settled(unique.size());
    bool room_checked = false;
    const auto prepare_job = [&] {
        Folders made = make_folders(unique);
        for (std::size_t i = 0; i < unique.size(); ++i) {
            const SubjectError* folder_error = nullptr;
            if (!made.failed.empty())
                if (const auto failed = made.failed.find(parent_of(unique[i]->path)); failed != made.failed.end())
                    folder_error = &failed->second;
            bool wrote = false;
            settled[i] = settle_without_request(*unique[i], folder_error, max_attempts, reporter, wrote);
            if (wrote) made.made.emplace_back(parent_of(unique[i]->path));
        }
        room_checked = batch_fits(unique, settled);
        return made;
    };
    Folders folders;
    try {
        folders = co_await runtime::spawn_blocking(prepare_job);
    } catch (const std::exception& e) {
        throw ClientDownloaderError::task_failure(e.what(), classify(e));
    }

    // The rest goes to the transfer thread as one list, `parallelism` at
    // once; each file's state is made as its slot frees and gone once it
    // ended, its result left in `settled`. The largest files go first, so
    // that the list does not end on a few long transfers while the other
    // connections stand idle.
    auto progress = std::make_shared<BatchProgress>(reporter);
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < unique.size(); ++i)
        if (!settled[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return unique[a]->size > unique[b]->size; });
    if (!order.empty()) {
        net::DownloadList list;
        list.size = order.size();
        list.make = [&, progress](std::size_t k) {
            const std::size_t i = order[k];
            auto file = std::make_shared<BatchFile>(*unique[i], progress, max_attempts, stall_timeout, room_checked);
            net::Request request;
            request.url = unique[i]->url;
            BatchFile* raw = file.get();
            std::optional<DownloadResult>* slot = &settled[i];
            return net::DownloadJob{std::move(request), std::move(file), stall_timeout,
                                    [raw, slot](std::exception_ptr e) {
                                        if (raw->ended(e)) return true;
                                        *slot = raw->take_result();
                                        return false;
                                    }};
        };
        list.failed_to_make = [&](std::size_t k, std::exception_ptr e) {
            const std::size_t i = order[k];
            logger()->error("Cannot start the download of {}: {}", net::redact_url(unique[i]->url), error_text(e));
            settled[i] = std::unexpected(
                DownloadError::download(DownloadOutput{unique[i]->path, 0, VerifyStatus::Unverified}, classify(e)));
        };
        auto downloading =
            net::download_all(wrenfold::util::http::get_http_client(), std::move(list), parallelism);
        co_await std::move(downloading);
    }
    progress->flush();

    // The fetched files were renamed into place unsynced: one step makes them
    // durable before the batch counts as complete, and a failure of it fails the batch.
    // Where nothing was written (a warm launch) there is nothing to sync.
    for (const std::size_t i : order) folders.made.emplace_back(parent_of(unique[i]->path));
    std::sort(folders.made.begin(), folders.made.end());
    folders.made.erase(std::unique(folders.made.begin(), folders.made.end()), folders.made.end());
    if (!folders.made.empty()) {
        const auto sync_job = [&folders] { download::sync_file_systems(folders.made); };
        try {
            co_await runtime::spawn_blocking(sync_job);
        } catch (const std::exception& e) {
            logger()->error("Cannot make the downloaded files durable: {}", e.what());
            throw ClientDownloaderError::io(e.what(), classify(e));
        }
    }
    // Each result moves out at its last use; an item sharing another's
    // destination gets a copy with its own path.
    std::vector<std::size_t> uses(unique.size());
    for (const std::size_t slot : slot_of) ++uses[slot];
    for (std::size_t i = 0; i < pending.size(); ++i) {
        std::optional<DownloadResult>& shared = settled[slot_of[i]];
        if (!shared) shared = std::unexpected(DownloadError::download(
                          DownloadOutput{unique[slot_of[i]]->path, 200, VerifyStatus::Unverified}));
        DownloadResult r = --uses[slot_of[i]] == 0 ? std::move(*shared) : *shared;
        if (r) r->path = pending[i]->path;
        results.push_back(std::move(r));
    }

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
