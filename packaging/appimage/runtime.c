// The head of Wrenfold.AppImage: an ELF program followed by a squashfs image
// of the application folder. It runs AppRun from a copy of the image that the
// first start of this file made in the user's cache (see "the copy kept in
// the cache" below); where none can be kept (WRENFOLD_APPIMAGE_CACHE=0 too),
// it mounts the image read-only with FUSE and runs AppRun from the mount; where
// FUSE cannot mount (no /dev/fuse, no fusermount3, a container), it extracts
// the image to a temporary folder, runs AppRun from there and removes the
// folder afterwards.
//
//   --appimage-extract [PATTERN]
//                               extract into ./squashfs-root (all, or the
//                               paths that match PATTERN) and stop
//   --appimage-extract-and-run  run from a temporary copy (also
//                               APPIMAGE_EXTRACT_AND_RUN=1)
//   --appimage-mount            mount, print the folder, serve until a signal
//   --appimage-offset           print where the image starts
//   --appimage-help, --appimage-version
// Other --appimage-* options are refused rather than passed to the program.
//
// AppRun sees APPIMAGE (this file), APPDIR (the folder), ARGV0 and OWD. The
// runtime passes SIGTERM, SIGINT and SIGHUP sent to it on to the program and
// waits for it; the program gets SIGTERM when the runtime dies. Each
// temporary folder holds a locked file while in use; a start removes this
// user's folders of that name whose lock nobody holds (a killed run's).
// Limits: the image's tree is read once into memory; it holds one program
// and its libraries, a few hundred entries.

#define _GNU_SOURCE
#define FUSE_USE_VERSION 32

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <fuse.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqfs/compressor.h>
#include <sqfs/data_reader.h>
#include <sqfs/dir_reader.h>
#include <sqfs/error.h>
#include <sqfs/id_table.h>
#include <sqfs/inode.h>
#include <sqfs/io.h>
#include <sqfs/super.h>

// The image file's own name, for help and messages; "appimage" until known.
static const char* program_name = "appimage";
#ifndef WRENFOLD_RUNTIME_VERSION
#define WRENFOLD_RUNTIME_VERSION "unknown"
#endif
// The temporary folders' names, each followed by mkdtemp's six characters,
// and the lock file inside them.
static const char kExtractedPrefix[] = "appimage_extracted_wrenfold_";
static const char kMountPrefix[] = ".mount_wrenfold_";
static const char kLockName[] = ".wrenfold-runtime.lock";
static const char kLockTempName[] = ".wrenfold-runtime.lock.new";

// ---- the image, read through a file object that starts at an offset --------

typedef struct {
    sqfs_file_t base;
    int fd;
    sqfs_u64 offset, size;
} offset_file;

