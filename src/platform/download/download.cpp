#include "platform/download/download.hpp"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "platform/download/part_file.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::download {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Kind = DownloadError::Kind;

namespace {

// The progress of a piped body: pieces are counted on the transfer thread
// and reported on the awaiting coroutine's executor, pieces that arrive
// while a report is on its way joining it. No report runs after close().
class Progress : public std::enable_shared_from_this<Progress> {
  public:
    Progress(boost::asio::any_io_executor executor, ProgressCallback& callback,
             std::optional<std::uint64_t> announced)
        : executor_(std::move(executor)), callback_(callback), announced_(announced) {}

    void add(std::size_t n) {
        std::lock_guard g(m_);
        pending_ += n;
        if (posted_ || closed_) return;
        posted_ = true;
        boost::asio::post(executor_, [self = shared_from_this()] { self->report(false); });
    }
    void close() { report(true); }

  private:
    void report(bool last) {
        std::lock_guard g(m_);
        if (!last) posted_ = false;
        if (closed_) return;
        closed_ = last;
        if (const std::size_t n = std::exchange(pending_, 0)) callback_(n, announced_);
    }

    std::mutex m_;
    boost::asio::any_io_executor executor_;
    ProgressCallback& callback_;
    const std::optional<std::uint64_t> announced_;
    std::size_t pending_ = 0;
    bool posted_ = false;
    bool closed_ = false;
};

}  // namespace

awaitable<void> download_into(const net::Client& client, net::Request request, fs::path destination,
                              DownloadOptions options) {
    const std::string shown = net::redact_url(request.url);
    const auto invalid = [&](const ValidationError& e) {
        return DownloadError(Kind::Invalid, fmt::format("the file from {} {}", shown, e.detail()), shown);
    };

    std::optional<std::uint64_t> known;
    for (const auto& v : options.validators)
        if (!known) known = v->expected_size();
    if (!known) options.validators.push_back(limit_size(options.size_limit));
    // Asked before anything is created: a file that cannot fit is refused whole.
    const auto room_for = [&destination](std::uint64_t size) {
        try {
            paths::require_free_space(destination.parent_path(), size, text::quoted(destination.filename()));
        } catch (const paths::NoSpaceError& e) {
            throw DownloadError(Kind::File, e.what());
        }
    };
    if (known) room_for(*known);

    const auto make_part = [&destination] { return std::make_unique<PartFile>(destination); };
    const std::unique_ptr<PartFile> part = co_await runtime::spawn_blocking(make_part);
    PartFile& file = *part;

    try {
        net::StreamedResponse response = co_await client.open(std::move(request));
        if (response.status < 200 || response.status > 299)
            throw DownloadError(
                Kind::Status,
                fmt::format("the download of {} failed with status: {}", shown, net::status_text(response.status)),
                shown, response.status);
        const auto announced = response.content_length();
        if (!known && announced) {
            if (*announced > options.size_limit) throw larger_than_limit(options.size_limit);
            room_for(*announced);
        }
        std::shared_ptr<Progress> progress;
        if (options.on_progress)
            progress = std::make_shared<Progress>(co_await boost::asio::this_coro::executor, options.on_progress,
                                                  announced);
        // Each piece is checked and written on the transfer thread as it
        // arrives (validators see it before it is written: a body refused
        // early is not written further), with no hop to another thread.
        std::uint64_t received = 0;
        const net::BodySink sink = [&](std::string_view piece) {
            for (const auto& v : options.validators) v->update(piece);
            file.write(piece);
            received += piece.size();
            if (progress) progress->add(piece.size());
        };
        try {
            co_await response.body.pipe_to(sink);
        } catch (const net::Error& e) {
            if (progress) progress->close();
            throw DownloadError(Kind::Incomplete, fmt::format("the download of {} broke off: {}", shown, e.what()),
                                shown);
        } catch (...) {
            if (progress) progress->close();
            throw;
        }
        if (progress) progress->close();
        if (announced && received != *announced)
            throw DownloadError(Kind::Incomplete,
                                fmt::format("the download of {} ended after {} of {} bytes", shown, received,
                                            *announced),
                                shown);
    } catch (const net::Error& e) {
        throw DownloadError(Kind::Request, fmt::format("the download of {} failed: {}", shown, e.what()), shown);
    } catch (const ValidationError& e) {
        throw invalid(e);
    }

    const auto finish = [&] {
        for (const auto& v : options.validators) v->finish();
        file.flush();
        if (options.check_file) options.check_file(file.path());
        file.commit(options.mode);
    };
    try {
        co_await runtime::spawn_blocking(finish);
    } catch (const ValidationError& e) {
        throw invalid(e);
    }
}

}  // namespace wrenfold::download
