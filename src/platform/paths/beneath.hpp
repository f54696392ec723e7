#pragma once

// Folders reached below a root without following a link: what writes a file
// below a game folder uses, so that a link another program puts into it
// meanwhile never leads the write somewhere else.

#include <filesystem>
#include <memory>
#include <string>

#include <sys/types.h>

namespace wrenfold::paths {

// Opens the folder `relative` below `root` for reading (a descriptor, or
// -errno), resolved inside `root` with no link followed on the way and
// nothing above `root` reached (openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it, else a walk of O_NOFOLLOW
// opens). `root` itself is opened as it is, links and all: it is the
// player's. With `create`, missing folders on the way are made (mode 0777
// less the umask). A link on the way fails with ELOOP (ENOTDIR for the
// walk's kernels), a ".." that climbs above `root` with EXDEV (".." is taken
// lexically); an empty `relative` opens `root`.
int open_folder_beneath(const std::filesystem::path& root, const std::filesystem::path& relative, bool create);
// The same for `folder`, a path that lies lexically below `root` (or is it);
// -EXDEV for one that does not.
int open_folder_below(const std::filesystem::path& root, const std::filesystem::path& folder, bool create);

// One folder below a root, reached again for each of the many files written
// there: the root is opened once (links and all, as open_folder_beneath
// opens it) and the way below it worked out once, so that each file pays one
// openat2 from the held root (or the walk) and no path arithmetic. Folders
// below the same root share its one descriptor.
class FolderBelow {
  public:
    // `folder` lies lexically below `root` (or is it); else open() gives -EXDEV.
    FolderBelow(const std::filesystem::path& root, std::filesystem::path folder);
    // Another folder below the root of `sibling`, sharing its descriptor.
    FolderBelow(const FolderBelow& sibling, std::filesystem::path folder);

    const std::filesystem::path& root() const { return root_path_; }
    const std::filesystem::path& folder() const { return folder_; }
    // A descriptor of the folder of its own, or -errno, as open_folder_below.
    int open(bool create) const;
    // The folder's descriptor, opened (and made when missing) at the first
    // call and held while this lives: the many files of a batch there pay
    // one open. Not to be closed; -errno as open(). Thread-safe.
    int held() const;
    // A new file `name` made in the folder with `flags` | O_CREAT | O_EXCL |
    // O_NOFOLLOW, reached anew from the root with no link followed: one
    // openat2 where the kernel has it (else the walk, an openat and a close),
    // so a folder swapped for a link since the last file is refused (ELOOP)
    // without a descriptor of the folder per file. A descriptor, or -errno;
    // -ENOENT when the folder is missing (held() makes it).
    int create_file(const std::string& name, int flags, mode_t mode) const;

  private:
    struct Root;
    struct Held;
    void find_way();

    std::filesystem::path root_path_;
    std::filesystem::path folder_;
    std::filesystem::path relative_;
    std::shared_ptr<const Root> root_;
    std::shared_ptr<Held> held_;
    int error_ = 0;  // -errno: the root could not be opened, or the folder is not below it
};

// Whether open_folder_beneath uses openat2 (true where the kernel has it).
bool resolves_with_openat2();

// A seam for tests: while it lives, open_folder_beneath walks as on a
// kernel without openat2.
class WalkWithoutOpenat2 {
  public:
    WalkWithoutOpenat2();
    ~WalkWithoutOpenat2();
    WalkWithoutOpenat2(const WalkWithoutOpenat2&) = delete;
    WalkWithoutOpenat2& operator=(const WalkWithoutOpenat2&) = delete;
};

}  // namespace wrenfold::paths