static int offset_read(sqfs_file_t* f, sqfs_u64 at, void* buffer, size_t size) {
    offset_file* self = (offset_file*)f;
    if (at > self->size || size > self->size - at) return SQFS_ERROR_OUT_OF_BOUNDS;
    char* out = buffer;
    while (size > 0) {
        const ssize_t n = pread(self->fd, out, size, (off_t)(self->offset + at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return SQFS_ERROR_IO;
        out += n;
        at += (sqfs_u64)n;
        size -= (size_t)n;
    }
    return 0;
}

static int offset_write(sqfs_file_t* f, sqfs_u64 at, const void* buffer, size_t size) {
    (void)f, (void)at, (void)buffer, (void)size;
    return SQFS_ERROR_UNSUPPORTED;
}

static sqfs_u64 offset_size(const sqfs_file_t* f) { return ((const offset_file*)f)->size; }

static int offset_truncate(sqfs_file_t* f, sqfs_u64 size) {
    (void)f, (void)size;
    return SQFS_ERROR_UNSUPPORTED;
}

static void offset_destroy(sqfs_object_t* o) {
    close(((offset_file*)o)->fd);
    free(o);
}

typedef struct {
    sqfs_file_t* file;
    sqfs_super_t super;
    sqfs_compressor_config_t config;
    sqfs_compressor_t* compressor;
    sqfs_id_table_t* ids;
    sqfs_dir_reader_t* dirs;
    sqfs_data_reader_t* data;
    sqfs_tree_node_t* root;
} image;

static image the_image;

// Where the squashfs image starts: the end of the ELF, whose section headers
// come last.
static int image_offset(int fd, sqfs_u64* out) {
    Elf64_Ehdr h;
    if (pread(fd, &h, sizeof h, 0) != (ssize_t)sizeof h) return -1;
    if (memcmp(h.e_ident, ELFMAG, SELFMAG) != 0 || h.e_ident[EI_CLASS] != ELFCLASS64) return -1;
    if (h.e_ident[8] != 'A' || h.e_ident[9] != 'I' || h.e_ident[10] != 2) return -1;
    *out = h.e_shoff + (sqfs_u64)h.e_shentsize * h.e_shnum;
    return 0;
}

static int image_open(const char* path, image* img) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat st;
    sqfs_u64 offset = 0;
    if (fstat(fd, &st) != 0 || image_offset(fd, &offset) != 0 || offset >= (sqfs_u64)st.st_size) {
        close(fd);
        fprintf(stderr, "%s: %s is not an AppImage of this kind\n", program_name, path);
        return -1;
    }
    offset_file* f = calloc(1, sizeof *f);
    if (!f) {
        close(fd);
        return -1;
    }
    f->base.base.destroy = offset_destroy;
    f->base.read_at = offset_read;
    f->base.write_at = offset_write;
    f->base.get_size = offset_size;
    f->base.truncate = offset_truncate;
    f->fd = fd;
    f->offset = offset;
    f->size = (sqfs_u64)st.st_size - offset;
    img->file = &f->base;

    int r = sqfs_super_read(&img->super, img->file);
    if (r == 0)
        r = sqfs_compressor_config_init(&img->config, img->super.compression_id, img->super.block_size,
                                        SQFS_COMP_FLAG_UNCOMPRESS);
    if (r == 0) r = sqfs_compressor_create(&img->config, &img->compressor);
    if (r == 0) {
        img->ids = sqfs_id_table_create(0);
        img->dirs = sqfs_dir_reader_create(&img->super, img->compressor, img->file, 0);
        img->data = sqfs_data_reader_create(img->file, img->super.block_size, img->compressor, 0);
        r = img->ids && img->dirs && img->data ? 0 : SQFS_ERROR_ALLOC;
    }
    if (r == 0) r = sqfs_id_table_read(img->ids, img->file, &img->super, img->compressor);
    if (r == 0) r = sqfs_data_reader_load_fragment_table(img->data, &img->super);
    if (r == 0) r = sqfs_dir_reader_get_full_hierarchy(img->dirs, img->ids, NULL, 0, &img->root);
    if (r != 0) {
        fprintf(stderr, "%s: cannot read the image inside %s (error %d)\n", program_name, path, r);
        return -1;
    }
    return 0;
}

static const char* node_name(const sqfs_tree_node_t* n) { return (const char*)n->name; }

// A name that stays inside its folder.
static int sane_name(const char* name) {
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && strchr(name, '/') == NULL;
}

static int is_dir(const sqfs_tree_node_t* n) { return S_ISDIR(n->inode->base.mode); }

static sqfs_u64 file_size(const sqfs_tree_node_t* n) {
    sqfs_u64 size = 0;
    if (S_ISREG(n->inode->base.mode)) sqfs_inode_get_file_size(n->inode, &size);
    return size;
}

// A symbolic link's target, NUL-terminated into `out`; -1 when it is longer.
static int link_target(const sqfs_tree_node_t* n, char* out, size_t room) {
    const sqfs_u32 length = n->inode->base.type == SQFS_INODE_EXT_SLINK ? n->inode->data.slink_ext.target_size
                                                                       : n->inode->data.slink.target_size;
    if (length >= room) return -1;
    memcpy(out, n->inode->extra, length);
    out[length] = '\0';
    return 0;
}

// ---- extraction ------------------------------------------------------------

// Regular files, links and folders are made anew over what an earlier
// extraction left; nothing already there is followed.
static int replace_entry(int dir, const char* name) {
    return unlinkat(dir, name, 0) == 0 || errno == ENOENT ? 0 : -1;
}

// Whether extraction syncs each file and folder it makes (the cache's copy,
// which must be whole on disk before it is named done).
static int sync_extracted = 0;

static int extract_file(const sqfs_tree_node_t* n, int dir, const char* name) {
    const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = openat(dir, name, flags, n->inode->base.mode & 0777);
    if (fd < 0 && errno == EEXIST && replace_entry(dir, name) == 0) fd = openat(dir, name, flags, n->inode->base.mode & 0777);
    if (fd < 0) return -1;
    static char buffer[1 << 17];
    const sqfs_u64 size = file_size(n);
    for (sqfs_u64 at = 0; at < size;) {
        const sqfs_s32 got = sqfs_data_reader_read(the_image.data, n->inode, at, buffer, sizeof buffer);
        if (got <= 0) {
            close(fd);
            errno = EIO;
            return -1;
        }
        for (sqfs_s32 done = 0; done < got;) {
            const ssize_t w = write(fd, buffer + done, (size_t)(got - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                close(fd);
                return -1;
            }
            done += (sqfs_s32)w;
        }
        at += (sqfs_u64)got;
    }
    if (sync_extracted && fsync(fd) != 0) {
        close(fd);
        return -1;
    }
    return close(fd);
}

// A folder of this name inside `dir`: the one there, or a new one where there
// is none (a file or a link in its place is replaced).
static int folder_in(int dir, const char* name) {
    if (mkdirat(dir, name, 0700) != 0 && errno == EEXIST) {
        struct stat st;
        if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
        if (!S_ISDIR(st.st_mode) && (replace_entry(dir, name) != 0 || mkdirat(dir, name, 0700) != 0)) return -1;
    }
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The path of `n` below the image's root, as PATTERN is matched against
// ("usr/bin/wrenfold"); false when it does not fit.
static int child_path(char* out, size_t size, const char* parent, const char* name) {
    const int w = *parent ? snprintf(out, size, "%s/%s", parent, name) : snprintf(out, size, "%s", name);
    return w >= 0 && (size_t)w < size;
}

// Whether `n` or anything below it matches `pattern` (a folder that matches
// brings all it holds).
static int wanted(const sqfs_tree_node_t* n, const char* path, const char* pattern) {
    if (fnmatch(pattern, path, 0) == 0) return 1;
    if (!S_ISDIR(n->inode->base.mode)) return 0;
    char sub[PATH_MAX];
    for (const sqfs_tree_node_t* c = n->children; c; c = c->next)
        if (child_path(sub, sizeof sub, path, node_name(c)) && wanted(c, sub, pattern)) return 1;
    return 0;
}

// Creates each child of `parent` (at `path` in the image) inside the folder
// `dir`, which this program opened itself: nothing is followed out of it.
// With a pattern, only what matches it and the folders on its way.
static int extract_children(const sqfs_tree_node_t* parent, int dir, const char* path, const char* pattern) {
    for (const sqfs_tree_node_t* n = parent->children; n; n = n->next) {
        const char* name = node_name(n);
        char here[PATH_MAX];
        if (!sane_name(name) || !child_path(here, sizeof here, path, name)) {
            fprintf(stderr, "%s: the image holds an unusable name\n", program_name);
            return -1;
        }
        if (pattern && !wanted(n, here, pattern)) continue;
        const char* below = pattern && fnmatch(pattern, here, 0) != 0 ? pattern : NULL;
        const mode_t mode = n->inode->base.mode;
        int r = 0;
        if (S_ISDIR(mode)) {
            const int sub = folder_in(dir, name);
            r = sub < 0 ? -1 : extract_children(n, sub, here, below);
            if (sub >= 0) {
                if (r == 0) r = fchmod(sub, mode & 0777);
                if (r == 0 && sync_extracted) r = fsync(sub);
                close(sub);
            }
        } else if (S_ISREG(mode)) {
            r = extract_file(n, dir, name);
        } else if (S_ISLNK(mode)) {
            char target[PATH_MAX];
            r = link_target(n, target, sizeof target);
            if (r == 0 && symlinkat(target, dir, name) != 0)
                r = errno == EEXIST && replace_entry(dir, name) == 0 ? symlinkat(target, dir, name) : -1;
        }  // devices, pipes and sockets are left out
        if (r != 0) {
            fprintf(stderr, "%s: cannot extract %s: %s\n", program_name, here, strerror(errno));
            return -1;
        }
    }
    return 0;
}

static int extract_to(const char* folder, const char* pattern) {
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    const int r = extract_children(the_image.root, dir, "", pattern);
    close(dir);
    return r;
}

// ---- the FUSE file system --------------------------------------------------

static const sqfs_tree_node_t* lookup(const char* path) {
    const sqfs_tree_node_t* at = the_image.root;
    while (*path == '/') ++path;
    while (*path && at) {
        const char* end = strchrnul(path, '/');
        const size_t length = (size_t)(end - path);
        const sqfs_tree_node_t* n = at->children;
        while (n && !(strlen(node_name(n)) == length && memcmp(node_name(n), path, length) == 0)) n = n->next;
        at = n;
        path = end;
        while (*path == '/') ++path;
    }
    return at;
}

static void fill_stat(const sqfs_tree_node_t* n, struct stat* st) {
    memset(st, 0, sizeof *st);
    st->st_mode = n->inode->base.mode;
    st->st_ino = n->inode->base.inode_number;
    st->st_nlink = 1;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_mtime = n->inode->base.mod_time;
    if (S_ISREG(st->st_mode)) st->st_size = (off_t)file_size(n);
    if (S_ISLNK(st->st_mode)) {
        char target[PATH_MAX];
        if (link_target(n, target, sizeof target) == 0) st->st_size = (off_t)strlen(target);
    }
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
}

static int fs_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    const sqfs_tree_node_t* n = lookup(path);
    if (!n) return -ENOENT;
    fill_stat(n, st);
    return 0;
}

static int fs_readlink(const char* path, char* out, size_t room) {
    const sqfs_tree_node_t* n = lookup(path);
    if (!n) return -ENOENT;
    if (!S_ISLNK(n->inode->base.mode)) return -EINVAL;
    return link_target(n, out, room) == 0 ? 0 : -ENAMETOOLONG;
}

static int fs_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset, (void)fi, (void)flags;
    const sqfs_tree_node_t* dir = lookup(path);
    if (!dir) return -ENOENT;
    if (!is_dir(dir)) return -ENOTDIR;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    for (const sqfs_tree_node_t* n = dir->children; n; n = n->next) {
        struct stat st;
        fill_stat(n, &st);
        if (fill(buf, node_name(n), &st, 0, 0)) break;
    }
    return 0;
}

static int fs_open(const char* path, struct fuse_file_info* fi) {
    const sqfs_tree_node_t* n = lookup(path);
    if (!n) return -ENOENT;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) return -EROFS;
    if (!S_ISREG(n->inode->base.mode)) return -EISDIR;
    fi->fh = (uint64_t)(uintptr_t)n;
    fi->keep_cache = 1;
    return 0;
}

