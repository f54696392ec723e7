#pragma once

// One read of a folder's entries with the stat of each, for callers that walk
// the same folder for different ends (the resource store's reconciliation and
// a content listing): each entry is looked at once instead of once per walker.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::paths {

struct FolderEntry {
    std::string name;         // the raw bytes of the name
    bool is_folder = false;   // typed a folder by the listing (not stat'ed then) or by its stat
    int stat_error = 0;       // errno of the stat (links followed); 0 when `st` holds it
    struct stat st {};
};

// Every entry of `folder` but "." and "..", in the order the folder gives
// them, with the stat of each that the listing does not type as a folder.
// None when the folder cannot be opened or read to its end (`error`, when
// given, gets the errno): a partial list would read as files gone. Blocking.
std::optional<std::vector<FolderEntry>> read_folder(const std::filesystem::path& folder, int* error = nullptr);

}  // namespace wrenfold::paths
