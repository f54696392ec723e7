#include "platform/download/download.hpp"

#include <fmt/format.h>

#include "platform/download/part_file.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/runtime/blocking.hpp"

namespace wrenfold::download {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using Kind = DownloadError::Kind;

namespace {

// Pieces are gathered to this size before they are hashed and written, so
// that each trip to the blocking pool carries a useful amount of work.
constexpr std::size_t kWriteBatch = 1 << 18;

// Validators see the batch before it is written: a body refused early is not
// written further.
void take_batch(PartFile& part, DownloadOptions& options, const std::string& batch) {
    for (const auto& v : options.validators) v->update(batch);
    part.write(batch);
}

}  // namespace

awaitable<void> download_into(const net::Client& client, net::Request request, fs::path destination,
                              DownloadOptions options) {
    const std::string shown = net::redact_url(request.url);
    const auto invalid = [&](const ValidationError& e) {
        return DownloadError(Kind::Invalid, fmt::format("the file from {} {}", shown, e.detail()), shown);
    };

    const auto make_part = [&destination] { return std::make_unique<PartFile>(destination); };
    const std::unique_ptr<PartFile> part = co_await runtime::spawn_blocking(make_part);
    PartFile& file = *part;

    std::string batch;
    const auto flush = [&] { take_batch(file, options, batch); };
    try {
        net::StreamedResponse response = co_await client.open(std::move(request));
        if (response.status < 200 || response.status > 299)
            throw DownloadError(
                Kind::Status,
                fmt::format("the download of {} failed with status: {}", shown, net::status_text(response.status)),
                shown, response.status);
        const auto announced = response.content_length();
        std::uint64_t received = 0;
        try {
            for (;;) {
                std::string piece = co_await response.body.next();
                if (piece.empty()) break;
                received += piece.size();
                if (options.on_progress) options.on_progress(piece.size(), announced);
                batch += piece;
                if (batch.size() >= kWriteBatch) {
                    co_await runtime::spawn_blocking(flush);
                    batch.clear();
                }
            }
        } catch (const net::Error& e) {
            throw DownloadError(Kind::Incomplete, fmt::format("the download of {} broke off: {}", shown, e.what()),
                                shown);
        }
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
        if (!batch.empty()) take_batch(file, options, batch);
        for (const auto& v : options.validators) v->finish();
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