// Reads are served by several threads at once (the program's page faults and
// the warming below). A data reader keeps the block it decompressed last and
// is not to be shared, so each read borrows one from a pool, made with a
// decompressor of its own as more reads run at once; at most a few dozen
// (the threads FUSE runs), each about two blocks of memory.
typedef struct pooled_reader {
    sqfs_data_reader_t* reader;
    sqfs_compressor_t* compressor;  // the reader's; it does not own it
    struct pooled_reader* next;
} pooled_reader;

static pthread_mutex_t readers_lock = PTHREAD_MUTEX_INITIALIZER;
static pooled_reader* free_readers;

static pooled_reader* borrow_reader(void) {
    pthread_mutex_lock(&readers_lock);
    pooled_reader* p = free_readers;
    if (p) free_readers = p->next;
    pthread_mutex_unlock(&readers_lock);
    if (p) return p;
    p = calloc(1, sizeof *p);
    if (!p) return NULL;
    if (sqfs_compressor_create(&the_image.config, &p->compressor) == 0)
        p->reader = sqfs_data_reader_create(the_image.file, the_image.super.block_size, p->compressor, 0);
    if (!p->reader || sqfs_data_reader_load_fragment_table(p->reader, &the_image.super) != 0) {
        sqfs_destroy(p->reader);
        sqfs_destroy(p->compressor);
        free(p);
        return NULL;
    }
    return p;
}

