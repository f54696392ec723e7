#include "installation/leftovers.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/logger.hpp"
#include "installation/registry.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;

namespace {

// The folders of a game folder that game downloads write to.
constexpr const char* kDownloadFolders[] = {"libraries", "assets", "versions", "runtime"};
// Where a mod, pack or shader downloaded into an installation arrives.
constexpr const char* kContentFolders[] = {"mods", "resourcepacks", "shaderpacks"};

std::int64_t nanos(std::chrono::system_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// Where downloads leave part files: the game downloads' folders of the shared
// game folder and of every installation's launch folder, and every
// installation's content folders; each once.
std::vector<fs::path> download_folders() {
    std::vector<fs::path> games{config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir()};
    std::vector<fs::path> out;
    if (auto registry = lock_registry())
        for (const auto& i : (*registry)->installations) {
            if (i.launch_directory) games.emplace_back(*i.launch_directory);
            try {
                const fs::path game = i.game_directory_path();
                for (const char* folder : kContentFolders) out.push_back(game / folder);
            } catch (const std::exception&) {
                // An id that cannot be a folder has no folders to walk.
            }
        }
    for (const fs::path& game : games)
        for (const char* folder : kDownloadFolders) out.push_back(game / folder);
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

constexpr std::string_view kTempChars = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
constexpr std::size_t kTempRandom = 6;

// Whether `name` is one create_own_temp_dir gave in the run of `identity`:
// the prefix, the identity, "-" and the random letters.
bool is_own_temp_name_of(std::string_view name, std::string_view identity) {
    if (identity.size() != download::kIdentityDigits || !name.starts_with(kOwnTempPrefix)) return false;
    name.remove_prefix(kOwnTempPrefix.size());
    if (!name.starts_with(identity) || name.size() != identity.size() + 1 + kTempRandom) return false;
    name.remove_prefix(identity.size());
    return name.front() == '-' && name.substr(1).find_first_not_of(kTempChars) == std::string_view::npos;
}

// A folder of this user's, made before `before`, that nobody holds locked.
bool abandoned_dir(const fs::path& path, std::int64_t before) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
    if (static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec >= before) return false;
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat held {};
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_dev == st.st_dev &&
                      held.st_ino == st.st_ino;
    ::close(fd);
    return free;
}

// The mark of a run, "run-<random>.json" among the operations' records:
// what its part files carry in their names. It stands while the run goes
// on; a run that ended cleanly took it away, and its downloads took their
// part files with them.
struct RunMark {
    std::string identity;

    static constexpr std::string_view json_name = "RunMark";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&RunMark::identity>("identity").required()};
    }
};

constexpr std::string_view kRunKind = "run";

// This run's mark and its writer. Never destroyed: the writer's thread
// is detached and may still run while the process ends.
struct RunState {
    std::mutex mutex;
    std::condition_variable settled;
    bool writing = false;  // a writer has begun and not yet ended
    std::optional<journal::Entry> mark;
};

RunState& run_state() {
    static RunState* const state = new RunState;
    return *state;
}

// Whether nothing needs waiting for: no writer runs. Read before each part
// file, so that only the first few take the lock.
std::atomic<bool> g_run_settled{true};

std::mutex g_watch_mutex;
std::function<void()> g_watch_writing, g_watch_waiting;  // under g_watch_mutex
std::atomic<bool> g_watched{false};

// Called outside the lock: a test's watch holds the writer while waiters come.
void tell_watch(const std::function<void()>& which) {
    if (!g_watched.load(std::memory_order_acquire)) return;
    std::function<void()> call;
    {
        std::lock_guard lock(g_watch_mutex);
        call = which;
    }
    if (call) call();
}

// What an older launcher left as its mark; its part files carry no identity
// a start can prove, so they stay.
fs::path legacy_mark() {
    return config::folders::FILE_UTIL->launcher_dir / ".running";
}

}  // namespace

EarlierRuns::EarlierRuns(std::vector<std::string> identities, std::vector<fs::path> marks)
    : identities_(std::move(identities)), marks_(std::move(marks)) {}

void EarlierRuns::forget() const {
    for (const fs::path& mark : marks_) journal::remove_record(mark);
}

fs::path create_own_temp_dir(const fs::path& dir) {
    wait_for_run_mark();
    std::random_device random;
    std::uniform_int_distribution<std::size_t> pick(0, kTempChars.size() - 1);
    int error = 0;
    for (int attempt = 0; attempt < 32; ++attempt) {
        // Named after this run, which its mark records: only a start after
        // this run ended uncleanly takes the folder.
        std::string name = std::string(kOwnTempPrefix) + download::part_file_identity() + "-";
        for (std::size_t i = 0; i < kTempRandom; ++i) name += kTempChars[pick(random)];
        const fs::path candidate = dir / name;
        if (::mkdir(candidate.c_str(), 0777) == 0) return candidate;
        error = errno;
        if (error != EEXIST) break;
    }
    throw os_failure("Failed to create a temporary folder in", dir, error);
}

