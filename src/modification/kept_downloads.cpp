#include "modification/kept_downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "config/folders.hpp"
#include "installation/resource_store/placement.hpp"
#include "platform/digest/digest.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::modification::content::kept {

namespace fs = std::filesystem;

namespace {

// A copy being written: renamed to its key once whole.
constexpr std::string_view kCopyPrefix = ".copy-";

auto logger() { return log::get("modification::kept"); }

std::optional<digest::Algorithm> algorithm_of(std::string_view digest) {
    if (digest::normalize_hex(digest::Algorithm::Sha1, digest)) return digest::Algorithm::Sha1;
    if (digest::normalize_hex(digest::Algorithm::Sha512, digest)) return digest::Algorithm::Sha512;
    return std::nullopt;
}

// A copy of `path` named `key` in `folder`, for a folder on another file system.
void copy_in(const fs::path& folder, const fs::path& path, const std::string& key) {
    std::string temp = (folder / (std::string(kCopyPrefix) + "XXXXXX")).native();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return;
    ::close(fd);
    std::error_code ec;
    fs::copy_file(path, temp, fs::copy_options::overwrite_existing, ec);
    if (ec || ::rename(temp.c_str(), (folder / key).c_str()) != 0) ::unlink(temp.c_str());
}

}  // namespace

fs::path default_folder() {
    return config::folders::FILE_UTIL->launcher_dir / "cache" / "kept-downloads";
}

std::optional<std::string> key_of(std::string_view digest) {
    const auto algorithm = algorithm_of(digest);
    if (!algorithm) return std::nullopt;
    return digest::normalize_hex(*algorithm, digest);
}

void keep(const fs::path& folder, const fs::path& path, std::string_view digest) {
    const auto key = key_of(digest);
    if (!key) return;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return;
    const fs::path kept = folder / *key;
    if (::link(path.c_str(), kept.c_str()) == 0 || errno == EEXIST) return;
    if (errno == EXDEV) copy_in(folder, path, *key);
}

bool take(const fs::path& folder, std::string_view digest, std::uint64_t size, const fs::path& dest,
          std::optional<installation::resource_store::Domain> domain) {
    const auto key = key_of(digest);
    if (!key) return false;
    const fs::path kept = folder / *key;
    struct stat st {};
    if (::stat(kept.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    try {
        if ((size != 0 && static_cast<std::uint64_t>(st.st_size) != size) ||
            digest::hash_file_hex(*algorithm_of(*key), kept) != *key) {
            logger()->warn("Dropped the kept file {}: it is not the file of its digest", text::quoted(kept));
            ::unlink(kept.c_str());
            return false;
        }
        installation::resource_store::place(kept, dest, domain);
    } catch (const std::exception& e) {
        logger()->warn("Could not place the kept file {} at {}: {}", text::quoted(kept), text::quoted(dest), e.what());
        return false;
    }
    ::unlink(kept.c_str());
    return true;
}

void sweep(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    const auto now = std::chrono::system_clock::now();
    for (const fs::directory_entry& entry : it) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) continue;
        // ctime: when the file was kept (a link changes it), not when it was written.
        const auto kept_at = std::chrono::system_clock::time_point(
            std::chrono::seconds(st.st_ctim.tv_sec) + std::chrono::nanoseconds(st.st_ctim.tv_nsec));
        const std::string name = entry.path().filename().native();
        // Only names this file gives: nothing else is the launcher's to remove.
        if (key_of(name) != name && !name.starts_with(kCopyPrefix)) continue;
        if (now - kept_at >= kMaxAge && S_ISREG(st.st_mode)) ::unlink(entry.path().c_str());
    }
}

}  // namespace wrenfold::modification::content::kept