static void return_reader(pooled_reader* p) {
    pthread_mutex_lock(&readers_lock);
    p->next = free_readers;
    free_readers = p;
    pthread_mutex_unlock(&readers_lock);
}

static int fs_read(const char* path, char* out, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    const sqfs_tree_node_t* n = (const sqfs_tree_node_t*)(uintptr_t)fi->fh;
    const sqfs_u64 total = file_size(n);
    if (offset < 0 || (sqfs_u64)offset >= total) return 0;
    if (size > INT_MAX) size = INT_MAX;
    pooled_reader* p = borrow_reader();
    if (!p) return -ENOMEM;
    const sqfs_s32 got = sqfs_data_reader_read(p->reader, n->inode, (sqfs_u64)offset, out, (sqfs_u32)size);
    return_reader(p);
    return got < 0 ? -EIO : got;
}

// The image never changes while it is mounted: the kernel may keep every
// lookup, miss and attribute, and the loader's searches of the library folder
// cost one round trip each at most.
static void* fs_init(struct fuse_conn_info* conn, struct fuse_config* config) {
    (void)conn;
    config->entry_timeout = 86400;
    config->negative_timeout = 86400;
    config->attr_timeout = 86400;
    config->kernel_cache = 1;
    return NULL;
}

static const struct fuse_operations kOperations = {
    .init = fs_init,
    .getattr = fs_getattr,
    .readlink = fs_readlink,
    .open = fs_open,
    .read = fs_read,
    .readdir = fs_readdir,
};

// Serves the image at `mountpoint` until told to stop; writes one byte to
// `ready` once mounted (1) or when mounting failed (0).
static int serve(const char* mountpoint, int ready) {
    // Out of the terminal's process group (Ctrl-C reaches the program, not the
    // file system it runs from), and gone when the runtime is.
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, NULL);
    char* argv[] = {(char*)program_name, "-o", "ro,nosuid,nodev,default_permissions", NULL};
    struct fuse_args args = FUSE_ARGS_INIT(3, argv);
    struct fuse* fuse = fuse_new(&args, &kOperations, sizeof kOperations, NULL);
    char ok = fuse && fuse_mount(fuse, mountpoint) == 0;
    if (ok && fuse_set_signal_handlers(fuse_get_session(fuse)) != 0) {
        fuse_unmount(fuse);
        ok = 0;
    }
    if (write(ready, &ok, 1) != 1 || !ok) _exit(1);
    close(ready);
    // Threads made as requests wait, a few kept idle for the next burst.
    struct fuse_loop_config loop = {.clone_fd = 0, .max_idle_threads = 4};
    fuse_loop_mt(fuse, &loop);
    fuse_remove_signal_handlers(fuse_get_session(fuse));
    fuse_unmount(fuse);
    fuse_destroy(fuse);
    _exit(0);
}

// ---- temporary folders -------------------------------------------------------

static const char* temp_root(void) {
    const char* tmp = getenv("TMPDIR");
    return tmp && tmp[0] == '/' ? tmp : "/tmp";
}

static int remove_entry(const char* path, const struct stat* st, int flag, struct FTW* ftw) {
    (void)st, (void)flag, (void)ftw;
    return remove(path);
}

static void remove_tree(const char* folder) { nftw(folder, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT); }

