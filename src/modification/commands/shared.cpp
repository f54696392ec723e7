#include "modification/commands/shared.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>

#include <fmt/format.h>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "cancellation/cancellation.hpp"
#include "config/common_config.hpp"
#include "installation/commands.hpp"
#include "installation/resource_store/placement.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "platform/download/validator.hpp"
#include "platform/error_subject.hpp"
#include "platform/net/download.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/token.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"
#include "util/http/client.hpp"
#include "util/http/credentials.hpp"
#include "util/window/window.hpp"

namespace wrenfold::modification::commands::shared {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using installation::resource_store::Domain;
using installation::resource_store::PlacementWriter;
using Clock = std::chrono::steady_clock;

void emit_mod_progress(ModDownloadProgress progress) {
    util::window::emit(kModDownloadProgressEvent, progress);
}

void emit_mod_phase(std::string id, std::string name, std::string phase, std::optional<std::string> installation_id,
                    std::vector<SkippedFile> skipped) {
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

constexpr auto kProgressInterval = std::chrono::milliseconds(100);

struct Cancelled : std::exception {};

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
        throw Error(fmt::format("Invalid download address {}: {}", text::quoted(std::string_view(net::redact_url(url))), e.what()), classify(e));
    }
    if (scheme != "http" && scheme != "https")
        throw Error(fmt::format("Refusing to download {}: only http and https addresses are allowed",
                                text::quoted(std::string_view(net::redact_url(url)))));
    // Without a digest nothing vouches for bytes that anyone on the way could change.
    if (!digest_given && !util::http::credentials_safe_for(url))
        throw Error(fmt::format("Refusing to download {} over plain http without a digest to check",
                                text::quoted(std::string_view(net::redact_url(url)))));
}

// One content download's sink, on the HTTP client's transfer thread: the
// writer opened if it is not yet, the head checked, the body bounded, hashed
// and written as it arrives, and a plain file of known size checked and
// renamed into place at its last byte (a rename there costs less than another
// thread hop for every file; a link into the store waits on a link thread,
// which would hold up every transfer, so that is left to the caller).
class ContentSink final : public net::DownloadSink {
  public:
    // `writer` is the file's own slot: filled by `open` at start() when empty.
    ContentSink(std::unique_ptr<PlacementWriter>& writer, WriterOpener open, const fs::path& dest,
                std::uint64_t expected_size, std::uint64_t unknown_size_limit,
                std::optional<cancellation::CancelWatch> cancel, std::shared_ptr<const std::atomic<bool>> stop)
        : writer_(writer), open_(std::move(open)), dest_(dest), expected_size_(expected_size),
          unknown_size_limit_(unknown_size_limit), cancel_(std::move(cancel)), stop_(std::move(stop)) {
        bound_ = expected_size != 0 ? download::expect_size(expected_size) : download::limit_size(unknown_size_limit);
    }

    // `sha1`: the digest is a SHA-1, which a writer through the store takes
    // of what it stores anyway; then that one is checked, and the bytes are
    // hashed once.
    void expect_digest(std::unique_ptr<download::Validator> digest, bool sha1) {
        digest_ = std::move(digest);
        digest_sha1_ = sha1;
    }
    // Posts one progress event with the bytes written so far.
    void on_tick(std::function<void(std::uint64_t)> tick) { tick_ = std::move(tick); }
    // Size, digest, then the file put in place; a failure throws Error.
    void on_settle(std::function<void()> settle) { settle_ = std::move(settle); }

    void start() override {
        if (cancelled()) throw Cancelled{};
        if (!writer_) writer_ = open_();
        digest_by_writer_ = digest_ && digest_sha1_ && writer_->store_backed();
    }

    void head(std::uint16_t status, const net::Headers& headers) override {
        if (status < 200 || status > 299)
            throw Error(fmt::format("HTTP {}", net::status_text(status)), ErrorKind::Http, status);
        const auto announced = net::content_length_of(headers);
        if (announced && expected_size_ == 0) {
            if (*announced > unknown_size_limit_)
                throw too_large(dest_, download::larger_than_limit(unknown_size_limit_));
            paths::require_free_space(dest_.parent_path(), *announced, text::quoted(dest_.filename()));
        }
        if (!announced && expected_size_ == 0) space_.emplace(dest_.parent_path(), text::quoted(dest_.filename()));
        // Only a body whose announced length is the one expected: nothing can
        // follow its last byte.
        settle_at_end_ = announced == expected_size_ && expected_size_ != 0 && !writer_->store_backed();
        last_tick_ = Clock::now();
    }

