#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::journal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".json";

const auto& logger() {
    static const auto log = log::get("journal");
    return log;
}

// The records of the operations running in this process. Another launcher
// on the same folders (where the file system takes no launcher lock) is
// told by the owner a record's name carries.
sync::Guarded<std::set<std::string>> active;

// Up to 4 KiB of a file of /proc; none when it cannot be read.
std::optional<std::string> read_small(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string out(4096, '\0');
    std::size_t got = 0;
    for (;;) {
        const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
        if (got == out.size()) break;
    }
    ::close(fd);
    if (got == 0) return std::nullopt;
    out.resize(got);
    return out;
}

// The process a record's name says wrote it: the boot it ran in, its
// number, and when it started (clock ticks after the boot), which tells it
// from a later process given the same number.
struct Owner {
    std::string boot;
    long pid = 0;
    unsigned long long start = 0;
};

// This boot's id, hex digits only.
const std::string& boot_id() {
    static const std::string id = [] {
        std::string out;
        if (const auto text = read_small("/proc/sys/kernel/random/boot_id"))
            for (const char c : *text)
                if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) out += c;
        return out;
    }();
    return id;
}

// The state letter and the start of a running process; none when it is gone.
std::optional<std::pair<char, unsigned long long>> process_state(long pid) {
    const auto text = read_small(fmt::format("/proc/{}/stat", pid));
    if (!text) return std::nullopt;
    // "pid (name) state ...": the name may hold anything, so the fields start after its last ')'.
    const auto close = text->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::vector<std::string_view> fields;
    std::string_view rest = std::string_view(*text).substr(close + 1);
    while (!rest.empty() && fields.size() < 20) {
        const auto begin = rest.find_first_not_of(' ');
        if (begin == std::string_view::npos) break;
        rest.remove_prefix(begin);
        const auto end = std::min(rest.find(' '), rest.size());
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end);
    }
    // The state is the third field, the start the twenty-second.
    if (fields.size() < 20 || fields[0].size() != 1) return std::nullopt;
    unsigned long long start = 0;
    const auto f = fields[19];
    if (std::from_chars(f.data(), f.data() + f.size(), start).ec != std::errc()) return std::nullopt;
    return std::pair{fields[0][0], start};
}

// This process as a record's name gives it: ".<boot>-<pid>-<start>"; empty
// when /proc cannot tell.
const std::string& own_mark() {
    static const std::string mark = []() -> std::string {
        const long pid = static_cast<long>(::getpid());
        const auto state = process_state(pid);
        if (boot_id().size() != 32 || !state) return "";
        return fmt::format(".{}-{}-{}", boot_id(), pid, state->second);
    }();
    return mark;
}

// The owner a record's name carries, when it carries one.
std::optional<Owner> owner_in(std::string_view name) {
    name.remove_suffix(std::min(name.size(), std::string_view(".json").size()));
    const auto dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string_view mark = name.substr(dot + 1);
    Owner owner;
    const auto first = mark.find('-');
    if (first != 32) return std::nullopt;
    owner.boot = std::string(mark.substr(0, first));
    mark.remove_prefix(first + 1);
    const auto second = mark.find('-');
    if (second == std::string_view::npos) return std::nullopt;
    const auto pid = mark.substr(0, second), start = mark.substr(second + 1);
    if (std::from_chars(pid.data(), pid.data() + pid.size(), owner.pid).ec != std::errc() ||
        std::from_chars(start.data(), start.data() + start.size(), owner.start).ec != std::errc() ||
        owner.pid <= 0)
        return std::nullopt;
    return owner;
}

// Whether a record's name says another process wrote it that still runs: its
// operation is under way, not cut short. A record of an earlier boot, of a
// process that is gone or a zombie, or of this one, is not.
bool owned_by_another_running_process(std::string_view name) {
    const auto owner = owner_in(name);
    if (!owner || owner->boot != boot_id() || owner->pid == static_cast<long>(::getpid())) return false;
    const auto state = process_state(owner->pid);
    return state && state->second == owner->start && state->first != 'Z' && state->first != 'X';
}

bool is_active(const fs::path& path) {
    return active.lock()->contains(path.string());
}

void set_active(const fs::path& path, bool on) {
    const auto records = active.lock();
    if (on)
        records->insert(path.string());
    else
        records->erase(path.string());
}

void write_record(const fs::path& path, std::string_view text) {
    paths::write_atomically_or_throw(path, text, paths::unique_temp_beside(path), 0600,
                                     fmt::format("Failed to write {}", text::display(path)));
}

bool is_record_of(std::string_view name, std::string_view kind) {
    return name.size() > kind.size() + 1 + kSuffix.size() && name.starts_with(kind) && name[kind.size()] == '-' &&
           name.ends_with(kSuffix);
}

}  // namespace

Entry::Entry(fs::path path) : path_(std::move(path)) {}

Entry::Entry(Entry&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Entry::~Entry() {
    if (!path_.empty()) set_active(path_, false);
}

Entry Entry::begin_text(const fs::path& root, std::string_view kind, std::string_view text) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw os_failure("Failed to create", root, ec);
    const fs::path path =
        root / fmt::format("{}-{}{}{}", kind, Uuid::random().to_simple(), own_mark(), kSuffix);
    // Marked before it exists, so that no recovery takes it for a leftover.
    set_active(path, true);
    Entry entry(path);
    write_record(path, text);
    return entry;
}

void Entry::update_text(std::string_view text) {
    write_record(path_, text);
}

void Entry::finish() noexcept {
    if (path_.empty()) return;
    remove_record(path_);
}

std::vector<fs::path> leftovers(const fs::path& root, std::string_view kind) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_record_of(name, kind) && !is_active(it->path()) && !owned_by_another_running_process(name))
            found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> read_text(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
    auto text = paths::try_read_file(path);
    if (text && text->size() > kMaxRecordBytes) return std::nullopt;
    return text;
}

void remove_record(const fs::path& path) noexcept {
    try {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            logger()->warn("Failed to remove {}: {}", text::quoted(path), text::os_error(ec));
        else if (const int code = paths::fsync_directory(path.parent_path()))
            // Back after a power cut, the record is handled again at the next start.
            logger()->warn("Failed to sync the folder of {}: {}", text::quoted(path), text::os_error(code));
    } catch (const std::exception& e) {
        logger()->warn("Failed to remove {}: {}", text::quoted(path), e.what());
    }
}

}  // namespace wrenfold::journal
