#include "platform/download/download.hpp"

#include <utility>

#include <fmt/format.h>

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
            throw DownloadError(Kind::File, e.what(), {}, 0, e.error_class());
        }
    };
    if (known) room_for(*known);

    // A body of unknown size is watched against the destination's free space as it is written.
    std::optional<paths::SpaceWatch> space;

    const bool batch = options.batch;
    const auto make_part = [&destination, batch] { return std::make_unique<PartFile>(destination, batch); };
    const std::unique_ptr<PartFile> part = co_await runtime::spawn_blocking(make_part);
    PartFile& file = *part;
    const auto& validators = options.validators;
    // Validators see the bytes before they are written: a body refused early
    // is not written further.
    std::uint64_t written = 0;
    const auto write = [&validators, &file, &space, &written](std::string_view bytes) {
        for (const auto& v : validators) v->update(bytes);
        written += bytes.size();
        if (space) {
            try {
                space->require(written);
            } catch (const paths::NoSpaceError& e) {
                throw DownloadError(Kind::File, e.what(), {}, 0, e.error_class());
            }
        }
        file.write(bytes);
    };
    // A transfer ended by the client's low-speed floor is a kind of its own, whenever it ended.
    const auto failed = [&shown](const net::Error& e, Kind otherwise, std::string_view how) {
        return DownloadError(e.too_slow() ? Kind::TooSlow : otherwise,
                             fmt::format("the download of {} {}: {}", shown, how, e.what()), shown, 0,
                             e.too_slow() ? ErrorClass{} : e.error_class());
    };

    // What the transfer thread has buffered is taken here and checked and
    // written on the blocking pool, a batch at a time; meanwhile the
    // transfer fills its buffer again.
    std::string gathered;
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
        if (!known && !announced)
            space.emplace(destination.parent_path(), text::quoted(destination.filename()));
        // Past it the validators refuse the body: they see it at once.
        const std::uint64_t bound = known.value_or(options.size_limit);
        std::uint64_t received = 0;
        const auto write_gathered = [&write, &gathered] { write(gathered); };
        for (;;) {
            std::string piece;
            try {
                piece = co_await response.body.next();
            } catch (const net::Error& e) {
                throw failed(e, Kind::Incomplete, "broke off");
            }
            if (piece.empty()) break;
            received += piece.size();
            if (options.on_progress) options.on_progress(piece.size(), announced);
            if (gathered.empty())
                gathered = std::move(piece);
            else
                gathered += piece;
            if (gathered.size() < kWriteBatch && received <= bound) continue;
            co_await runtime::spawn_blocking(write_gathered);
            gathered.clear();
        }
        if (announced && received != *announced)
            throw DownloadError(Kind::Incomplete,
                                fmt::format("the download of {} ended after {} of {} bytes", shown, received,
                                            *announced),
                                shown);
    } catch (const net::Error& e) {
        throw failed(e, Kind::Request, "failed");
    } catch (const ValidationError& e) {
        throw invalid(e);
    }

    // The last bytes and the closing steps in one trip to the blocking pool.
    const auto finish = [&] {
        write(gathered);
        for (const auto& v : validators) v->finish();
        file.flush();
        if (options.check_file) options.check_file(file.path());
        file.commit(options.mode, !options.batch);
    };
    try {
        co_await runtime::spawn_blocking(finish);
    } catch (const ValidationError& e) {
        throw invalid(e);
    }
}

}  // namespace wrenfold::download
