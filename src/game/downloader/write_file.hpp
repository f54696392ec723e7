#pragma once

// The one way the game downloaders write a document or jar of their own.

#include <filesystem>
#include <string>
#include <string_view>

#include "game/downloader/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::downloader {

// Replaces `path` atomically under a temporary name of this write alone (two
// launches may write the same file); a failure is an IO error with the
// errno's text after `context` (by default one naming the file), its kind
// and the file. Blocking.
inline void write_file(const std::filesystem::path& path, std::string_view bytes, std::string_view context = {}) {
    try {
        const std::string named = context.empty() ? "Failed to write " + text::quoted(path) : std::string(context);
        paths::write_atomically_or_throw(path, bytes, paths::unique_temp_beside(path), 0644, named);
    } catch (const paths::WriteError& e) {
        throw error::ClientDownloaderError::io(e);
    }
}

}  // namespace wrenfold::game::downloader