// A new folder `<tmp>/<prefix>XXXXXX`, holding the lock file, locked: the
// lock is taken under another name and renamed into place, so a sweep never
// sees an unlocked lock of a live folder. Returns the lock's descriptor.
static int make_temp_folder(const char* prefix, char* out, size_t room) {
    const char* tmp = temp_root();
    if (snprintf(out, room, "%s/%sXXXXXX", tmp, prefix) >= (int)room || !mkdtemp(out)) {
        fprintf(stderr, "%s: cannot make a folder in %s: %s\n", program_name, tmp, strerror(errno));
        return -1;
    }
    const int dir = open(out, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int lock = dir < 0 ? -1 : openat(dir, kLockTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    const int ok = lock >= 0 && flock(lock, LOCK_EX) == 0 && renameat(dir, kLockTempName, dir, kLockName) == 0;
    if (dir >= 0) close(dir);
    if (!ok) {
        fprintf(stderr, "%s: cannot lock %s: %s\n", program_name, out, strerror(errno));
        if (lock >= 0) close(lock);
        remove_tree(out);
        return -1;
    }
    return lock;
}

// Whether `name` is `prefix` and mkdtemp's six characters.
static int temp_name(const char* name, const char* prefix) {
    const size_t length = strlen(prefix);
    return strncmp(name, prefix, length) == 0 && strlen(name + length) == 6 && !strchr(name + length, '/');
}

// Removes this user's temporary folders that a killed or crashed run left:
// those whose lock file nobody holds. A folder without a lock file (being
// made, or mounted over) is left alone.
static void sweep_temp_folders(void) {
    const char* tmp = temp_root();
    DIR* dir = opendir(tmp);
    if (!dir) return;
    for (struct dirent* e; (e = readdir(dir));) {
        if (!temp_name(e->d_name, kExtractedPrefix) && !temp_name(e->d_name, kMountPrefix)) continue;
        struct stat st;
        if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != getuid())
            continue;
        const int folder = openat(dirfd(dir), e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int lock = openat(folder, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        if (lock < 0) continue;
        if (flock(lock, LOCK_EX | LOCK_NB) == 0) {
            char path[PATH_MAX];
            if (snprintf(path, sizeof path, "%s/%s", tmp, e->d_name) < (int)sizeof path) remove_tree(path);
        }
        close(lock);
    }
    closedir(dir);
}

// ---- running AppRun ----------------------------------------------------------

static volatile sig_atomic_t the_program = 0;

// Passes a signal that a process sent the runtime (a task manager's End, a
// service manager's stop) on to the program; the terminal's own signals reach
// the program's process group by themselves.
static void forward_signal(int sig, siginfo_t* info, void* context) {
    (void)context;
    if (info->si_code == SI_KERNEL) return;
    const pid_t pid = the_program;
    if (pid > 0) kill(pid, sig);
}

static const int kForwarded[] = {SIGTERM, SIGINT, SIGHUP};

static int run_app(const char* appdir, int argc, char** argv) {
    char apprun[PATH_MAX];
    if (snprintf(apprun, sizeof apprun, "%s/AppRun", appdir) >= (int)sizeof apprun) return 127;
    setenv("APPDIR", appdir, 1);
    // Held back until the handlers know the program.
    sigset_t forwarded, before;
    sigemptyset(&forwarded);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) sigaddset(&forwarded, kForwarded[i]);
    sigprocmask(SIG_BLOCK, &forwarded, &before);
    const pid_t runtime = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, NULL);
        return 127;
    }
    if (pid == 0) {
        // A killed runtime takes the program with it: nothing is left running
        // from a folder that the next start removes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != runtime) _exit(127);
        sigprocmask(SIG_SETMASK, &before, NULL);
        argv[0] = apprun;
        (void)argc;
        execv(apprun, argv);
        fprintf(stderr, "%s: cannot run %s: %s\n", program_name, apprun, strerror(errno));
        _exit(127);
    }
    the_program = pid;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = forward_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < sizeof kForwarded / sizeof kForwarded[0]; ++i) sigaction(kForwarded[i], &action, NULL);
    sigprocmask(SIG_SETMASK, &before, NULL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    the_program = 0;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

static int extract_and_run(int argc, char** argv) {
    char folder[PATH_MAX];
    const int lock = make_temp_folder(kExtractedPrefix, folder, sizeof folder);
    if (lock < 0) return 127;
    int status = 127;
    if (extract_to(folder, NULL) == 0) status = run_app(folder, argc, argv);
    remove_tree(folder);
    close(lock);
    return status;
}

typedef struct {
    char folder[PATH_MAX];
    int lock;
    pid_t server;
} mounted_image;

// Mounts the image on a new folder served by a child process; -1 when FUSE
// cannot (the folder is removed again).
static int mount_image(mounted_image* m) {
    m->lock = make_temp_folder(kMountPrefix, m->folder, sizeof m->folder);
    if (m->lock < 0) return -1;
    int pipe_fds[2];
    char ok = 0;
    m->server = -1;
    if (pipe2(pipe_fds, O_CLOEXEC) == 0) {
        m->server = fork();
        if (m->server == 0) {
            close(pipe_fds[0]);
            serve(m->folder, pipe_fds[1]);
        }
        close(pipe_fds[1]);
        if (m->server > 0 && read(pipe_fds[0], &ok, 1) != 1) ok = 0;
        close(pipe_fds[0]);
        if (m->server > 0 && !ok) waitpid(m->server, NULL, 0);
    }
    if (!ok) {
        remove_tree(m->folder);
        close(m->lock);
        return -1;
    }
    return 0;
}

static void unmount_image(mounted_image* m) {
    kill(m->server, SIGTERM);
    while (waitpid(m->server, NULL, 0) < 0 && errno == EINTR) {
    }
    remove_tree(m->folder);
    close(m->lock);
}

// ---- warming the program's files ----------------------------------------------

// While the program starts, a few threads read its own files (the program and
// the libraries it carries) through the mount, in large pieces: the kernel
// keeps what the mount served (kernel_cache), so most of the loader's page
// faults find their pages in memory instead of each waiting for a round trip
// to the file system and a block decompressed on its way.
enum { kWarmPiece = 2 << 20, kWarmFiles = 64, kWarmThreads = 4 };

typedef struct {
    char paths[kWarmFiles][PATH_MAX];
    sqfs_u64 sizes[kWarmFiles];
    size_t files;
    size_t pieces;  // of kWarmPiece, over the files in turn
    size_t next;    // the next piece to read, taken under `lock`
    pthread_mutex_t lock;
    pthread_t threads[kWarmThreads];
    size_t started;
} warming;

// Named here, opened by the threads: the program is started before any of
// the round trips an open costs.
static void add_warm_files(warming* w, const sqfs_tree_node_t* dir, const char* path, const char* mount) {
    for (const sqfs_tree_node_t* n = dir->children; n && w->files < kWarmFiles; n = n->next) {
        if (!S_ISREG(n->inode->base.mode)) continue;
        char* full = w->paths[w->files];
        if (snprintf(full, PATH_MAX, "%s/%s/%s", mount, path, node_name(n)) >= PATH_MAX) continue;
        w->sizes[w->files] = file_size(n);
        w->pieces += (size_t)((file_size(n) + kWarmPiece - 1) / kWarmPiece);
        ++w->files;
    }
}

static void* warm_pieces(void* arg) {
    warming* w = arg;
    enum { kBuffer = 256 << 10 };
    char* buffer = malloc(kBuffer);
    if (!buffer) return NULL;
    int fd = -1;
    size_t open_file = 0;
    for (;;) {
        pthread_mutex_lock(&w->lock);
        const size_t piece = w->next < w->pieces ? w->next++ : w->pieces;
        pthread_mutex_unlock(&w->lock);
        if (piece == w->pieces) break;
        size_t file = 0, first = piece;
        for (;; ++file) {
            const size_t in_file = (size_t)((w->sizes[file] + kWarmPiece - 1) / kWarmPiece);
            if (first < in_file) break;
            first -= in_file;
        }
        if (fd < 0 || open_file != file) {
            if (fd >= 0) close(fd);
            fd = open(w->paths[file], O_RDONLY | O_CLOEXEC);
            open_file = file;
            if (fd < 0) continue;
        }
        const sqfs_u64 end = w->sizes[file] < (sqfs_u64)(first + 1) * kWarmPiece ? w->sizes[file]
                                                                                 : (sqfs_u64)(first + 1) * kWarmPiece;
        for (sqfs_u64 at = (sqfs_u64)first * kWarmPiece; at < end;) {
            const ssize_t got = pread(fd, buffer, kBuffer, (off_t)at);
            if (got <= 0) break;
            at += (sqfs_u64)got;
        }
    }
    if (fd >= 0) close(fd);
    free(buffer);
    return NULL;
}

static void start_warming(warming* w, const char* mount) {
    memset(w, 0, sizeof *w);
    pthread_mutex_init(&w->lock, NULL);
    static const char* const kFolders[] = {"usr/bin", "usr/lib/wrenfold"};
    for (size_t i = 0; i < sizeof kFolders / sizeof kFolders[0]; ++i) {
        const sqfs_tree_node_t* dir = lookup(kFolders[i]);
        if (dir && is_dir(dir)) add_warm_files(w, dir, kFolders[i], mount);
    }
    // One core is left to the program itself.
    long cores = sysconf(_SC_NPROCESSORS_ONLN) - 1;
    if (cores > kWarmThreads) cores = kWarmThreads;
    // The threads take no signal: the runtime's handlers run on its main thread.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    for (long i = 0; i < cores; ++i)
        if (pthread_create(&w->threads[w->started], NULL, warm_pieces, w) == 0) ++w->started;
    pthread_sigmask(SIG_SETMASK, &before, NULL);
}

static void finish_warming(warming* w) {
    for (size_t i = 0; i < w->started; ++i) pthread_join(w->threads[i], NULL);
}

// ---- the copy kept in the cache ---------------------------------------------

// A start runs the program from a copy of the image in the user's cache
// ($XDG_CACHE_HOME/wrenfold-appimage, else ~/.cache/wrenfold-appimage), made
// by the first start of this file: from the mount, every start read the
// program's pages through FUSE and decompressed them again, about a quarter
// of the window's start on two cores (bench appimage_start). A copy is named
// by the AppImage file's identity (device, inode, size, modification and
// change times), which an update or any rewrite of the file changes. It is
// made as "new-XXXXXX", each file and folder synced, and renamed to its name
// whole. Each start holds a shared lock on its copy's lock file (fcntl's
// open-file locks, which turn exclusive into shared at once); a start removes
// the other copies whose lock nobody holds (other versions, no longer run),
// renamed "gone-..." first so that a removal cut short is never taken for a
// copy, and unfinished ones whose maker died.
static const char kCacheFolder[] = "wrenfold-appimage";
static const char kCopyPrefix[] = "run-";
static const char kNewPrefix[] = "new-";
static const char kGonePrefix[] = "gone-";

static int open_lock(int fd, short type, int wait) {
    struct flock l;
    memset(&l, 0, sizeof l);
    l.l_type = type;
    l.l_whence = SEEK_SET;
    int r;
    while ((r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &l)) != 0 && errno == EINTR) {
    }
    return r;
}

