/*
 * Lists a folder with readdir and stats entries relative to its open descriptor; a failed stat is
 * kept in its entry, while a failed listing discards the whole result.
 */
#include "platform/paths/folder_entries.hpp"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <string_view>

namespace wrenfold::paths {

std::optional<std::vector<FolderEntry>> read_folder(const std::filesystem::path& folder, int* error) {
    const auto failed = [error](int code) -> std::optional<std::vector<FolderEntry>> {
        if (error) *error = code;
        return std::nullopt;
    };
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return failed(errno);
    const std::unique_ptr<DIR, int (*)(DIR*)> guard(dir, &::closedir);
    const int dfd = ::dirfd(dir);
    std::vector<FolderEntry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error; only a cleared errno tells them
        // apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) {
            if (errno != 0) return failed(errno);
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        FolderEntry& e = entries.emplace_back();
        e.name = name;
        if (entry->d_type == DT_DIR) {
            e.is_folder = true;
            continue;
        }
        // Also settles the type where the listing gives a link or DT_UNKNOWN: a link to a folder
        // counts as a folder, and a dangling one stays listed with ENOENT.
        if (::fstatat(dfd, entry->d_name, &e.st, 0) != 0)
            e.stat_error = errno;
        else
            e.is_folder = S_ISDIR(e.st.st_mode);
    }
    return entries;
}

}  // namespace wrenfold::paths
