#pragma once

// Player heads and the two file caches of heads and textures: rendering a
// head picture from a skin, the one-day freshness of a cache file, and the
// cached delivery that each head and texture operation runs around its fetch.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "platform/uuid.hpp"

namespace wrenfold::api::skin {

// A cache file is fresh for this long after its last modification.
inline constexpr std::int64_t kCacheFreshSeconds = 86400;

// The head size of a request: 64 when absent, else clamped to 8..512.
std::uint32_t head_size(std::optional<std::uint32_t> requested);

// The face of `skin` (8×8 at 8,8) with its hat (8×8 at 40,8) laid over it,
// scaled to `size` × `size` (clamped as head_size does) by nearest neighbour,
// as RGBA PNG bytes. Rectangles are clamped to the skin, so a skin of 8
// pixels or fewer gives a transparent picture. Throws the decoder's or the
// encoder's error. Touches no file.
std::string render_head(std::string_view skin, std::uint32_t size);

// Whether the file was modified fewer than kCacheFreshSeconds whole seconds
// ago and not in the future; false when it cannot be read.
bool head_cache_is_fresh(const std::filesystem::path& path);

// Whether `id` may name a cache file: not empty, ASCII letters, digits and
// "-" only.
bool is_plain_identifier(std::string_view id);

// "<launcher_dir>/cache/heads/<id>_<size>.png", or nothing when `id` is not
// a plain identifier.
std::optional<std::filesystem::path> head_cache_path(std::string_view id, std::uint32_t size);

enum class CachedKind { Head, Texture };

// The bytes a fetch yields; throws its error (what() is the answer's text).
using CachedFetch = std::function<boost::asio::awaitable<std::string>()>;

// The cached delivery of one head or texture, for every head and texture
// operation:
// - no `file` (the id is no plain identifier): only the fetch, never the cache;
// - a fresh file is answered without fetching;
// - a failed fetch is answered by the file of any age, else its error is rethrown;
// - fetched bytes are stored (a temporary file beside it, then a rename, so no
//   reader meets a part and a failed write keeps the old file) and answered.
// Storing never changes the answer; its failures are logged as warnings that
// begin with `log_prefix` ("player head", "account head", "skin texture").
// File work runs on the blocking pool.
boost::asio::awaitable<std::string> deliver_cached(std::optional<std::filesystem::path> file, CachedFetch fetch,
                                                   CachedKind kind, std::string log_prefix);

// The head of the Mojang player `username` at `size`: its textures by name,
// the skin downloaded and rendered. Throws kNotFound for textures without a
// skin, or the lookup's, download's or renderer's error.
boost::asio::awaitable<std::string> fetch_and_render_head(std::string username, std::uint32_t size);

// fetch_and_render_head through the cache file named by `uuid` (hyphenated
// lower case, whatever form it arrived in) and the effective size.
boost::asio::awaitable<std::string> get_account_head(Uuid uuid, std::string username,
                                                     std::optional<std::uint32_t> size);

}  // namespace wrenfold::api::skin
