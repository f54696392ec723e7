/*
 * Replaces files through one shared path: write_renamed creates the temporary file, hands the
 * producer an appender bound to its descriptor, then syncs, closes and renames.
 * write_atomically_with adds the sync of the parent folder, and write_atomically and its throwing
 * form go through it, while write_and_rename stops after the rename. Errors travel as errno
 * values, 0 for success, until WriteError wraps one. The folder sync first consults a process-wide
 * hook, and the name helpers at the end build temporary names and parse them back.
 */
#include "platform/paths/atomic_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::paths {

namespace fs = std::filesystem;

namespace {

// Lets a folder sync skip the mutex while no hook is installed; g_fault itself is read and written
// only under g_fault_mutex.
std::atomic<bool> g_fault_set{false};
std::mutex g_fault_mutex;
std::shared_ptr<const FolderSyncFault> g_fault;

int injected_fault(const fs::path& dir) {
    if (!g_fault_set.load(std::memory_order_acquire)) return 0;
    std::shared_ptr<const FolderSyncFault> fault;
    {
        std::lock_guard lock(g_fault_mutex);
        // Copied under the lock but called outside it: the hook may replace itself without a
        // deadlock, and it stays alive until its call ends.
        fault = g_fault;
    }
    // The hook may have been removed after the flag was read, so the pointer is tested again.
    return fault ? (*fault)(dir) : 0;
}

}  // namespace

void replace_folder_sync_fault(FolderSyncFault fault) {
    std::lock_guard lock(g_fault_mutex);
    g_fault = fault ? std::make_shared<const FolderSyncFault>(std::move(fault)) : nullptr;
    g_fault_set.store(g_fault != nullptr, std::memory_order_release);
}

int fsync_directory(const fs::path& dir) {
    if (const int code = injected_fault(dir)) return code;
    // The parent_path() of a bare file name is empty, which open() would refuse; "." stands in for
    // it.
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    // errno is taken before close(), which may overwrite it.
    const int code = ::fsync(fd) != 0 ? errno : 0;
    ::close(fd);
    return code;
}

int write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // After a short write only the rest is tried again: 4 of 10 bytes taken leaves 6 for the
        // next turn.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

int write_renamed(const fs::path& path, const std::function<int(const AppendPiece&)>& produce, const fs::path& temp,
                  mode_t mode) {
    // A stale temporary file of an interrupted run is replaced, never reused:
    // it may be a link planted elsewhere.
    if (::unlink(temp.c_str()) != 0 && errno != ENOENT) return errno;
    // O_EXCL makes this fail with EEXIST if something takes the name after the unlink, so the
    // descriptor always belongs to a new file.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errno;

    // `code` comes by value, so the caller's errno is read before close() and unlink() can change
    // it. `open` is false once close() has been called: Linux gives up the descriptor even when
    // close() reports an error, and a second close could hit one that another thread has just
    // received.
    const auto fail = [&](int code, bool open) {
        if (open) ::close(fd);
        ::unlink(temp.c_str());
        return code;
    };
    int code = 0;
    try {
        code = produce([fd](std::string_view piece) { return write_all(fd, piece); });
    } catch (...) {
        fail(0, true);
        throw;
    }
    if (code != 0) return fail(code, true);
    // The data must reach the disk before the rename; otherwise a power cut could leave the new
    // name on a file without its content.
    if (::fsync(fd) != 0) return fail(errno, true);
    // A deferred write error shows at close.
    if (::close(fd) != 0) return fail(errno, false);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, false);
    return 0;
}

}  // namespace

int write_atomically_with(const fs::path& path, const std::function<int(const AppendPiece&)>& produce,
                          const fs::path& temp, mode_t mode) {
    if (const int code = write_renamed(path, produce, temp, mode)) return code;
    return fsync_directory(path.parent_path());
}

int write_atomically(const fs::path& path, std::string_view bytes, const fs::path& temp, mode_t mode) {
    // The lambda holds only a view, which is enough because `produce` runs before this call
    // returns.
    return write_atomically_with(path, [bytes](const AppendPiece& append) { return append(bytes); }, temp, mode);
}

int write_and_rename(const fs::path& path, std::string_view bytes, const fs::path& temp, mode_t mode) {
    return write_renamed(path, [bytes](const AppendPiece& append) { return append(bytes); }, temp, mode);
}

namespace {

std::string write_error_text(int code, std::string_view context) {
    std::string text(context);
    if (!text.empty()) text += ": ";
    return text + text::os_error(code);
}

}  // namespace

WriteError::WriteError(int code, std::string_view context, std::string subject)
    : Error(write_error_text(code, context), kind_of_errno(code)), code_(code) {
    set_subject(std::move(subject));
}

void write_atomically_or_throw(const fs::path& path, std::string_view bytes, const fs::path& temp, mode_t mode,
                               std::string_view context) {
    if (const int code = write_atomically(path, bytes, temp, mode)) throw WriteError(code, context, text::display(path));
}

fs::path temp_beside(const fs::path& path) {
    fs::path temp = path;
    temp += ".tmp";
    return temp;
}

fs::path unique_temp_beside(const fs::path& path) {
    fs::path temp = path;
    // For process 42, "a.json" becomes "a.json.42-<nanoseconds>-0.tmp" on the first name drawn.
    temp += unique_temp_name(".") + ".tmp";
    return temp;
}

fs::path temp_replacing_extension(const fs::path& path) {
    fs::path temp = path;
    temp.replace_extension("tmp");
    return temp;
}

std::string unique_temp_name(std::string_view stem) {
    static std::atomic<std::uint64_t> counter{0};
    // Asked once: a child of this process execs at once and makes no temporaries.
    static const pid_t pid = ::getpid();
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock before the epoch gives 0, as a minus sign would add a "-" and break the form
    // is_unique_temp_name_of parses. The counter separates names drawn at the same clock reading.
    return fmt::format("{}{}-{}-{}", stem, pid, nanos < 0 ? 0 : nanos, counter.fetch_add(1));
}

bool is_unique_temp_name_of(std::string_view name, std::string_view stem, std::int64_t pid,
                            std::int64_t since_nanos) {
    if (!name.starts_with(stem)) return false;
    name.remove_prefix(stem.size());
    // Three decimal numbers, "-" between them.
    std::uint64_t numbers[3] = {};
    // With the stem ".", the name ".42-1700-3" yields 42, 1700 and 3. The last number takes all
    // that remains, so a name still ending in ".tmp" fails the digit check.
    for (int i = 0; i < 3; ++i) {
        const auto end = i < 2 ? name.find('-') : name.size();
        // Refuses an empty number, a missing "-" and more than 19 digits, so `value` cannot
        // overflow.
        if (end == 0 || end == std::string_view::npos || end > 19) return false;
        std::uint64_t value = 0;  // 19 digits fit
        for (const char c : name.substr(0, end)) {
            if (c < '0' || c > '9') return false;
            value = value * 10 + static_cast<std::uint64_t>(c - '0');
        }
        numbers[i] = value;
        name.remove_prefix(end == name.size() ? end : end + 1);
    }
    // A negative pid is ruled out before the cast could turn it into a large number. The counter
    // only has to parse.
    return pid >= 0 && numbers[0] == static_cast<std::uint64_t>(pid) &&
           numbers[1] >= static_cast<std::uint64_t>(std::max<std::int64_t>(since_nanos, 0));
}

}  // namespace wrenfold::paths
