#pragma once

// One launcher per user: whether a window already runs on the session bus, and
// the lock that keeps two processes off the same documents.

#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::desktop {

// True when a program holds `app_id` on this user's session bus (a launcher
// window is running). False when there is no session bus.
bool instance_running(const std::string& app_id);

// An exclusive lock (flock) on a file, held until the object goes or the
// process ends, however it ends. It does not pass to programs the process
// starts.
class InstanceLock {
  public:
    // The lock on `file`, which is created (owner-only) when missing, or
    // nothing when another process holds it. Never waits. Throws Error when
    // the file cannot be opened or locked.
    static std::optional<InstanceLock> try_acquire(const std::filesystem::path& file);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

  private:
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace wrenfold::desktop