    void body(std::string_view piece) override {
        if (cancelled()) throw Cancelled{};
        written_ += piece.size();
        // A piece past the bound ends the transfer before it is stored.
        bound_->update(piece);
        if (digest_ && !digest_by_writer_) digest_->update(piece);
        if (space_) space_->require(written_);
        writer_->write(piece);
        if (settle_at_end_ && written_ == expected_size_ && settle_) {
            settle_();
            settled_ = true;
        }
        const auto now = Clock::now();
        if (now - last_tick_ >= kProgressInterval) {
            if (tick_) tick_(written_);
            last_tick_ = now;
        }
    }

    void end() override {}

    bool cancelled() const override {
        return (cancel_ && cancel_->is_cancelled()) || (stop_ && stop_->load(std::memory_order_relaxed));
    }

    static SubjectError too_large(const fs::path& dest, const download::ValidationError& e) {
        return damaged(dest, fmt::format("Refusing {}: {}", text::quoted(dest.filename()), e.what()));
    }

    std::uint64_t written() const { return written_; }
    bool settled() const { return settled_; }
    download::Validator* digest() const { return digest_.get(); }
    bool digest_by_writer() const { return digest_by_writer_; }

  private:
    std::unique_ptr<PlacementWriter>& writer_;
    WriterOpener open_;
    const fs::path& dest_;
    std::uint64_t expected_size_;
    std::uint64_t unknown_size_limit_;
    std::optional<cancellation::CancelWatch> cancel_;
    // Set when another file of the same batch failed.
    std::shared_ptr<const std::atomic<bool>> stop_;
    std::unique_ptr<download::Validator> bound_;
    std::unique_ptr<download::Validator> digest_;
    bool digest_sha1_ = false;
    bool digest_by_writer_ = false;
    // A body of unknown size, against the destination's free space.
    std::optional<paths::SpaceWatch> space_;
    std::uint64_t written_ = 0;
    Clock::time_point last_tick_;
    std::function<void(std::uint64_t)> tick_;
    bool settle_at_end_ = false;
    std::function<void()> settle_;
    bool settled_ = false;
};

}  // namespace

namespace {
bool is_plain_file_name(std::string_view name) {
    return !name.empty() && name.front() != '.' && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}
}  // namespace

const std::string& checked_file_name(const std::string& name) {
    // No leading "." also rules out "." and "..".
    if (!is_plain_file_name(name)) throw Error(fmt::format("Invalid file name: {}", text::quoted(std::string_view(name))));
    return name;
}

std::string plain_file_name_or_empty(const std::string& name) {
    return is_plain_file_name(name) ? name : std::string();
}

namespace {

// A file that cannot fit is refused before any traffic.
void require_room(const fs::path& dest, std::uint64_t expected_size) {
    if (expected_size != 0)
        paths::require_free_space(dest.parent_path(), expected_size, text::quoted(dest.filename()));
}

// The validator of `expected` for a file of `dest`; none without one.
// Throws Error when `expected` is not a digest.
std::unique_ptr<download::Validator> digest_validator(const fs::path& dest, const std::optional<std::string>& expected) {
    if (!expected) return nullptr;
    try {
        return download::expect_digest(algorithm_of(*expected), *expected);
    } catch (const download::ValidationError& e) {
        throw Error(fmt::format("{} {}", text::quoted(dest.filename()), e.detail()));
    }
}

// One content file on its way: the writer (or how to open it), the sink the
// transfer thread feeds, and what is left to do once the transfer has ended.
class ContentFile {
  public:
    // `writer` when it is open already, else `open` opens it as the transfer starts.
    ContentFile(std::unique_ptr<PlacementWriter> writer, WriterOpener open, std::string url, fs::path dest,
                std::uint64_t expected_size, std::optional<std::string> expected_digest,
                std::uint64_t unknown_size_limit, std::optional<cancellation::CancelWatch> cancel,
                std::shared_ptr<const std::atomic<bool>> stop = nullptr)
        : writer_(std::move(writer)), url_(std::move(url)), dest_(std::move(dest)), expected_size_(expected_size),
          expected_digest_(std::move(expected_digest)), cancel_(cancel), limit_(util::http::configured_timeout()) {
        std::unique_ptr<download::Validator> digest = digest_validator(dest_, expected_digest_);
        sink_ = std::make_shared<ContentSink>(writer_, std::move(open), dest_, expected_size, unknown_size_limit,
                                              std::move(cancel), std::move(stop));
        if (digest) sink_->expect_digest(std::move(digest), algorithm_of(*expected_digest_) == digest::Algorithm::Sha1);
        sink_->on_settle([this] {
            check();
            finish();
        });
    }
    ContentFile(const ContentFile&) = delete;
    ContentFile& operator=(const ContentFile&) = delete;

