#pragma once

// A small tmpfs of its own for full-disk and read-only cases: mounted over a
// fresh folder, filled to leave a chosen number of bytes, remounted read-only
// on demand and unmounted when the object goes. Mounting needs root (the
// tests run as root in CI); where the kernel refuses, mounted() is false and
// the test skips with skip_reason().

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "support/temp_dir.hpp"

namespace wrenfold::testing {

class SmallDisk {
  public:
    // A tmpfs of `mib` MiB at path().
    explicit SmallDisk(unsigned mib = 8, const std::string& tag = "disk") : dir_(tag) {
        path_ = dir_.path() / "mnt";
        std::filesystem::create_directories(path_);
        const std::string options = "size=" + std::to_string(mib) + "m,mode=0755";
        if (::mount("tmpfs", path_.c_str(), "tmpfs", 0, options.c_str()) == 0)
            mounted_ = true;
        else
            reason_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    ~SmallDisk() {
        if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
    }

    bool mounted() const { return mounted_; }
    const std::string& skip_reason() const { return reason_; }
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

    std::uint64_t free_bytes() const {
        struct statvfs st {};
        if (::statvfs(path_.c_str(), &st) != 0) return 0;
        return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
    }

    // Fills the disk with a ballast file until at most `leave` bytes are
    // free; release() gives the room back.
    void fill(std::uint64_t leave = 0) {
        const std::filesystem::path ballast = path_ / ".ballast";
        const int fd = ::open(ballast.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return;
        const std::vector<char> block(64 << 10, 'b');
        while (free_bytes() > leave) {
            const std::uint64_t room = free_bytes() - leave;
            const std::size_t n = room < block.size() ? static_cast<std::size_t>(room) : block.size();
            if (::write(fd, block.data(), n) <= 0) break;
        }
        ::close(fd);
    }
    void release() {
        std::error_code ec;
        std::filesystem::remove(path_ / ".ballast", ec);
    }

    // Remounts the disk read-only (true on success) or writable again.
    bool set_read_only(bool on) {
        const unsigned long flags = MS_REMOUNT | (on ? MS_RDONLY : 0);
        return ::mount("tmpfs", path_.c_str(), "tmpfs", flags, nullptr) == 0;
    }

  private:
    TempDir dir_;
    std::filesystem::path path_;
    bool mounted_ = false;
    std::string reason_;
};

}  // namespace wrenfold::testing