std::uint64_t remove_abandoned_temp_dirs(const fs::path& root, std::chrono::system_clock::time_point started,
                                         std::span<const std::string> identities) {
    const std::int64_t before = nanos(started);
    const auto earlier = [&](std::string_view name) {
        return std::any_of(identities.begin(), identities.end(),
                           [&](const std::string& identity) { return is_own_temp_name_of(name, identity); });
    };
    std::uint64_t removed = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end && !identities.empty();
         it.increment(ec)) {
        if (!earlier(it->path().filename().string()) || !abandoned_dir(it->path(), before)) continue;
        if (const int rc = paths::remove_tree(it->path()); rc != 0 && rc != ENOENT)
            logger()->warn("Failed to remove the abandoned temporary folder {}: {}", text::quoted(it->path()),
                           text::os_error(rc));
        else
            ++removed;
    }
    return removed;
}

RunMarkWatch::RunMarkWatch(std::function<void()> writing, std::function<void()> waiting) {
    std::lock_guard lock(g_watch_mutex);
    g_watch_writing = std::move(writing);
    g_watch_waiting = std::move(waiting);
    g_watched.store(true, std::memory_order_release);
}

RunMarkWatch::~RunMarkWatch() {
    std::lock_guard lock(g_watch_mutex);
    g_watch_writing = nullptr;
    g_watch_waiting = nullptr;
    g_watched.store(false, std::memory_order_release);
}

void wait_for_run_mark() {
    if (g_run_settled.load(std::memory_order_acquire)) return;
    tell_watch(g_watch_waiting);
    RunState& state = run_state();
    std::unique_lock lock(state.mutex);
    state.settled.wait(lock, [&] { return !state.writing; });
}

void mark_clean_end() {
    wait_for_run_mark();
    RunState& state = run_state();
    std::lock_guard lock(state.mutex);
    if (state.mark) state.mark->finish();
    state.mark.reset();
}

EarlierRuns begin_run() {
    std::vector<std::string> identities;
    std::vector<fs::path> marks;
    const fs::path root = config::folders::operations_dir();
    for (const fs::path& mark : journal::leftovers(root, kRunKind)) {
        if (const auto run = journal::read<RunMark>(mark)) identities.push_back(run->identity);
        marks.push_back(mark);
    }
    RunState& state = run_state();
    {
        std::lock_guard lock(state.mutex);
        if (state.writing || state.mark) return EarlierRuns(std::move(identities), std::move(marks));
        state.writing = true;
        g_run_settled.store(false, std::memory_order_release);
    }
    download::set_part_file_gate(&wait_for_run_mark);
    // Two syncs of a disk are no part of a start: what the mark guards waits for them instead.
    const auto write = [root] {
        tell_watch(g_watch_writing);
        std::error_code ec;
        fs::remove(legacy_mark(), ec);
        std::optional<journal::Entry> mark;
        try {
            mark.emplace(journal::Entry::begin(root, kRunKind, RunMark{download::part_file_identity()}));
        } catch (const std::exception& e) {
            // Without its mark a kill of this run leaves part files no start takes; nothing else is lost.
            logger()->warn("Failed to mark the run: {}", e.what());
        }
        RunState& state = run_state();
        {
            std::lock_guard lock(state.mutex);
            if (mark) state.mark.emplace(std::move(*mark));
            state.writing = false;
            g_run_settled.store(true, std::memory_order_release);
        }
        state.settled.notify_all();
    };
    try {
        std::thread(write).detach();
    } catch (const std::system_error& e) {
        logger()->warn("Failed to mark the run in the background, marking it now: {}", e.what());
        write();
    }
    return EarlierRuns(std::move(identities), std::move(marks));
}

void remove_leftovers(std::chrono::system_clock::time_point started, const EarlierRuns& earlier) {
    try {
        std::uint64_t parts = 0, dirs = 0;
        if (!earlier.identities().empty()) {
            for (const fs::path& folder : download_folders())
                parts += download::remove_abandoned_part_files(folder, started, earlier.identities());
            dirs = remove_abandoned_temp_dirs(config::folders::temp_dir(), started, earlier.identities());
        }
        if (parts != 0 || dirs != 0)
            logger()->info("Removed {} unfinished download(s) and {} temporary folder(s) left by an earlier run", parts,
                           dirs);
        // Walked to the end: the next start need not walk for those runs again.
        earlier.forget();
    } catch (const std::exception& e) {
        logger()->warn("Failed to look for what an earlier run left: {}", e.what());
    }
}

boost::asio::awaitable<void> sweep_leftovers(std::chrono::system_clock::time_point started, EarlierRuns earlier) {
    // Walking every game folder's libraries, assets and runtimes costs a start
    // thousands of entries: only after a run that did not end cleanly.
    const auto job = [started, earlier = std::move(earlier)] { remove_leftovers(started, earlier); };
    co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::installation
