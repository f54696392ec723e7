#pragma once

// The loopback HTTP/1.1 server that lets the web view play the built-in
// animations and the user's main-menu media with byte ranges. One request per
// connection; the connection is closed after the answer.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace wrenfold::util::video_server {

struct Whole {};
struct Partial {
    std::uint64_t first = 0;
    std::uint64_t last = 0;  // inclusive
    bool operator==(const Partial&) const = default;
};
struct Unsatisfiable {};
using RangeOutcome = std::variant<Whole, Partial, Unsatisfiable>;

// The value of the first header named `name` (ASCII case ignored), trimmed.
std::optional<std::string> find_header(std::string_view request, std::string_view name);

// Reads a "Range" value against a total length; only the first range counts.
RangeOutcome parse_range(std::string_view value, std::uint64_t total);

// The existing regular file that a percent-encoded media name denotes in
// `media_dir`, or nothing for an invalid name.
std::optional<std::filesystem::path> resolve_media(const std::filesystem::path& media_dir,
                                                   std::string_view encoded_name);

std::string_view content_type_for(const std::filesystem::path& path);

struct Content {
    std::span<const unsigned char> main_animation;
    std::span<const unsigned char> coop_animation;
};

struct ConnectionLimits {
    std::uint16_t port = 0;  // requests must name 127.0.0.1:<port> as their Host
    std::chrono::milliseconds head_timeout{10'000};
};

// Answers one request on `stream` and closes it.
boost::asio::awaitable<void> handle_connection(boost::asio::ip::tcp::socket stream,
                                               std::filesystem::path media_dir, Content content,
                                               ConnectionLimits limits);

}  // namespace wrenfold::util::video_server
