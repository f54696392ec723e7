#pragma once

// Holds a process at the moment it opens a chosen file, so that a kill test
// kills at a point of its choosing when no fake service stands in the way
// (a restore copying one file of a folder, a document about to be saved).
// Built on fanotify(7) permission events: the first open of an entry
// directly in the watched folder whose name starts with the given prefix
// (after the `pass` such opens it lets through; folders too only with
// `folders`) waits until the gate is released, dropped, or the process is
// killed; every other open goes through. Needs root and a kernel with fanotify
// permission events; where they are refused, armed() is false and the test
// skips with skip_reason().

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

namespace wrenfold::testing {

class OpenGate {
  public:
    // Watches the entries directly in `dir`, which must exist.
    OpenGate(const std::filesystem::path& dir, std::string prefix, unsigned pass = 0, bool folders = false)
        : prefix_(std::move(prefix)), pass_(pass) {
        fd_ = fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE | O_CLOEXEC);
        if (fd_ < 0) {
            reason_ = std::string("fanotify permission events are refused here: ") + std::strerror(errno);
            return;
        }
        const std::uint64_t mask = FAN_OPEN_PERM | FAN_EVENT_ON_CHILD | (folders ? FAN_ONDIR : 0);
        if (fanotify_mark(fd_, FAN_MARK_ADD, mask, AT_FDCWD, dir.c_str()) != 0 ||
            pipe2(stop_, O_CLOEXEC) != 0) {
            reason_ = std::string("cannot watch ") + dir.string() + ": " + std::strerror(errno);
            ::close(fd_);
            fd_ = -1;
            return;
        }
        listener_ = std::thread([this] { listen(); });
    }
    OpenGate(const OpenGate&) = delete;
    OpenGate& operator=(const OpenGate&) = delete;
    ~OpenGate() {
        if (fd_ < 0) return;
        (void)!::write(stop_[1], "x", 1);
        listener_.join();
        release();
        ::close(fd_);  // anything still waiting goes through
        ::close(stop_[0]);
        ::close(stop_[1]);
    }

    bool armed() const { return fd_ >= 0; }
    const std::string& skip_reason() const { return reason_; }

    // Waits until an open is held at the gate; false after `timeout`.
    bool wait_held(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::unique_lock lock(mutex_);
        return held_changed_.wait_for(lock, timeout, [this] { return held_fd_ >= 0; });
    }
    // The full path of the held open; empty before one.
    std::string held_path() {
        std::lock_guard lock(mutex_);
        return held_path_;
    }

    // Lets the held open through (a killed process needs none).
    void release() {
        std::lock_guard lock(mutex_);
        if (held_fd_ < 0) return;
        answer(held_fd_, FAN_ALLOW);
        held_fd_ = -2;  // released: no later open is held
    }

  private:
    void answer(int event_fd, unsigned response) {
        fanotify_response r{};
        r.fd = event_fd;
        r.response = response;
        (void)!::write(fd_, &r, sizeof r);
        ::close(event_fd);
    }

    void listen() {
        alignas(fanotify_event_metadata) char buf[8192];
        for (;;) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (fds[1].revents) return;
            const ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) continue;
            auto* m = reinterpret_cast<fanotify_event_metadata*>(buf);
            for (ssize_t left = n; FAN_EVENT_OK(m, left); m = FAN_EVENT_NEXT(m, left)) {
                if (m->fd < 0) continue;
                char link[64], target[4096];
                std::snprintf(link, sizeof link, "/proc/self/fd/%d", m->fd);
                const ssize_t len = ::readlink(link, target, sizeof target - 1);
                const std::string path(target, len > 0 ? static_cast<std::size_t>(len) : 0);
                const std::string name = std::filesystem::path(path).filename().string();
                std::lock_guard lock(mutex_);
                if (held_fd_ == -1 && name.rfind(prefix_, 0) == 0 && pass_ > 0) {
                    --pass_;
                    answer(m->fd, FAN_ALLOW);
                } else if (held_fd_ == -1 && name.rfind(prefix_, 0) == 0) {
                    held_fd_ = m->fd;
                    held_path_ = path;
                    held_changed_.notify_all();
                } else {
                    answer(m->fd, FAN_ALLOW);
                }
            }
        }
    }

    std::string prefix_;
    unsigned pass_ = 0;  // matching opens still to let through
    std::string reason_;
    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::thread listener_;
    std::mutex mutex_;
    std::condition_variable held_changed_;
    int held_fd_ = -1;  // -1 none yet, -2 released, else the held event
    std::string held_path_;
};

}  // namespace wrenfold::testing
