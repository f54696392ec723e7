#include "modification/commands/shared.hpp"

#include <algorithm>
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
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/runtime/blocking.hpp"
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

// What the body's sink keeps.
struct Transfer {
    PlacementWriter* writer = nullptr;
    // The expected size, or the limit of a body of unknown size.
    std::unique_ptr<download::Validator> bound;
    std::unique_ptr<download::Validator> digest;
    // The digest is the writer's SHA-1 of what it stored.
    bool digest_by_writer = false;
    // A body of unknown size, against the destination's free space.
    std::optional<paths::SpaceWatch> space;
    std::uint64_t written = 0;
    std::optional<cancellation::CancelWatch> cancel;
    Clock::time_point last_tick;
    std::function<void(std::uint64_t)> tick;  // posts one progress event
    // A plain file's body of known size is checked and renamed into place
    // by the sink at its last byte, on the transfer thread: a rename there
    // costs less than two more thread hops for every file. (A link into the
    // store waits on a link thread, which would hold up every transfer.)
    std::uint64_t expected_size = 0;
    std::function<void()> settle;
    bool settled = false;
};

// The body through `t`'s sink until it ends, goes silent for `limit` (the
// transfer thread keeps that time) or is cancelled.
awaitable<void> stream_body(net::BodyStream& body, Transfer& t, std::chrono::nanoseconds limit) {
    const net::BodySink sink = [&t](std::string_view piece) {
        if (t.cancel && t.cancel->is_cancelled()) throw Cancelled{};
        const auto now = Clock::now();
        t.written += piece.size();
        // A piece past the bound ends the transfer before it is stored.
        t.bound->update(piece);
        if (t.digest && !t.digest_by_writer) t.digest->update(piece);
        if (t.space) t.space->require(t.written);
        t.writer->write(piece);
        if (t.expected_size != 0 && t.written == t.expected_size && t.settle) {
            t.settle();
            t.settled = true;
        }
        if (now - t.last_tick >= kProgressInterval) {
            if (t.tick) t.tick(t.written);
            t.last_tick = now;
        }
    };
    // A cancel ends the transfer from the thread that cancels.
    std::optional<cancellation::CancelSubscription> on_cancel;
    if (t.cancel) on_cancel.emplace(*t.cancel, [&body] { body.cancel(); });
    co_await body.pipe_to(sink, limit);
}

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

