#include "platform/document/document.hpp"
#include "platform/document/limits.hpp"
#include "platform/document/set_aside.hpp"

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

#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/json/stream.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::document {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("document");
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

std::string utc_stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

fs::path set_aside(const fs::path& path, Aside how) {
    const std::string base = path.native() + ".corrupt-" + utc_stamp();
    const auto move = [&](const fs::path& aside) {
        return ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE);
    };
    for (int n = 0;; ++n) {
        const fs::path aside = n == 0 ? fs::path(base) : fs::path(fmt::format("{}-{}", base, n));
        // Neither a link nor this rename replaces a name that is taken.
        int rc;
        if (how == Aside::Link) {
            rc = ::link(path.c_str(), aside.c_str());
            if (rc != 0 && (errno == EPERM || errno == EXDEV || errno == ENOTSUP || errno == EMLINK)) rc = move(aside);
        } else {
            rc = move(aside);
        }
        if (rc == 0) return aside;
        const int code = errno;
        if (code == EEXIST && n < 1000) continue;
        throw os_failure("Could not move aside", path, code);
    }
}

namespace detail {

std::uint64_t next_sequence(const fs::path& path) {
    auto& state = state_of(path);
    std::lock_guard g(registry_mutex);
    return ++state.issued;
}

ReadResult read_document(const fs::path& path) {
    std::string error;
    try {
        return {ReadResult::Status::Text, paths::read_file(path, kMaxDocumentBytes), {}};
    } catch (const paths::ReadError& e) {
        if (e.code() == ENOENT) return {ReadResult::Status::Missing, {}, {}};
        if (e.code() == EFBIG) {
            // Set aside as an unparsable one is: nothing blocks the next save.
            const std::string reason = fmt::format("it holds more than the {} bytes a document may", kMaxDocumentBytes);
            report_unparsable(path, reason);
            return {ReadResult::Status::Unreadable, {}, reason};
        }
        error = text::os_error(e.code());
    }
    // A passing failure (permissions, no file handles, a folder in the way):
    // the file may be fine, so it is neither moved nor overwritten this run.
    logger()->error("Config {} is unreadable ({}); using defaults", text::quoted(path), error);
    auto& state = state_of(path);
    std::lock_guard g(state.save_mutex);
    state.blocked = true;
    return {ReadResult::Status::Unreadable, {}, error};
}

bool stream_document(const fs::path& path,
                     const std::function<void(json::Stream&, std::span<const std::size_t>)>& read) {
    // Only a regular file is read twice. Anything else (a named pipe, which
    // opening would wait on and whose bytes a second read would not see
    // again) is left to the whole read, before it is opened.
    struct stat before{};
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!file) return false;
    struct stat st{};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxDocumentBytes)
        return false;
    const int fd = file.get();
    // Bounded as the whole read is, should the file grow meanwhile.
    std::uint64_t total = 0;
    const auto source = [fd, &total](char* out, std::size_t size) {
        const std::size_t n = paths::read_chunk(fd, out, size);
        total += n;
        if (total > kMaxDocumentBytes) throw json::Stream::Refused("larger than a document may be");
        return n;
    };
    try {
        std::vector<std::size_t> sizes;
        {
            json::Stream survey(source);
            sizes = survey.survey();
        }
        if (::lseek(fd, 0, SEEK_SET) != 0) return false;
        total = 0;
        json::Stream s(source);
        read(s, sizes);
        if (s.next() != json::Stream::Token::End) return false;
        return true;
    } catch (const Error&) {
        return false;
    }
}

void report_unparsable(const fs::path& path, const std::string& reason) {
    logger()->error("Config {} is unreadable ({}); using defaults", text::quoted(path), reason);
    auto& state = state_of(path);
    std::lock_guard g(state.save_mutex);
    try {
        const fs::path aside = set_aside(path);
        logger()->warn("Moved the unreadable {} aside to {}", text::quoted(path), text::quoted(aside));
    } catch (const Error& e) {
        // It cannot be kept, so it must not be overwritten either.
        logger()->error("{}; it will not be saved over", e.what());
        state.blocked = true;
    }
}

}  // namespace detail

namespace {

// Puts back what `path` held before a save renamed its new text over it:
// the old text from `before`, or no file at all where there was none. False
// when that cannot be done; the new text then stays.
bool put_back(const fs::path& path, const fs::path& temp, const UniqueFd& before, bool was_missing) {
    if (!before) {
        if (!was_missing) return false;
        return ::unlink(path.c_str()) == 0 || errno == ENOENT;
    }
    std::string old;
    try {
        if (::lseek(before.get(), 0, SEEK_SET) != 0) return false;
        const auto bytes = paths::read_descriptor_bytes(before.get(), kMaxDocumentBytes);
        old.assign(bytes.begin(), bytes.end());
    } catch (const std::exception& e) {
        logger()->error("Could not read back what {} held: {}", text::quoted(path), e.what());
        return false;
    }
    if (const int code = paths::write_and_rename(path, old, temp)) {
        logger()->error("Could not put back what {} held: {}", text::quoted(path), text::os_error(code));
        return false;
    }
    // A folder that refused one sync may refuse this one too: the file reads
    // as before either way, which is all the failed save can promise.
    (void)paths::fsync_directory(path.parent_path());
    return true;
}

}  // namespace

void commit(const PendingSave& pending) {
    auto& state = state_of(pending.path);
    std::lock_guard g(state.save_mutex);
    const auto failed = [&](const std::string& cause, bool blocked = false, ErrorKind kind = ErrorKind::File) {
        return SaveError(fmt::format("Failed to write {}: {}", text::display(pending.path), cause), blocked, kind);
    };
    if (state.blocked) {
        if (!state.blocked_logged) {
            state.blocked_logged = true;
            logger()->warn("Not saving {} in this run: it could not be read at start",
                           text::quoted(pending.path));
        }
        throw failed("the existing document could not be read, so it is left as it is", true);
    }
    if (!pending.text) throw failed(pending.writer_error, false, ErrorKind::Invalid);
    if (pending.sequence != 0 && pending.sequence < state.written) return;  // a newer save already landed
    const auto refused = [&](int code) {
        return SaveError(fmt::format("Failed to write {}: {}", text::display(pending.path), text::os_error(code)),
                         false, kind_of_errno(code), text::display(pending.path));
    };
    const fs::path temp = paths::temp_replacing_extension(pending.path);
    // Held across the rename: what the file held, for a folder that refuses
    // its sync afterwards. Anything but a plain file (a pipe a test holds the
    // start with) is never read.
    UniqueFd before(::open(pending.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int missing = before ? 0 : errno;
    if (struct stat st {}; before && (::fstat(before.get(), &st) != 0 || !S_ISREG(st.st_mode))) before.reset();
    if (const int code = paths::write_and_rename(pending.path, *pending.text, temp)) throw refused(code);
    const int code = paths::fsync_directory(pending.path.parent_path());
    if (code == 0) {
        state.written = pending.sequence;
        return;
    }
    // The new text is in place but not durable. The answer is a failure, so
    // the file goes back to what it held: a caller that undoes its change
    // then leaves memory, its own work and the file in agreement.
    if (put_back(pending.path, temp, before, missing == ENOENT)) throw refused(code);
    // Nothing to put back: the change stays, and only the log can say so.
    logger()->error("{} is written, but its folder refused its sync ({}): a power cut may take the change back",
                    text::quoted(pending.path), text::os_error(code));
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

}  // namespace wrenfold::document
