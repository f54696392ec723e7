/*
 * Renders player heads and runs the file cache that surrounds a fetch. A head request is reduced
 * to a clamped size and a file name; deliver_cached then chooses between a fresh file, a new fetch
 * and an outdated file. The fetch resolves the name to textures, downloads the skin and renders
 * it. Cache contents are read and written on the blocking pool, while the freshness check is a
 * single stat made in the coroutine itself.
 */
#include "api/skin/head.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "api/skin/skin.hpp"
#include "config/folders.hpp"
#include "platform/error.hpp"
#include "platform/image/decode.hpp"
#include "platform/image/encode.hpp"
#include "platform/image/ops.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::api::skin {

namespace fs = std::filesystem;

namespace {

auto logger() {
    static const auto l = log::get("api::skin");
    return l;
}

// A read error counts as a cache miss, so a file that vanishes after the freshness check leads to
// a fetch instead of an error.
std::optional<std::string> read_cache(const fs::path& file) {
    try {
        return paths::read_file(file);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void store_cache(const fs::path& file, const std::string& bytes, CachedKind kind, const std::string& prefix) {
    // Two requests for one file may store it at once: each writes its own
    // temporary file, so neither renames the other's half.
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) {
        logger()->warn("{}: create dir failed: {}", prefix, ec.message());
        // A head without its folder cannot be written; a texture write is tried all the same.
        if (kind == CachedKind::Head) return;
    }
    // A failure comes back as a system error number, 0 meaning success. It is only logged, since
    // the caller already holds the bytes it will answer.
    if (const int code = paths::write_atomically(file, bytes, paths::unique_temp_beside(file), 0644); code != 0)
        logger()->warn("{}: cache write failed: {}", prefix, std::system_category().message(code));
}

}  // namespace

std::uint32_t head_size(std::optional<std::uint32_t> requested) {
    return requested ? std::clamp<std::uint32_t>(*requested, 8, 512) : 64;
}

std::string render_head(std::string_view skin, std::uint32_t size) {
    size = head_size(size);
    const image::Rgba picture =
        image::decode(std::span(reinterpret_cast<const std::uint8_t*>(skin.data()), skin.size()));
    image::Rgba face = image::crop(picture, 8, 8, 8, 8);
    // The layers are merged at 8×8 before scaling, so at size 64 each merged pixel becomes an 8×8
    // block.
    image::composite_over(face, image::crop(picture, 40, 8, 8, 8));
    const auto png = image::encode_png(image::scale_nearest(face, size, size));
    return std::string(png.begin(), png.end());
}

bool head_cache_is_fresh(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    const auto elapsed = std::chrono::system_clock::now() - modified;
    // A file dated in the future, as after the clock was set back, has a negative age that would
    // pass the comparison below until the clock caught up. It counts as stale instead.
    if (elapsed < std::chrono::system_clock::duration::zero()) return false;
    // The age is cut to whole seconds: 86399.9 s counts as 86399 and is fresh, 86400 s is not.
    return std::chrono::duration_cast<std::chrono::seconds>(elapsed).count() < kCacheFreshSeconds;
}

bool is_plain_identifier(std::string_view id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

std::optional<fs::path> head_cache_path(std::string_view id, std::uint32_t size) {
    // An id with "/" or "." could make the name point outside the heads folder. Such an id gets no
    // path, and deliver_cached then fetches without the cache.
    if (!is_plain_identifier(id)) return std::nullopt;
    return config::folders::FILE_UTIL->launcher_dir / "cache" / "heads" / fmt::format("{}_{}.png", id, size);
}

boost::asio::awaitable<std::string> deliver_cached(std::optional<fs::path> file, CachedFetch fetch, CachedKind kind,
                                                   std::string log_prefix) {
    if (!file) co_return co_await fetch();
    const fs::path path = *file;
    if (head_cache_is_fresh(path)) {
        auto read = [path] { return read_cache(path); };
        if (auto cached = co_await runtime::spawn_blocking(std::move(read))) co_return std::move(*cached);
    }
    std::optional<std::string> fetched;
    // co_await is not allowed inside a catch handler, so the error is kept here and the outdated
    // file is read after the handler has ended.
    std::exception_ptr failure;
    try {
        fetched = co_await fetch();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        auto read = [path] { return read_cache(path); };
        if (auto stale = co_await runtime::spawn_blocking(std::move(read))) co_return std::move(*stale);
        std::rethrow_exception(failure);
    }
    // The task gets its own copy of the bytes because the original is still needed for the answer.
    auto write = [path, bytes = *fetched, kind, log_prefix] { store_cache(path, bytes, kind, log_prefix); };
    co_await runtime::spawn_blocking(std::move(write));
    co_return std::move(*fetched);
}

boost::asio::awaitable<std::string> fetch_and_render_head(std::string username, std::uint32_t size) {
    const Textures textures = co_await resolve_textures(std::move(username));
    if (!textures.textures.skin) throw Error(std::string(kNotFound));
    const std::string skin = co_await download_texture(textures.textures.skin->url);
    co_return render_head(skin, size);
}

boost::asio::awaitable<std::string> get_account_head(Uuid uuid, std::string username,
                                                     std::optional<std::uint32_t> size) {
    const std::uint32_t effective = head_size(size);
    // The name serves the lookup only; the file is the account's.
    CachedFetch fetch = [username, effective] { return fetch_and_render_head(username, effective); };
    // The effective size names the file, so a missing size and 64 share one file, as do 600 and
    // 512.
    std::optional<fs::path> file = head_cache_path(uuid.to_string(), effective);
    co_return co_await deliver_cached(std::move(file), std::move(fetch), CachedKind::Head, "account head");
}

}  // namespace wrenfold::api::skin