// The body of `url` into `opened`, or into a writer opened once the response
// head has come when there is none.
awaitable<void> transfer(std::unique_ptr<PlacementWriter> opened, std::string url, fs::path dest,
                         std::uint64_t expected_size, std::optional<Domain> domain,
                         std::optional<ProgressContext> progress, std::optional<cancellation::CancelWatch> cancel,
                         std::optional<std::string> expected_digest, std::uint64_t unknown_size_limit) {
    const auto too_large = [&](const download::ValidationError& e) {
        return Error(fmt::format("Refusing {}: {}", text::quoted(dest.filename()), e.what()));
    };
    Transfer t;
    t.bound = expected_size != 0 ? download::expect_size(expected_size) : download::limit_size(unknown_size_limit);
    t.cancel = cancel;
    if (expected_digest) {
        try {
            t.digest = download::expect_digest(algorithm_of(*expected_digest), *expected_digest);
        } catch (const download::ValidationError& e) {
            throw Error(fmt::format("{} {}", text::quoted(dest.filename()), e.detail()));
        }
    }
    const auto limit = util::http::configured_timeout();
    const auto timed_out = [&] {
        return util::http::ApiError(util::http::ApiError::Timeout{"Download", url, limit});
    };

    net::Request request;
    request.url = url;
    std::optional<net::StreamedResponse> response;
    try {
        response = co_await util::http::open_within(util::http::get_http_client(), std::move(request), limit);
    } catch (const net::Error& e) {
        throw Error(e.what(), classify(e));
    }
    if (!response) throw timed_out();
    if (response->status < 200 || response->status > 299)
        throw Error(fmt::format("HTTP {}", net::status_text(response->status)), ErrorKind::Http, response->status);
    const auto announced = response->content_length();
    if (announced && expected_size == 0) {
        if (*announced > unknown_size_limit) throw too_large(download::larger_than_limit(unknown_size_limit));
        paths::require_free_space(dest.parent_path(), *announced, text::quoted(dest.filename()));
    }
    if (!announced && expected_size == 0) t.space.emplace(dest.parent_path(), text::quoted(dest.filename()));

    std::unique_ptr<PlacementWriter> writer = std::move(opened);
    if (!writer) {
        const auto open = [&dest, domain] {
            return std::make_unique<PlacementWriter>(PlacementWriter::open(dest, domain));
        };
        try {
            writer = co_await runtime::spawn_blocking(open);
        } catch (const std::exception& e) {
            throw Error(e.what(), classify(e));
        }
    }
    t.writer = writer.get();
    // A writer through the store hashes the bytes with SHA-1 anyway: that
    // digest is checked, and the bytes are hashed once.
    if (t.digest && algorithm_of(*expected_digest) == digest::Algorithm::Sha1 && writer->store_backed())
        t.digest_by_writer = true;

    if (progress) {
        auto executor = co_await asio::this_coro::executor;
        ModDownloadProgress shape{std::string(progress->id), std::string(progress->name), 0, expected_size,
                                  std::string(progress->phase), std::nullopt, std::nullopt};
        t.tick = [executor, shape](std::uint64_t written) {
            asio::post(executor, [shape, written]() mutable {
                shape.current = written;
                emit_mod_progress(std::move(shape));
            });
        };
    }
    t.last_tick = Clock::now();
    // Size, digest, then the file put in place; a failure throws Error.
    const auto check = [&] {
        if (expected_size != 0 && t.written != expected_size)
            throw Error(fmt::format("Incomplete download: expected {} bytes, got {}", expected_size, t.written));
        if (!t.digest) return;
        try {
            if (t.digest_by_writer)
                download::check_digest(digest::Algorithm::Sha1, *writer->content_sha1(), *expected_digest);
            else
                t.digest->finish();
        } catch (const download::ValidationError& e) {
            throw Error(fmt::format("Digest mismatch: {} {}", text::quoted(dest.filename()), e.detail()));
        }
    };
    const auto finish = [&writer] { (void)std::move(*writer).finalize(); };
    // Only a body whose announced length is the one expected: nothing can
    // follow its last byte.
    if (announced == expected_size && !writer->store_backed()) t.expected_size = expected_size;
    t.settle = [&] {
        check();
        finish();
    };

    std::exception_ptr failure;
    try {
        co_await stream_body(response->body, t, limit);
    } catch (...) {
        failure = std::current_exception();
    }
    // Put in place at its last byte: whatever ended the transfer after that
    // (a cancel that came just too late) leaves a whole, checked file.
    if (t.settled) co_return;
    // Every failure below drops the writer, which removes its temporary file.
    if (failure) {
        const bool cancelled = t.cancel && t.cancel->is_cancelled();
        try {
            std::rethrow_exception(failure);
        } catch (const Cancelled&) {
            throw Error("cancelled", ErrorKind::Cancelled);
        } catch (const net::Error& e) {
            if (cancelled) throw Error("cancelled", ErrorKind::Cancelled);
            if (e.timed_out()) throw timed_out();
            throw Error(e.what(), classify(e));
        } catch (const download::ValidationError& e) {
            if (expected_size != 0)
                throw Error(fmt::format("Incomplete download: expected {} bytes, got {}", expected_size, t.written));
            throw too_large(e);
        } catch (const std::exception& e) {
            if (cancelled) throw Error("cancelled", ErrorKind::Cancelled);
            throw Error(e.what(), classify(e));
        }
    }
    check();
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

std::unique_ptr<PlacementWriter> open_download(const fs::path& dest, std::uint64_t expected_size,
                                               std::optional<Domain> domain,
                                               installation::resource_store::StoreLookup& stores) {
    require_room(dest, expected_size);
    try {
        return std::make_unique<PlacementWriter>(PlacementWriter::open(dest, domain, stores));
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
}

awaitable<void> download_opened(std::unique_ptr<PlacementWriter> writer, std::string url, fs::path dest,
                                std::uint64_t expected_size, std::optional<ProgressContext> progress,
                                std::optional<cancellation::CancelWatch> cancel,
                                std::optional<std::string> expected_digest, std::uint64_t unknown_size_limit) {
    check_address(url, expected_digest.has_value());
    auto moving = transfer(std::move(writer), std::move(url), std::move(dest), expected_size, std::nullopt, progress,
                           std::move(cancel), std::move(expected_digest), unknown_size_limit);
    co_await std::move(moving);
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