// The cache folder, made where missing, as a descriptor and its path; -1
// when there is none this user alone may write (nothing is said: the mount
// serves instead).
static int cache_root(char* path, size_t room) {
    const char* xdg = getenv("XDG_CACHE_HOME");
    const char* home = getenv("HOME");
    char parent[PATH_MAX];
    int w;
    if (xdg && xdg[0] == '/')
        w = snprintf(parent, sizeof parent, "%s", xdg);
    else if (home && home[0] == '/')
        w = snprintf(parent, sizeof parent, "%s/.cache", home);
    else
        return -1;
    if (w < 0 || (size_t)w >= sizeof parent || snprintf(path, room, "%s/%s", parent, kCacheFolder) >= (int)room)
        return -1;
    if (mkdir(parent, 0700) != 0 && errno != EEXIST) return -1;
    if (mkdir(path, 0700) != 0 && errno != EEXIST) return -1;
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st;
    struct statvfs vfs;
    // Another user's folder, or one others may write to, could hand the
    // program any code; a folder where nothing may run is of no use.
    if (fd < 0 || fstat(fd, &st) != 0 || st.st_uid != getuid() || (st.st_mode & 022) != 0 || fstatvfs(fd, &vfs) != 0 ||
        (vfs.f_flag & ST_NOEXEC) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// The name of this file's copy: its identity, which changes when the file does.
static int copy_name(const char* self, char* out, size_t room) {
    struct stat st;
    if (stat(self, &st) != 0) return -1;
    const int w = snprintf(out, room, "%s%llx-%llx-%llx-%llx.%lx-%llx.%lx", kCopyPrefix, (unsigned long long)st.st_dev,
                           (unsigned long long)st.st_ino, (unsigned long long)st.st_size,
                           (unsigned long long)st.st_mtim.tv_sec, (unsigned long)st.st_mtim.tv_nsec,
                           (unsigned long long)st.st_ctim.tv_sec, (unsigned long)st.st_ctim.tv_nsec);
    return w > 0 && (size_t)w < room ? 0 : -1;
}

// Takes `name` in `root` for this run: its lock held shared (the descriptor
// is returned), and still the folder of that name once the lock is had (a
// removal that held it first has taken it away). -1 when there is none.
static int take_copy(int root, const char* name) {
    const int dir = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return -1;
    const int lock = openat(dir, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    struct stat held, named;
    const int ok = lock >= 0 && open_lock(lock, F_RDLCK, 1) == 0 && fstat(dir, &held) == 0 &&
                   fstatat(root, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_ino == named.st_ino &&
                   held.st_dev == named.st_dev;
    close(dir);
    if (!ok) {
        if (lock >= 0) close(lock);
        return -1;
    }
    return lock;
}

// Removes the copies in `root` that no run holds, but `keep`: finished ones
// of other files (or of this file before it changed), and unfinished ones
// whose maker is gone.
static void sweep_copies(int root, const char* root_path, const char* keep) {
    const int fd = dup(root);
    DIR* dir = fd < 0 ? NULL : fdopendir(fd);
    if (!dir) {
        if (fd >= 0) close(fd);
        return;
    }
    for (struct dirent* e; (e = readdir(dir));) {
        const char* name = e->d_name;
        char path[PATH_MAX];
        if (snprintf(path, sizeof path, "%s/%s", root_path, name) >= (int)sizeof path) continue;
        if (strncmp(name, kGonePrefix, strlen(kGonePrefix)) == 0) {
            remove_tree(path);
            continue;
        }
        if ((strncmp(name, kCopyPrefix, strlen(kCopyPrefix)) != 0 && strncmp(name, kNewPrefix, strlen(kNewPrefix)) != 0) ||
            strcmp(name, keep) == 0)
            continue;
        const int folder = openat(root, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (folder < 0) continue;
        const int lock = openat(folder, kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        close(folder);
        if (lock < 0) continue;  // being made: its lock is not in place yet
        if (open_lock(lock, F_WRLCK, 0) == 0) {
            char gone[PATH_MAX];
            if (snprintf(gone, sizeof gone, "%s/%s%d-%s", root_path, kGonePrefix, (int)getpid(), name) < (int)sizeof gone &&
                rename(path, gone) == 0)
                remove_tree(gone);
        }
        close(lock);
    }
    closedir(dir);
}

// Makes this file's copy as `name` in `root`; the lock of the copy in use
// (this one, or one that another start finished first), or -1 with the
// unfinished copy removed.
static int make_copy(int root, const char* root_path, const char* name) {
    char folder[PATH_MAX];
    if (snprintf(folder, sizeof folder, "%s/%sXXXXXX", root_path, kNewPrefix) >= (int)sizeof folder || !mkdtemp(folder))
        return -1;
    const int dir = open(folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    const int lock = dir < 0 ? -1 : openat(dir, kLockTempName, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    int ok = lock >= 0 && open_lock(lock, F_WRLCK, 0) == 0 && renameat(dir, kLockTempName, dir, kLockName) == 0;
    if (dir >= 0) close(dir);
    if (ok) {
        sync_extracted = 1;
        ok = extract_to(folder, NULL) == 0;
        sync_extracted = 0;
    }
    if (ok) {
        if (renameat(root, folder + strlen(root_path) + 1, root, name) == 0) {
            // The name itself on disk, then the lock made shared for this run.
            ok = fsync(root) == 0 && open_lock(lock, F_RDLCK, 0) == 0;
            if (ok) return lock;
            char path[PATH_MAX];
            if (snprintf(path, sizeof path, "%s/%s", root_path, name) < (int)sizeof path) remove_tree(path);
            close(lock);
            return -1;
        }
        if (errno != EEXIST && errno != ENOTEMPTY) ok = 0;
    }
    remove_tree(folder);
    if (lock >= 0) close(lock);
    // Another start made it first: that one serves.
    return ok ? take_copy(root, name) : -1;
}

// Runs AppRun from this file's copy in the cache, made where there is none;
// -1 when no copy can be had (the mount serves instead).
static int cached_run(const char* self, int argc, char** argv) {
    char root_path[PATH_MAX], name[NAME_MAX + 1], appdir[PATH_MAX];
    const int root = cache_root(root_path, sizeof root_path);
    if (root < 0) return -1;
    int lock = -1;
    if (copy_name(self, name, sizeof name) == 0 &&
        snprintf(appdir, sizeof appdir, "%s/%s", root_path, name) < (int)sizeof appdir) {
        lock = take_copy(root, name);
        sweep_copies(root, root_path, name);
        if (lock < 0) lock = make_copy(root, root_path, name);
    }
    close(root);
    if (lock < 0) return -1;
    const int status = run_app(appdir, argc, argv);
    close(lock);
    return status;
}

static int mount_and_run(int argc, char** argv) {
    mounted_image m;
    if (mount_image(&m) != 0) return -1;
    static warming w;  // large: the files' names
    start_warming(&w, m.folder);
    const int status = run_app(m.folder, argc, argv);
    finish_warming(&w);
    unmount_image(&m);
    return status;
}

// --appimage-mount: the folder on standard output, then served until a
// signal ends the runtime or the file system ends.
static int mount_and_wait(void) {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGINT);
    sigaddset(&wanted, SIGTERM);
    sigaddset(&wanted, SIGHUP);
    sigaddset(&wanted, SIGCHLD);
    sigprocmask(SIG_BLOCK, &wanted, NULL);
    mounted_image m;
    if (mount_image(&m) != 0) {
        fprintf(stderr, "%s: FUSE could not mount the image\n", program_name);
        return 1;
    }
    printf("%s\n", m.folder);
    fflush(stdout);
    for (;;) {
        int sig = 0;
        if (sigwait(&wanted, &sig) != 0) continue;
        if (sig != SIGCHLD || waitpid(m.server, NULL, WNOHANG) == m.server) break;
    }
    unmount_image(&m);
    return 0;
}

static void print_help(void) {
    printf("Usage: %s [--appimage-OPTION | ARGUMENT...]\n"
           "Runs the application inside this AppImage with the arguments given.\n\n"
           "  --appimage-extract [PATTERN]\n"
           "                              extract the image (or the paths matching PATTERN,\n"
           "                              e.g. 'usr/share/doc/*') into ./squashfs-root\n"
           "  --appimage-extract-and-run  run from a temporary copy instead of the cache's\n"
           "                              copy or a FUSE mount\n"
           "  --appimage-mount            mount the image, print where, and wait for Ctrl-C\n"
           "  --appimage-offset           print where the image starts in this file\n"
           "  --appimage-help             print this help\n"
           "  --appimage-version          print the runtime's version\n",
           program_name);
}

int main(int argc, char** argv) {
    char self[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0) {
        fprintf(stderr, "%s: cannot find its own file\n", program_name);
        return 127;
    }
    self[length] = '\0';
    program_name = strrchr(self, '/') ? strrchr(self, '/') + 1 : self;
    const char* mode = argc > 1 ? argv[1] : "";

    if (strcmp(mode, "--appimage-help") == 0) {
        print_help();
        return 0;
    }
    if (strcmp(mode, "--appimage-version") == 0) {
        printf("Wrenfold AppImage runtime %s\n", WRENFOLD_RUNTIME_VERSION);
        return 0;
    }
    if (strcmp(mode, "--appimage-offset") == 0) {
        const int fd = open(self, O_RDONLY | O_CLOEXEC);
        sqfs_u64 offset = 0;
        if (fd < 0 || image_offset(fd, &offset) != 0) return 1;
        printf("%llu\n", (unsigned long long)offset);
        return 0;
    }
    const int known = strcmp(mode, "--appimage-extract") == 0 || strcmp(mode, "--appimage-extract-and-run") == 0 ||
                      strcmp(mode, "--appimage-mount") == 0;
    if (strncmp(mode, "--appimage-", 11) == 0 && !known) {
        fprintf(stderr, "%s: unknown option %s (see --appimage-help)\n", program_name, mode);
        return 1;
    }
    if (image_open(self, &the_image) != 0) return 127;
    if (strcmp(mode, "--appimage-extract") == 0) {
        // Into the folder an earlier extraction made, as other runtimes do.
        if (mkdir("squashfs-root", 0755) != 0 && errno != EEXIST) {
            fprintf(stderr, "%s: cannot make squashfs-root here: %s\n", program_name, strerror(errno));
            return 1;
        }
        if (extract_to("squashfs-root", argc > 2 ? argv[2] : NULL) != 0) {
            fprintf(stderr, "%s: cannot extract into squashfs-root: %s\n", program_name, strerror(errno));
            return 1;
        }
        return 0;
    }
    sweep_temp_folders();
    if (strcmp(mode, "--appimage-mount") == 0) return mount_and_wait();

    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) setenv("OWD", cwd, 1);
    setenv("APPIMAGE", self, 1);
    setenv("ARGV0", argv[0], 1);

    const char* forced = getenv("APPIMAGE_EXTRACT_AND_RUN");
    if (strcmp(mode, "--appimage-extract-and-run") == 0) {
        argv[1] = argv[0];
        return extract_and_run(argc - 1, argv + 1);
    }
    const char* cache = getenv("WRENFOLD_APPIMAGE_CACHE");
    if (!(forced && strcmp(forced, "1") == 0) && !(cache && strcmp(cache, "0") == 0)) {
        const int status = cached_run(self, argc, argv);
        if (status >= 0) return status;
    }
    if (!(forced && strcmp(forced, "1") == 0)) {
        const int status = mount_and_run(argc, argv);
        if (status >= 0) return status;
        fprintf(stderr, "%s: FUSE could not mount the image; running from a temporary copy instead\n", program_name);
    }
    return extract_and_run(argc, argv);
}