    const std::shared_ptr<ContentSink>& sink() const { return sink_; }
    std::chrono::nanoseconds limit() const { return limit_; }

    net::Request request() const {
        net::Request request;
        request.url = url_;
        // Counted by the transfer thread from the moment this file's transfer
        // starts: a long list's last files are not judged by its first.
        request.head_within = limit_;
        return request;
    }

    // After the transfer ended with `failure` (none: the whole body came):
    // throws the failure's display text unless the file was put in place at
    // its last byte; else checks size and digest. Throws Error.
    void conclude(std::exception_ptr failure) {
        // Put in place at its last byte: whatever ended the transfer after that
        // (a cancel that came just too late) leaves a whole, checked file.
        if (sink_->settled()) return;
        // Every failure below drops the writer, which removes its temporary file.
        if (failure) {
            const bool cancelled = cancel_ && cancel_->is_cancelled();
            try {
                std::rethrow_exception(failure);
            } catch (const Cancelled&) {
                throw Error("cancelled", ErrorKind::Cancelled);
            } catch (const net::Error& e) {
                if (cancelled) throw Error("cancelled", ErrorKind::Cancelled);
                if (e.timed_out()) throw util::http::ApiError(util::http::ApiError::Timeout{"Download", url_, limit_});
                throw Error(e.what(), classify(e));
            } catch (const download::ValidationError& e) {
                if (expected_size_ != 0)
                    throw damaged(dest_, fmt::format("Incomplete download: expected {} bytes, got {}", expected_size_,
                                                     sink_->written()));
                throw ContentSink::too_large(dest_, e);
            } catch (const Error&) {
                if (cancelled) throw Error("cancelled", ErrorKind::Cancelled);
                throw;
            } catch (const std::exception& e) {
                if (cancelled) throw Error("cancelled", ErrorKind::Cancelled);
                throw Error(e.what(), classify(e));
            }
        }
        check();
    }

    // Whether finish() is still to be called, on the blocking pool.
    bool unfinished() const { return !sink_->settled() && writer_; }
    // Puts the checked file in place. Throws.
    void finish() { (void)std::move(*std::exchange(writer_, nullptr)).finalize(); }

  private:
    // Size, digest; a failure throws Error.
    void check() {
        if (expected_size_ != 0 && sink_->written() != expected_size_)
            throw damaged(dest_,
                          fmt::format("Incomplete download: expected {} bytes, got {}", expected_size_, sink_->written()));
        download::Validator* digest = sink_->digest();
        if (!digest) return;
        try {
            if (sink_->digest_by_writer())
                download::check_digest(digest::Algorithm::Sha1, *writer_->content_sha1(), *expected_digest_);
            else
                digest->finish();
        } catch (const download::ValidationError& e) {
            throw damaged(dest_, fmt::format("Digest mismatch: {} {}", text::quoted(dest_.filename()), e.detail()));
        }
    }

