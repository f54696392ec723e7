#include "platform/download/download.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/token.hpp"
#include "platform/text.hpp"

namespace wrenfold::download {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using boost::asio::awaitable;
using Kind = DownloadError::Kind;
using Clock = std::chrono::steady_clock;

namespace {

// Progress held on the transfer thread goes out at most this often.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// What a resume may be asked on (If-Range, RFC 9110 13.1.5): a strong ETag;
// with no ETag at all, Last-Modified when the answer's own Date is at least
// a second later (8.8.2.2), since a date within the second the file changed
// may stand for two versions of it. A weak or unreadable ETag allows none:
// a client that holds an entity tag may not send a date in its place.
std::optional<FileSink::RangeValidator> range_validator(const net::Headers& headers) {
    if (const auto etag = headers.get("etag")) {
        const std::string_view tag = trimmed(*etag);
        if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
            return FileSink::RangeValidator{std::string(tag), true};
        return std::nullopt;
    }
    const auto modified = headers.get("last-modified");
    const auto date = headers.get("date");
    if (!modified || !date) return std::nullopt;
    const std::string modified_text(trimmed(*modified)), date_text(trimmed(*date));
    const time_t modified_at = curl_getdate(modified_text.c_str(), nullptr);
    const time_t sent_at = curl_getdate(date_text.c_str(), nullptr);
    if (modified_at < 0 || sent_at < 0 || sent_at - modified_at < 1) return std::nullopt;
    return FileSink::RangeValidator{modified_text, false};
}

std::optional<std::uint64_t> decimal(std::string_view s) {
    if (s.empty() || s.size() > 19 || s.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : s) n = n * 10 + static_cast<std::uint64_t>(c - '0');
    return n;
}

// "Content-Range: bytes FIRST-LAST/TOTAL".
struct ContentRange {
    std::uint64_t first = 0, last = 0, total = 0;
};

std::optional<ContentRange> content_range_of(const net::Headers& headers) {
    const auto value = headers.get("content-range");
    if (!value) return std::nullopt;
    std::string_view v = trimmed(*value);
    if (!v.starts_with("bytes ")) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    const auto first = decimal(v.substr(0, dash)), last = decimal(v.substr(dash + 1, slash - dash - 1)),
               total = decimal(v.substr(slash + 1));
    if (!first || !last || !total || *first > *last || *last >= *total) return std::nullopt;
    return ContentRange{*first, *last, *total};
}

}  // namespace

struct FileSink::Progress {
    ProgressCallback callback;
    runtime::detail::RuntimePoster poster;
};

FileSink::FileSink(fs::path destination, DownloadOptions options, std::string shown)
    : options_(std::move(options)), shown_(std::move(shown)) {
    destination_ = part_file_destination(std::move(destination), options_.mode, !options_.batch,
                                         std::move(options_.check_file));
    take_validators();
}

FileSink::FileSink(std::unique_ptr<Destination> destination, DownloadOptions options, std::string shown)
    : destination_(std::move(destination)), options_(std::move(options)), shown_(std::move(shown)) {
    take_validators();
}

void FileSink::take_validators() {
    for (const auto& v : options_.validators) {
        if (!known_) known_ = v->expected_size();
        if (!by_destination_ && destination_->takes_sha1() && v->expects_sha1()) by_destination_ = v.get();
    }
    if (!known_) options_.validators.push_back(limit_size(options_.size_limit));
}

FileSink::~FileSink() = default;

void FileSink::report_to(asio::any_io_executor executor) {
    if (!options_.on_progress) return;
    progress_ = std::make_unique<Progress>(Progress{options_.on_progress, runtime::detail::RuntimePoster(executor)});
}

void FileSink::room_for(std::uint64_t size) const {
    const fs::path& path = destination_->path();
    try {
        paths::require_free_space(path.parent_path(), size, text::quoted(path.filename()));
    } catch (const paths::NoSpaceError& e) {
        throw DownloadError(Kind::File, e.what(), {}, 0, e.error_class());
    }
}

void FileSink::stop_if_cancelled() const {
    if (cancelled()) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

bool FileSink::cancelled() const {
    return options_.cancelled && options_.cancelled();
}

void FileSink::start() {
    stop_if_cancelled();
    // Asked before anything is created: a file that cannot fit is refused whole.
    if (known_ && !options_.room_checked) room_for(*known_);
    destination_->open();
}

DownloadError FileSink::status_error(std::uint16_t status) const {
    return DownloadError(Kind::Status,
                         fmt::format("the download of {} failed with status: {}", shown_, net::status_text(status)),
                         shown_, status);
}

void FileSink::head(std::uint16_t status, const net::Headers& headers) {
    if (resuming_) return take_rest(status, headers);
    if (status < 200 || status > 299) throw status_error(status);
    const auto ranges = headers.get("accept-ranges");
    ranges_ = ranges && text::iequals(trimmed(*ranges), "bytes");
    validator_ = range_validator(headers);
    announced_ = net::content_length_of(headers);
    if (!known_ && announced_) {
        if (*announced_ > options_.size_limit) throw larger_than_limit(options_.size_limit);
        room_for(*announced_);
    }
    // A body of unknown size is watched against the destination's free space as it is written.
    if (!known_ && !announced_) {
        const fs::path& path = destination_->path();
        space_.emplace(path.parent_path(), text::quoted(path.filename()));
    }
}

bool FileSink::resumable() const {
    return intact_ && !done_ && ranges_ && validator_ && announced_ && received_ > 0 && received_ < *announced_ &&
           destination_->rereadable();
}

std::vector<net::Header> FileSink::resume() {
    resuming_ = true;
    return {net::Header{"Range", fmt::format("bytes={}-", received_)}, net::Header{"If-Range", validator_->value}};
}

// The head of an attempt that asked for the rest: 206 and the range from the
// bytes in hand to the end of the length first announced, or the attempt fails.
void FileSink::take_rest(std::uint16_t status, const net::Headers& headers) {
    resuming_ = false;
    if (status != 206 && (status < 200 || status > 299)) throw status_error(status);
    const auto range = content_range_of(headers);
    if (status != 206 || !range || range->first != received_ || range->total != *announced_ ||
        range->last + 1 != range->total || !same_validator(headers)) {
        ranges_ = false;
        throw DownloadError(Kind::Incomplete,
                            fmt::format("the download of {} went on with another part than the one asked for", shown_),
                            shown_);
    }
    resumed_ = true;
}

// Whether a part answered carries the validator it was asked on: a server
// that ignored If-Range would splice two versions of the file.
bool FileSink::same_validator(const net::Headers& headers) const {
    const auto etag = headers.get("etag");
    if (!validator_->etag) {
        const auto modified = headers.get("last-modified");
        return !etag && modified && trimmed(*modified) == validator_->value;
    }
    return etag && trimmed(*etag) == validator_->value;
}

void FileSink::body(std::string_view piece) {
    try {
        take_piece(piece);
    } catch (...) {
        intact_ = false;
        throw;
    }
}

void FileSink::take_piece(std::string_view piece) {
    stop_if_cancelled();
    received_ += piece.size();
    // Validators see the bytes before they are written: a body refused early
    // is not written further.
    for (const auto& v : options_.validators)
        if (v.get() != by_destination_) v->update(piece);
    if (space_) {
        try {
            space_->require(received_);
        } catch (const paths::NoSpaceError& e) {
            throw DownloadError(Kind::File, e.what(), {}, 0, e.error_class());
        }
    }
    destination_->write(piece);
    if (progress_) {
        unreported_ += piece.size();
        const auto now = Clock::now();
        if (now - last_report_ >= kProgressInterval) post_progress(now);
    }
}

void FileSink::end() {
    if (announced_ && received_ != *announced_)
        throw DownloadError(Kind::Incomplete,
                            fmt::format("the download of {} ended after {} of {} bytes", shown_, received_,
                                        *announced_),
                            shown_);
    // A file of a batch is put in place here, at its last byte; one that is
    // synced or checked as a whole waits for the blocking pool.
    if (destination_->commits_at_last_byte()) finish();
}

void FileSink::finish() {
    if (done_) return;
    if (resumed_) {
        check_on_disk();
    } else {
        for (const auto& v : options_.validators) {
            if (v.get() == by_destination_)
                v->finish_with(destination_->sha1());
            else
                v->finish();
        }
    }
    destination_->commit();
    done_ = true;
}

// A body that came in parts is checked as it lies on disk, not as its
// pieces came: the first part may have changed in the meantime.
void FileSink::check_on_disk() {
    for (const auto& v : options_.validators) v->restart();
    const std::uint64_t found = destination_->reread(
        [this](std::string_view bytes) {
            for (const auto& v : options_.validators) v->update(bytes);
        },
        received_ + 1);
    if (found != received_)
        throw ValidationError(fmt::format("is {} bytes on disk where {} bytes came", found, received_));
    for (const auto& v : options_.validators) v->finish();
}

std::optional<FileSink::Clock::time_point> FileSink::due() const {
    if (!progress_ || unreported_ == 0) return std::nullopt;
    return last_report_ + kProgressInterval;
}

void FileSink::tick(Clock::time_point now) {
    if (unreported_ != 0) post_progress(now);
}

void FileSink::post_progress(Clock::time_point now) {
    last_report_ = now;
    const std::size_t n = std::exchange(unreported_, 0);
    (void)progress_->poster.post([callback = progress_->callback, n, announced = announced_] {
        callback(n, announced);
    });
}

void FileSink::settle_progress() {
    if (!progress_ || unreported_ == 0) return;
    progress_->callback(std::exchange(unreported_, 0), announced_);
}

void FileSink::discard() {
    destination_->discard();
}

DownloadError FileSink::failure(std::exception_ptr e) const {
    try {
        std::rethrow_exception(e);
    } catch (const ValidationError& v) {
        return DownloadError(Kind::Invalid, fmt::format("the file from {} {}", shown_, v.detail()), shown_);
    } catch (const net::Error& n) {
        // A transfer ended by the client's low-speed floor is a kind of its own, whenever it ended.
        // A silent transfer broke off, whether or not its head had come.
        const bool head = n.phase() == net::Error::Phase::Read || n.timed_out();
        return DownloadError(n.too_slow() ? Kind::TooSlow : head ? Kind::Incomplete : Kind::Request,
                             fmt::format("the download of {} {}: {}", shown_, head ? "broke off" : "failed", n.what()),
                             shown_, 0, n.too_slow() ? ErrorClass{} : n.error_class());
    } catch (...) {
        throw;
    }
}

awaitable<void> download_into(const net::Client& client, net::Request request, fs::path destination,
                              DownloadOptions options) {
    const std::string shown = net::redact_url(request.url);
    auto sink = std::make_shared<FileSink>(std::move(destination), std::move(options), std::move(shown));
    auto executor = co_await asio::this_coro::executor;
    sink->report_to(executor);
    std::exception_ptr failure;
    try {
        auto downloading = net::download(client, std::move(request), sink, sink->options().silence);
        co_await std::move(downloading);
    } catch (const ValidationError&) {
        failure = std::current_exception();
    } catch (const net::Error&) {
        failure = std::current_exception();
    } catch (...) {
        // The sink's own failures (DownloadError, a refusal of check_file) and cancellation.
        sink->settle_progress();
        sink->discard();
        throw;
    }
    sink->settle_progress();
    if (failure) {
        sink->discard();
        throw sink->failure(failure);
    }
    if (sink->finished()) co_return;
    // The closing steps that sync or check the whole file, in one trip to the blocking pool.
    const auto finish = [&sink] { sink->finish(); };
    try {
        co_await runtime::spawn_blocking(finish);
    } catch (const ValidationError&) {
        sink->discard();
        throw sink->failure(std::current_exception());
    } catch (...) {
        sink->discard();
        throw;
    }
}

}  // namespace wrenfold::download
