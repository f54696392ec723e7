#pragma once

// Small pieces the loader installations share.

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>

#include <boost/asio/awaitable.hpp>

#include "game/downloader/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/zip/reader.hpp"

namespace wrenfold::game::downloader::modloader {

// Ends an installation with one of its own texts (UnknownError); `cause` is
// the class of the failure it reports, if any, `subject` the file it names.
[[noreturn]] inline void fail(std::string text, ErrorClass cause = {}, std::string subject = {}) {
    throw error::ClientDownloaderError::unknown(std::move(text), cause).about(std::move(subject));
}

// Creates `dir` with its parents; an IO error otherwise. Blocking.
inline void create_dirs(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) throw error::ClientDownloaderError::io(os_failure("Failed to create", dir, ec));
}

// A version text that becomes one path component; UnknownError "invalid {what} {part}" otherwise.
inline void check_name_part(std::string_view what, std::string_view part) {
    if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
        part.find('\0') != std::string_view::npos)
        fail("invalid " + std::string(what) + " " + text::quoted(part));
}

inline bool is_file_at(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

// Runs `job` on the blocking pool. Its ClientDownloaderError passes through;
// any other failure of the job becomes "spawn_blocking error: {}".
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> blocking(F job) {
    try {
        co_return co_await runtime::spawn_blocking(std::move(job));
    } catch (const error::ClientDownloaderError&) {
        throw;
    } catch (const std::exception& e) {
        throw error::ClientDownloaderError::unknown(std::string("spawn_blocking error: ") + e.what());
    }
}

// An archive entry's name that stays inside the archive root: not absolute,
// no NUL, no ".." component. Entries of other names are left out.
inline bool is_enclosed_entry_name(std::string_view name) {
    if (name.empty() || name.front() == '/' || name.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.substr(start, end - start) == "..") return false;
        start = end + 1;
    }
    return true;
}

// Whether the entry's first path component is `component` ("META-INF", "maven").
inline bool first_component_is(std::string_view name, std::string_view component) {
    return name.starts_with(component) && (name.size() == component.size() || name[component.size()] == '/');
}

// A symbolic link recorded in the entry's Unix mode.
inline bool is_symlink_entry(const zip::Entry& entry) {
    const auto mode = entry.unix_mode();
    return mode && (*mode & 0170000u) == 0120000u;
}

inline auto forge_logger() { return log::get("game::downloader::modloader::forge_downloader"); }
inline auto neoforge_logger() { return log::get("game::downloader::modloader::neoforge_downloader"); }

inline auto optifine_logger() { return log::get("game::downloader::modloader::optifine_downloader"); }

}  // namespace wrenfold::game::downloader::modloader
