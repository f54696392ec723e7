// The libraries an installer brings along (its maven/ tree) go straight into
// the launch directory; the ones its profile only names are listed for the
// download service, so the installer itself fetches nothing it need not.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace fs = std::filesystem;

namespace {

// A flavor with any name other than kForge's logs as NeoForge, so a third flavor would need its
// own branch here.
auto logger_for(InstallerFlavor flavor) { return flavor.name == kForge.name ? forge_logger() : neoforge_logger(); }

// symlink_status does not follow links, so a dangling link counts as present and is left in place.
// A path that cannot be examined counts as absent.
bool exists_at(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// Both passes of collect_installer_libraries open the jar through here; open_text tells their
// failures apart and has one placeholder, which takes the system's message.
zip::Archive open_installer(const fs::path& path, std::string_view open_text) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // Saved at once, because the calls that build the message may overwrite errno.
        const int code = errno;
        fail(fmt::format(fmt::runtime(open_text), text::os_error(code)), {kind_of_errno(code), 0});
    }
    const UniqueFd owned(fd);
    try {
        return zip::Archive::from_fd(owned.get());
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to read tmp installer zip: {}", e.what()), classify(e));
    }
}

// One maven/ entry into its place: written beside it under a temporary name
// and renamed once whole, so a failed copy leaves nothing that looks installed.
void extract_one(const zip::Archive& archive, std::size_t index, const fs::path& destination) {
    // An error here is not reported: without the folder the open below fails and the function
    // returns. The library then stays absent, so the profile pass can still list it for download.
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    const fs::path temp = paths::unique_temp_beside(destination);
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return;
    bool whole = false;
    {
        const UniqueFd out(fd);
        try {
            archive.copy_to(index, out.get());
            whole = true;
        } catch (const std::exception&) {
        }
    }
    // rename would replace an existing file, so the destination is looked at again after the copy
    // and one that appeared meanwhile is kept. The inner block has ended by now, so the descriptor
    // is released before the file is renamed or deleted.
    if (whole && !exists_at(destination) && ::rename(temp.c_str(), destination.c_str()) == 0) return;
    ::unlink(temp.c_str());
}

// Gives 0 for a size that is absent or does not fit. The whole text has to parse: "-5" is refused
// for an unsigned target, "18446744073709551616" is one past the 64-bit range, and "1e3" would
// stop at the "e", so each ends as 0.
std::uint64_t size_of(const json::Value* size) {
    if (!size || !size->is_integral()) return 0;
    std::uint64_t value = 0;
    const std::string& text = size->number_text();
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return value;
}

std::string text_of(const json::Value* value) { return value && value->is_string() ? value->as_string() : ""; }

}  // namespace

// Works in two passes whose order matters: bundled files are put in place first, so that the
// profile pass finds them on disk and lists just what is still absent. An unreadable jar or a
// malformed profile throws, while a single unusable entry is skipped.
std::vector<service::DownloadData> collect_installer_libraries(const fs::path& installer, const fs::path& libraries_dir,
                                                               InstallerFlavor flavor) {
    const auto log = logger_for(flavor);
    {
        const zip::Archive archive = open_installer(installer, "Failed to open tmp installer: {}");
        std::size_t count = 0;
        for (std::size_t i = 0; i < archive.size(); ++i) {
            const zip::Entry& entry = archive.entry(i);
            if (!is_enclosed_entry_name(entry.name) || !first_component_is(entry.name, "maven")) continue;
            // Directories need no step of their own, since extract_one creates the parents of each
            // file. The data of a link entry is its target's path, not a library.
            if (entry.is_directory() || is_symlink_entry(entry)) continue;
            // The prefix is dropped so the rest lands directly under libraries_dir:
            // "maven/net/a/a.jar" becomes "net/a/a.jar".
            const std::string_view relative = std::string_view(entry.name).substr(std::string_view("maven/").size());
            const auto destination = paths::safe_join(libraries_dir, relative);
            if (!destination) {
                log->warn("Skipping installer entry {}: {}", text::quoted(std::string_view(entry.name)),
                          destination.error());
                continue;
            }
            if (exists_at(*destination)) continue;
            extract_one(archive, i, *destination);
            ++count;
        }
        if (count > 0) log->info("Extracted {} bundled libraries from installer jar", count);
    }

    const zip::Archive archive = open_installer(installer, "Failed to reopen tmp installer: {}");
    const auto at = archive.find("install_profile.json");
    // An installer without a profile names no further libraries, so this is an empty result, not a
    // failure.
    if (!at) return {};
    std::string text;
    try {
        text = archive.read(*at, std::numeric_limits<std::uint64_t>::max());
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to read install_profile.json: {}", e.what()));
    }
    if (!text::is_valid_utf8(text)) fail("Failed to read install_profile.json: stream did not contain valid UTF-8");
    // Empty text would fail in the JSON parser; it is treated like an absent profile instead.
    if (text.empty()) return {};
    json::Value profile;
    try {
        profile = json::parse(text);
    } catch (const std::exception& e) {
        fail(fmt::format("Failed to parse install_profile.json: {}", e.what()));
    }
    std::vector<service::DownloadData> missing;
    const json::Value* libraries = profile.is_object() ? profile.find("libraries") : nullptr;
    if (!libraries || !libraries->is_array()) return missing;
    for (const json::Value& library : libraries->items()) {
        const json::Value* downloads = library.is_object() ? library.find("downloads") : nullptr;
        const json::Value* artifact = downloads && downloads->is_object() ? downloads->find("artifact") : nullptr;
        if (!artifact || !artifact->is_object()) continue;
        std::string url = text_of(artifact->find("url"));
        const std::string path = text_of(artifact->find("path"));
        // Without an address there is nothing to fetch, and without a path no place to put it.
        if (url.empty() || path.empty()) continue;
        const auto destination = paths::safe_join(libraries_dir, path);
        if (!destination) {
            log->warn("Skipping installer library {}: {}", text::quoted(std::string_view(path)), destination.error());
            continue;
        }
        // Covers libraries from earlier runs as well as those the first pass has just extracted.
        if (exists_at(*destination)) continue;
        missing.push_back(service::DownloadData{.url = std::move(url), .path = *destination,
                                                .sha1 = text_of(artifact->find("sha1")),
                                                .size = size_of(artifact->find("size"))});
    }
    return missing;
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader
