#pragma once

// A small ext4 disk of its own that a test can cut the power of: a sparse
// image file made with mkfs.ext4, loop-mounted over a chosen folder (for a
// headless runner, its data folder: the launcher's home and the launcher
// folders a player imports from). With the runner stopped (SIGSTOP) at a
// state the test chose, cut() copies the image's backing file, kills the
// runner, unmounts the original, repairs the copy with `e2fsck -fy` as a boot
// would, and mounts the copy in the same place, so the next runner starts on
// what a machine switched off at that moment would find.
//
// Why the copy stands for a power cut: the backing file holds only what the
// file system has written back to its device. Data still in the page cache
// (a file written without fsync: its blocks are not even allocated yet under
// ext4's delayed allocation) are not in it, while metadata that a journal
// commit wrote are, so a new file comes back with its name and 0 bytes, as
// after a real cut. The kernel writes dirty data back only after
// vm.dirty_expire_centisecs (30 s by default) or under memory pressure, and
// the copy is taken well within a second of the stop, while nothing of the
// runner runs; the test itself never syncs the disk after settle() (no
// sync(1), no syncfs), so what reaches the copy is what the launcher made
// durable and what the journal committed on its own.
//
// What it cannot show: a drive's own volatile cache (every write the loop
// device takes is in the backing file at once), sectors torn in the middle of a
// write, and writes the device reorders past a flush; a cut that lands while
// the kernel itself is writing back, or after a sync(2) of another process
// of the machine, finds more on the disk than the launcher made durable: it
// can then miss a fault, never make one up.
//
// Needs root, loop devices, mkfs.ext4 and e2fsck (e2fsprogs); where the
// kernel or the machine refuses, mounted() is false and the test skips with
// skip_reason(). The image is small (sparse: it takes room only for what is
// written) and goes with the object; nothing below path() outlives it.
//
//   PowerCutDisk disk(home / "data");
//   if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
//   … fixtures, then disk.settle() …
//   HeadlessSession s(home, …);  s.send(…);  … wait for the chosen state …
//   s.stop();
//   HeadlessRun before_the_cut = disk.cut(s);   // the copy is at disk.path() now
//   HeadlessSession next(home, …);

#include <fcntl.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/headless.hpp"
#include "support/run_tool.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::testing {

namespace power_cut_detail {

using wrenfold::testing::run_tool;

// Copies `from` to a new file `to` block by block, keeping its holes: what
// the loop device wrote, read through the backing file system's cache.
inline void copy_sparse(const std::filesystem::path& from, const std::filesystem::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) throw std::runtime_error("cannot open " + from.string() + ": " + std::strerror(errno));
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) {
        ::close(in);
        throw std::runtime_error("cannot create " + to.string() + ": " + std::strerror(errno));
    }
    struct stat st {};
    ::fstat(in, &st);
    std::vector<char> buf(1 << 20);
    bool ok = ::ftruncate(out, st.st_size) == 0;
    for (off_t at = 0; ok && at < st.st_size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) break;  // only a hole is left
        const off_t hole = ::lseek(in, data, SEEK_HOLE);
        for (off_t pos = data; ok && pos < hole;) {
            const auto want = static_cast<std::size_t>(std::min<off_t>(hole - pos, static_cast<off_t>(buf.size())));
            const ssize_t n = ::pread(in, buf.data(), want, pos);
            ok = n > 0 && ::pwrite(out, buf.data(), static_cast<std::size_t>(n), pos) == n;
            pos += n > 0 ? n : 0;
        }
        at = hole;
    }
    ::close(in);
    ::close(out);
    if (!ok) throw std::runtime_error("cannot copy " + from.string() + " to " + to.string());
}

}  // namespace power_cut_detail

class PowerCutDisk {
  public:
    // An ext4 file system of `mib` MiB (sparse) mounted at `mount_point`,
    // which is made if missing and must be empty.
    explicit PowerCutDisk(std::filesystem::path mount_point, unsigned mib = 96)
        : mount_point_(std::move(mount_point)) {
        if (::geteuid() != 0) {
            reason_ = "a power cut needs root to mount a loop device";
            return;
        }
        std::filesystem::create_directories(mount_point_);
        image_ = dir_ / "disk-0.img";
        {
            const int fd = ::open(image_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0 || ::ftruncate(fd, off_t{mib} << 20) != 0) {
                reason_ = std::string("cannot make the disk image: ") + std::strerror(errno);
                if (fd >= 0) ::close(fd);
                return;
            }
            ::close(fd);
        }
        // A journal of 4 MiB keeps the image (and each copy) small.
        const int made = power_cut_detail::run_tool(
            {"mkfs.ext4", "-q", "-F", "-b", "4096", "-J", "size=4", image_.string()}, log_path());
        if (made != 0) {
            reason_ = made < 0 ? "mkfs.ext4 is missing (e2fsprogs)" : "mkfs.ext4 failed: " + log();
            return;
        }
        if (!mount_image()) reason_ = "cannot loop-mount an ext4 image here: " + log();
    }
    PowerCutDisk(const PowerCutDisk&) = delete;
    PowerCutDisk& operator=(const PowerCutDisk&) = delete;
    ~PowerCutDisk() {
        if (mounted_ && ::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return mount_point_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return mount_point_ / p; }

    // Everything written so far reaches the disk, as files a player had long
    // before would have: call it after the fixtures, before the operation.
    void settle() const {
        const int fd = ::open(mount_point_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) {
            (void)::syncfs(fd);
            ::close(fd);
        }
    }

    // The power goes: `stopped` (a runner on this disk stopped with
    // HeadlessSession::stop()) is killed after the image was copied, and the
    // repaired copy is mounted at path() in place of the original. Gives what
    // the runner had written by then. Throws when the copy cannot be made,
    // repaired or mounted.
    HeadlessRun cut(HeadlessSession& stopped) {
        const std::filesystem::path copy = dir_ / ("disk-" + std::to_string(++cuts_) + ".img");
        power_cut_detail::copy_sparse(image_, copy);
        HeadlessRun run = stopped.kill();
        if (::umount2(mount_point_.c_str(), 0) != 0) ::umount2(mount_point_.c_str(), MNT_DETACH);
        mounted_ = false;
        std::error_code ec;
        std::filesystem::remove(image_, ec);
        image_ = copy;
        // 1: errors fixed, 2: fixed and a reboot asked for; anything more is a disk no boot would mount.
        const int checked = power_cut_detail::run_tool({"e2fsck", "-fy", image_.string()}, log_path());
        if (checked < 0 || checked > 2)
            throw std::runtime_error("e2fsck left the copy broken (" + std::to_string(checked) + "): " + log());
        if (!mount_image()) throw std::runtime_error("cannot mount the copy: " + log());
        return run;
    }

    // What mkfs, mount and e2fsck said, for a failure's message.
    std::string log() const { return read_file(log_path()); }

  private:
    std::filesystem::path log_path() const { return dir_ / "tools.log"; }
    bool mount_image() {
        mounted_ = power_cut_detail::run_tool({"mount", "-t", "ext4", "-o", "loop", image_.string(),
                                               mount_point_.string()},
                                              log_path()) == 0;
        return mounted_;
    }

    TempDir dir_{"power-cut"};
    std::filesystem::path mount_point_;
    std::filesystem::path image_;
    bool mounted_ = false;
    int cuts_ = 0;
    std::string reason_;
};

}  // namespace wrenfold::testing
