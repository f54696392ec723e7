#include "api/config/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::api::config {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("api::config");
    return log;
}

// What the process knows about one document file.
struct DocumentState {
    std::mutex save_mutex;      // saves of one document never overlap
    std::uint64_t issued = 0;   // guarded by registry mutex
    std::uint64_t written = 0;  // guarded by save_mutex
    bool blocked = false;       // could not be opened at start: never overwrite
    bool blocked_logged = false;
};

std::mutex registry_mutex;

DocumentState& state_of(const fs::path& path) {
    static std::map<std::string, std::unique_ptr<DocumentState>> states;
    std::lock_guard g(registry_mutex);
    auto& slot = states[path.native()];
    if (!slot) slot = std::make_unique<DocumentState>();
    return *slot;
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    // Closes now and reports the result (a deferred write error shows here).
    int close() {
        const int r = ::close(fd_);
        fd_ = -1;
        return r;
    }

  private:
    int fd_;
};

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

void fsync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);  // best effort: the rename itself has happened
    ::close(fd);
}

// Writes `text` to the temporary file and renames it over `path`. Returns the
// cause of a failure, or nothing.
std::optional<std::string> write_atomically(const fs::path& path, std::string_view text) {
    const fs::path tmp = temporary_path(path);
    // A stale temporary file of an interrupted run is replaced, never reused:
    // it may be a link planted elsewhere.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return text::last_os_error();
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() < 0) return text::last_os_error();

    auto fail = [&](std::string cause) -> std::optional<std::string> {
        ::unlink(tmp.c_str());
        return cause;
    };
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd.get(), p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(text::last_os_error());
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(text::last_os_error());
    if (fd.close() != 0) return fail(text::last_os_error());
    if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(text::last_os_error());
    fsync_directory(path.parent_path());
    return std::nullopt;
}

}  // namespace

fs::path temporary_path(const fs::path& document) {
    fs::path tmp = document;
    tmp.replace_extension("tmp");
    return tmp;
}

namespace detail {

std::uint64_t next_sequence(const fs::path& path) {
    auto& state = state_of(path);
    std::lock_guard g(registry_mutex);
    return ++state.issued;
}

ReadResult read_document(const fs::path& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    std::string error;
    if (fd.get() < 0) {
        if (errno == ENOENT) return {ReadResult::Status::Missing, {}, {}};
        error = text::last_os_error();
    } else {
        std::string text;
        char buf[8192];
        for (;;) {
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n == 0) return {ReadResult::Status::Text, std::move(text), {}};
            if (n < 0) {
                if (errno == EINTR) continue;
                error = text::last_os_error();
                break;
            }
            text.append(buf, static_cast<std::size_t>(n));
        }
    }
    // A passing failure (permissions, no file handles, a folder in the way):
    // the file may be fine, so it is neither moved nor overwritten this run.
    logger()->error("Config {} is unreadable ({}); using defaults", text::quoted(path), error);
    auto& state = state_of(path);
    std::lock_guard g(state.save_mutex);
    state.blocked = true;
    return {ReadResult::Status::Unreadable, {}, error};
}

void report_unparsable(const fs::path& path, const std::string& reason) {
    logger()->error("Config {} is unreadable ({}); using defaults", text::quoted(path), reason);
    auto& state = state_of(path);
    std::lock_guard g(state.save_mutex);
    const std::string base = path.native() + ".corrupt-" + utc_stamp();
    for (int n = 0;; ++n) {
        const fs::path aside = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
            logger()->warn("Moved the unreadable {} aside to {}", text::quoted(path), text::quoted(aside));
            return;
        }
        if (errno == EEXIST && n < 1000) continue;
        // It cannot be kept, so it must not be overwritten either.
        logger()->error("Could not move {} aside: {}; it will not be saved over", text::quoted(path),
                        text::last_os_error());
        state.blocked = true;
        return;
    }
}

}  // namespace detail

void commit(const PendingSave& pending) {
    auto& state = state_of(pending.path);
    std::lock_guard g(state.save_mutex);
    const auto failed = [&](const std::string& cause, bool blocked = false) {
        return SaveError(fmt::format("Failed to write {}: {}", text::display(pending.path), cause), blocked);
    };
    if (state.blocked) {
        if (!state.blocked_logged) {
            state.blocked_logged = true;
            logger()->warn("Not saving {} in this run: it could not be read at start",
                           text::quoted(pending.path));
        }
        throw failed("the existing document could not be read, so it is left as it is", true);
    }
    if (!pending.text) throw failed(pending.writer_error);
    if (pending.sequence != 0 && pending.sequence < state.written) return;  // a newer save already landed
    if (auto cause = write_atomically(pending.path, *pending.text)) throw failed(*cause);
    state.written = pending.sequence;
}

void commit_or_log(const PendingSave& pending) noexcept {
    try {
        commit(pending);
    } catch (const SaveError& e) {
        // A blocked document was reported once already.
        if (!e.blocked()) logger()->error("{}", e.what());
    } catch (const std::exception& e) {
        logger()->error("Failed to write {}: {}", text::display(pending.path), e.what());
    }
}

}  // namespace wrenfold::api::config
