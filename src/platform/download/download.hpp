#pragma once

// One download into one file, the way every download of the program is made:
// the body streams into a PartFile beside the destination while validators
// check it; only a body that arrived whole, passed every validator and the
// caller's final check gets the caller's mode and is renamed over the
// destination. On any failure, and on cancellation, the part file is removed
// and whatever was at the destination stays as it was.
//
// Limits: a body stops at the piece that passes its expected size (the
// expect_size validator) or, when nobody expects one, at the piece that
// passes DownloadOptions::size_limit (kUnknownSizeLimit, 4 GiB, by default);
// an announced length past either is refused before the body is read. A
// download of known or announced size that the destination's file system
// cannot take is refused before anything is written.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/download/error.hpp"
#include "platform/download/validator.hpp"
#include "platform/net/client.hpp"

namespace wrenfold::download {

// One received piece: its length and the length the server announced.
using ProgressCallback = std::function<void(std::size_t, std::optional<std::uint64_t>)>;

struct DownloadOptions {
    std::vector<std::unique_ptr<Validator>> validators;
    // The finished file's mode, set before it is renamed into place (0755 for
    // a program).
    mode_t mode = 0644;
    // Called on the awaiting coroutine's executor for each piece.
    ProgressCallback on_progress;
    // A last check of the complete, validated part file, on the blocking pool
    // before the rename (a signature over the whole file). Throws to refuse
    // it; the exception reaches the caller as it is.
    std::function<void(const std::filesystem::path&)> check_file;
    // The most bytes a body may bring when no validator expects a size.
    std::uint64_t size_limit = kUnknownSizeLimit;
};

// Downloads `request` through `client` into `destination` (its folder is
// created when missing). Throws DownloadError; cancelling the awaiting
// coroutine abandons the transfer and removes the part file.
boost::asio::awaitable<void> download_into(const net::Client& client, net::Request request,
                                           std::filesystem::path destination, DownloadOptions options = {});

}  // namespace wrenfold::download