    std::unique_ptr<PlacementWriter> writer_;
    std::string url_;
    fs::path dest_;
    std::uint64_t expected_size_;
    std::optional<std::string> expected_digest_;
    std::optional<cancellation::CancelWatch> cancel_;
    std::chrono::nanoseconds limit_;
    std::shared_ptr<ContentSink> sink_;
};

// The body of `url` into `opened`, or into a writer opened first on the
// blocking pool when there is none.
awaitable<void> transfer(std::unique_ptr<PlacementWriter> opened, std::string url, fs::path dest,
                         std::uint64_t expected_size, std::optional<Domain> domain,
                         std::optional<ProgressContext> progress, std::optional<cancellation::CancelWatch> cancel,
                         std::optional<std::string> expected_digest, std::uint64_t unknown_size_limit) {
    std::unique_ptr<PlacementWriter> writer = std::move(opened);
    if (!writer) {
        // A digest that is not one is refused before anything is opened.
        (void)digest_validator(dest, expected_digest);
        const auto open = [&dest, domain] {
            return std::make_unique<PlacementWriter>(PlacementWriter::open(dest, domain));
        };
        try {
            writer = co_await runtime::spawn_blocking(open);
        } catch (const std::exception& e) {
            throw Error(e.what(), classify(e));
        }
    }
    ContentFile file(std::move(writer), nullptr, url, dest, expected_size, std::move(expected_digest),
                     unknown_size_limit, cancel);
    if (progress) {
        // Ticks come from the transfer thread, which outlives a stopped runtime.
        const runtime::detail::RuntimePoster poster(co_await asio::this_coro::executor);
        ModDownloadProgress shape{std::string(progress->id), std::string(progress->name), 0, expected_size,
                                  std::string(progress->phase), std::nullopt, std::nullopt};
        file.sink()->on_tick([poster, shape](std::uint64_t written) {
            (void)poster.post([shape, written]() mutable {
                shape.current = written;
                emit_mod_progress(std::move(shape));
            });
        });
    }
    // A cancel is seen by the transfer thread at once, even while nothing arrives.
    std::optional<cancellation::CancelSubscription> on_cancel;
    if (cancel) on_cancel.emplace(*cancel, [] { net::wake_downloads(); });
    std::exception_ptr failure;
    try {
        auto downloading = net::download(util::http::get_http_client(), file.request(), file.sink(), file.limit());
        co_await std::move(downloading);
    } catch (...) {
        failure = std::current_exception();
    }
    file.conclude(failure);
    if (!file.unfinished()) co_return;
    const auto finish = [&file] { file.finish(); };
    try {
        co_await runtime::spawn_blocking(finish);
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
}

}  // namespace

awaitable<void> download_file_to(std::string url, fs::path dest, std::uint64_t expected_size,
                                 std::optional<Domain> domain, std::optional<ProgressContext> progress,
                                 std::optional<cancellation::CancelWatch> cancel,
                                 std::optional<std::string> expected_digest, std::uint64_t unknown_size_limit) {
    check_address(url, expected_digest.has_value());
    require_room(dest, expected_size);
    auto moving = transfer(nullptr, std::move(url), std::move(dest), expected_size, domain, progress, std::move(cancel),
                           std::move(expected_digest), unknown_size_limit);
    co_await std::move(moving);
}

WriterOpener defer_download(const fs::path& dest, std::uint64_t expected_size, std::optional<Domain> domain,
                            installation::resource_store::StoreLookup& stores, bool room_checked) {
    std::function<PlacementWriter()> open;
    try {
        open = PlacementWriter::deferred(dest, domain, stores);
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
    return [dest, expected_size, room_checked, open = std::move(open)] {
        if (!room_checked) require_room(dest, expected_size);
        try {
            return std::make_unique<PlacementWriter>(open());
        } catch (const std::exception& e) {
            throw Error(e.what(), classify(e));
        }
    };
}

namespace {
std::atomic<std::size_t> g_waiting_for_placings{0};
}  // namespace

std::size_t batches_waiting_for_placings() { return g_waiting_for_placings.load(std::memory_order_relaxed); }

awaitable<std::optional<FirstFailure>> download_all_content(std::vector<PendingDownload>& files, std::size_t parallel,
                                                          std::optional<cancellation::CancelWatch> cancel,
                                                          std::function<void(std::size_t)> placed) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    std::vector<std::unique_ptr<ContentFile>> content;
    content.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        PendingDownload& f = files[i];
        try {
            check_address(f.url, f.expected_digest.has_value());
            content.push_back(std::make_unique<ContentFile>(nullptr, std::move(f.open), f.url, f.dest, f.expected_size,
                                                            f.expected_digest, download::kUnknownSizeLimit, cancel,
                                                            stop));
        } catch (...) {
            co_return FirstFailure{i, std::current_exception()};
        }
    }
    // The transfer threads note each failure as it comes (under a lock: they
    // may be several); the first one stops the rest. A file that is not in
    // place at its last byte (a link into the store) is checked and placed on
    // the blocking pool as soon as its transfer ends.
    struct Outcomes {
        std::mutex mutex;
        std::condition_variable settled;
        std::vector<std::size_t> failed;  // in the order they failed
        std::vector<std::exception_ptr> transfer;  // the transfer's own failure, not yet said as text
        std::vector<std::exception_ptr> placing;   // a failure to check or place, said already
        std::size_t placing_now = 0;
    } outcomes;
    outcomes.transfer.resize(files.size());
    outcomes.placing.resize(files.size());
    const auto note = [&outcomes, &stop](std::size_t i, std::exception_ptr e, bool transfer) {
        stop->store(true, std::memory_order_relaxed);
        std::lock_guard lock(outcomes.mutex);
        (transfer ? outcomes.transfer : outcomes.placing)[i] = std::move(e);
        outcomes.failed.push_back(i);
    };
    const auto place = [&outcomes, &content, note, &placed](std::size_t i) {
        try {
            content[i]->conclude(nullptr);
            content[i]->finish();
            if (placed) placed(i);
        } catch (const Error&) {
            note(i, std::current_exception(), false);
        } catch (const std::exception& e) {
            note(i, std::make_exception_ptr(Error(e.what(), classify(e))), false);
        }
        std::lock_guard lock(outcomes.mutex);
        if (--outcomes.placing_now == 0) outcomes.settled.notify_all();
    };
    std::vector<net::DownloadJob> jobs;
    jobs.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i)
        jobs.push_back({content[i]->request(), content[i]->sink(), content[i]->limit(),
                        [i, &outcomes, &content, note, place, &placed](std::exception_ptr e) {
                            if (e) {
                                note(i, std::move(e), true);
                            } else if (!content[i]->unfinished()) {
                                if (placed) placed(i);
                            } else {
                                {
                                    std::lock_guard lock(outcomes.mutex);
                                    ++outcomes.placing_now;
                                }
                                asio::post(runtime::blocking_executor(), [place, i] { place(i); });
                            }
                            return false;
                        }});
    std::optional<cancellation::CancelSubscription> on_cancel;
    if (cancel) on_cancel.emplace(*cancel, [] { net::wake_downloads(); });
    std::exception_ptr abandoned;
    try {
        auto downloading = net::download_all(util::http::get_http_client(), std::move(jobs), parallel);
        co_await std::move(downloading);
    } catch (...) {
        // Abandoned (the runtime stops): no transfer ends any more, but the
        // placing jobs already posted use this frame and the caller's.
        abandoned = std::current_exception();
        stop->store(true, std::memory_order_relaxed);
    }
    // Every placing job was posted before the transfers ended: waiting behind them cannot hold one up.
    const auto all_placed = [&outcomes] {
        std::unique_lock lock(outcomes.mutex);
        outcomes.settled.wait(lock, [&outcomes] { return outcomes.placing_now == 0; });
    };
    {
        // Once cancelled, every co_await would throw at once.
        const bool throws_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
        co_await asio::this_coro::throw_if_cancelled(false);
        g_waiting_for_placings.fetch_add(1, std::memory_order_relaxed);
        co_await runtime::spawn_blocking(all_placed);
        g_waiting_for_placings.fetch_sub(1, std::memory_order_relaxed);
        co_await asio::this_coro::throw_if_cancelled(throws_if_cancelled);
    }
    if (abandoned) std::rethrow_exception(abandoned);
    // In the order they failed: the first that did not leave its file in place.
    for (const std::size_t i : outcomes.failed) {
        if (outcomes.placing[i]) co_return FirstFailure{i, outcomes.placing[i]};
        try {
            content[i]->conclude(outcomes.transfer[i]);
        } catch (...) {
            co_return FirstFailure{i, std::current_exception()};
        }
    }
    co_return std::nullopt;
}

