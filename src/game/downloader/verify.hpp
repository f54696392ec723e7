#pragma once

// SHA-1 checks of game files already on disk, so that a launch downloads only
// what is missing or damaged.

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace wrenfold::game::downloader::verify {

// The outcome of a hash check.
enum class VerifyStatus {
    Unverified,  // no check was made
    Failed,      // missing, unreadable, or a different digest
    Ok,
};

// "unverified", "FAILED", "Ok".
std::string_view verify_word(VerifyStatus status);

// Whether the SHA-1 of the file is `sha1` (hexadecimal, either case).
// Blocking: call it on the blocking pool.
VerifyStatus check_file_sha1(const std::filesystem::path& path, std::string_view sha1);

// check_file_sha1 on the blocking pool; a failed job counts as Failed.
boost::asio::awaitable<VerifyStatus> verify_file(std::filesystem::path path, std::string sha1);

}  // namespace wrenfold::game::downloader::verify
