/*
 * Turns the kernel's inotify records into DirEvents on a thread of its own. create() opens the
 * inotify instance and an eventfd, then starts run(), which polls both and passes what it reads to
 * dispatch(); that finds the folder of a record and calls the handler. watch() runs on the
 * caller's thread and shares with the event thread the map from watch descriptor to folder, under
 * folders_mutex. On destruction the eventfd is written and the thread joined before State closes
 * the descriptors it was using.
 */
#include "platform/error_subject.hpp"
#include "platform/watch/dir_watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/error.hpp"
#include "platform/text.hpp"

namespace wrenfold::watch {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kMask =
    IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;

// The first match wins. A record with none of these bits, such as IN_IGNORED, becomes Other.
EventKind kind_of(std::uint32_t mask) {
    if (mask & IN_CREATE) return EventKind::Create;
    if (mask & IN_MODIFY) return EventKind::Modify;
    if (mask & IN_ATTRIB) return EventKind::Attributes;
    if (mask & (IN_MOVED_FROM | IN_MOVED_TO)) return EventKind::Rename;
    if (mask & (IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return EventKind::Remove;
    return EventKind::Other;
}

}  // namespace

struct DirWatcher::State {
    int inotify_fd = -1;
    int wake_fd = -1;
    Handler handler;
    std::mutex folders_mutex;
    std::map<int, fs::path> folders;  // watch descriptor -> folder
    std::thread thread;

    ~State() {
        if (wake_fd >= 0) ::close(wake_fd);
        if (inotify_fd >= 0) ::close(inotify_fd);
    }

    // Returns a copy, so the path stays usable after the lock is released and the entry erased.
    std::optional<fs::path> folder_of(int wd) {
        std::lock_guard lock(folders_mutex);
        const auto it = folders.find(wd);
        if (it == folders.end()) return std::nullopt;
        return it->second;
    }

    void deliver(const DirEvent& e) {
        try {
            handler(e);
        } catch (...) {
            // A handler's failure must not end the watch.
        }
    }

    // Records vary in length: a fixed header, then ev.len bytes of name padded with zeros. With a
    // 16-byte header and the name "a.txt" in 16 bytes, `at` advances by 32, while strnlen finds 5
    // characters.
    void dispatch(const char* buffer, std::size_t length) {
        for (std::size_t at = 0; at + sizeof(inotify_event) <= length;) {
            inotify_event ev;
            std::memcpy(&ev, buffer + at, sizeof ev);
            const char* name = buffer + at + sizeof(inotify_event);
            at += sizeof(inotify_event) + ev.len;
            // An overflow record belongs to no watch, so it has to be handled before the folder
            // lookup, which would skip it.
            if (ev.mask & IN_Q_OVERFLOW) {
                deliver({EventKind::Other, {}, "the event queue overflowed"});
                continue;
            }
            const auto folder = folder_of(ev.wd);
            if (!folder) continue;
            // The kernel has removed this watch. The entry goes, but the event is still delivered
            // from the copy in `folder`.
            if (ev.mask & IN_IGNORED) {
                std::lock_guard lock(folders_mutex);
                folders.erase(ev.wd);
            }
            DirEvent out;
            out.kind = kind_of(ev.mask);
            const std::size_t name_length = ev.len ? ::strnlen(name, ev.len) : 0;
            out.paths.push_back(name_length ? *folder / std::string(name, name_length) : *folder);
            deliver(out);
        }
    }

    void run() {
        // Aligned for inotify_event; room for many events per read.
        alignas(inotify_event) char buffer[64 * 1024];
        for (;;) {
            pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // Looked at before the inotify descriptor, so a stop is not held up by pending events.
            if (fds[1].revents) return;
            if (!(fds[0].revents & POLLIN)) {
                if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) return;
                continue;
            }
            const ssize_t n = ::read(inotify_fd, buffer, sizeof buffer);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                deliver({EventKind::Other, {}, text::last_os_error()});
                return;
            }
            dispatch(buffer, static_cast<std::size_t>(n));
        }
    }
};

DirWatcher::DirWatcher(std::unique_ptr<State> state) : state_(std::move(state)) {}

namespace {

// A failed call that names no file (the watcher's own descriptors, its thread).
Error os_error_here(int code) { return Error(text::os_error(code), kind_of_errno(code)); }

}  // namespace

std::unique_ptr<DirWatcher> DirWatcher::create(Handler handler) {
    auto state = std::make_unique<State>();
    state->handler = std::move(handler);
    state->inotify_fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (state->inotify_fd < 0) throw os_error_here(errno);
    state->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (state->wake_fd < 0) throw os_error_here(errno);
    try {
        // The thread keeps a bare pointer. It stays valid because moving the unique_ptr leaves the
        // State where it is, and the destructor joins before State goes.
        state->thread = std::thread([s = state.get()] { s->run(); });
    } catch (const std::system_error& e) {
        throw os_error_here(e.code().value());
    }
    return std::unique_ptr<DirWatcher>(new DirWatcher(std::move(state)));
}

DirWatcher::~DirWatcher() {
    // An eventfd takes writes of exactly eight bytes.
    const std::uint64_t one = 1;
    (void)!::write(state_->wake_fd, &one, sizeof one);
    if (state_->thread.joinable()) state_->thread.join();
}

void DirWatcher::watch(const fs::path& folder) {
    // Held across the add so the thread never sees a descriptor it cannot name.
    std::lock_guard lock(state_->folders_mutex);
    const int wd = ::inotify_add_watch(state_->inotify_fd, folder.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) throw os_failure("Failed to watch", folder, errno);
    // Adding a folder already watched yields the same descriptor, so this replaces the stored path
    // instead of adding an entry.
    state_->folders[wd] = folder;
}

}  // namespace wrenfold::watch