std::uint16_t download_concurrency() {
    const std::uint16_t n = config::common_config::COMMON_CONFIG->lock()->parallel_downloads;
    return std::clamp<std::uint16_t>(n, 1, 16);
}

fs::path get_content_dir(std::string_view installation_id, std::optional<std::string_view> content_type) {
    const auto found = installation::get_installation(installation_id);
    if (!found) throw Error("Installation not found");
    const fs::path game = found->game_directory_path();
    if (content_type == "resourcepacks") return game / "resourcepacks";
    if (content_type == "shaders") return game / "shaderpacks";
    return game / "mods";
}

std::optional<Domain> domain_of_content_dir(const fs::path& dir) {
    const fs::path parent = dir.has_parent_path() ? dir.parent_path() : dir;
    return installation::resource_store::domain_for(parent, dir);
}

void update_content_cache(const fs::path& content_dir, std::string_view file_name,
                          const installation::mods::ModOriginRef& origin, std::optional<std::string_view> version,
                          std::optional<std::string_view> authors) {
    switch (domain_of_content_dir(content_dir).value_or(Domain::Mods)) {
        case Domain::ResourcePacks:
            installation::resourcepacks::update_resourcepack_cache(content_dir, file_name, origin, version, authors);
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
    for (const auto& [mods_dir, updates] : grouped) installation::mods::update_mod_cache_many(mods_dir, updates);
}

}  // namespace wrenfold::modification::commands::shared
