#pragma once

// Small pieces the loader installations share.

#include <filesystem>
#include <string>
#include <system_error>

#include "game/downloader/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::downloader::modloader {

// Ends an installation with one of its own texts (UnknownError).
[[noreturn]] inline void fail(std::string text) { throw error::ClientDownloaderError::unknown(std::move(text)); }

// Creates `dir` with its parents; an IO error otherwise. Blocking.
inline void create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw error::ClientDownloaderError::io(text::os_error(ec));
}

inline auto optifine_logger() { return log::get("game::downloader::modloader::optifine_downloader"); }

}  // namespace wrenfold::game::downloader::modloader
