/*
 * Starts child processes with posix_spawnp, waits for them and reads their pipes on the asio
 * runtime. A Child handle shares its State with waits in flight and with the background reaper, so
 * the process can still be reaped after the handle is gone. Reaping goes through State::try_reap,
 * which stores the status under the mutex; signals are sent under the same mutex and only while no
 * status is stored. The pipe ends made by spawn are taken from the handle once and given to a
 * PipeReader, which buffers what it reads.
 */
#include "platform/process/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace wrenfold::process {

namespace asio = boost::asio;

// ---- errors and statuses -------------------------------------------------------

SpawnError::SpawnError(int code) : Error(text::os_error(code), kind_of_errno(code)), code_(code) {}

std::string SpawnError::debug() const {
    // Null for a number the C library has no name for, hence the "E?" stand-by.
    const char* name = strerrorname_np(code_);
    return fmt::format("{}: {}", name ? name : "E?", what());
}

std::optional<int> ExitStatus::code() const {
    if (WIFEXITED(status_)) return WEXITSTATUS(status_);
    return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
    if (WIFSIGNALED(status_)) return WTERMSIG(status_);
    return std::nullopt;
}

std::string ExitStatus::text() const {
    if (const auto c = code()) return fmt::format("exit status: {}", *c);
    if (const auto s = signal()) {
        const char* abbrev = sigabbrev_np(*s);
        std::string out = abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
        if (WCOREDUMP(status_)) out += " (core dumped)";
        return out;
    }
    return fmt::format("unrecognised wait status: {}", status_);
}

// A process killed by signal 9 gives 137; a status that is neither an exit nor a signal gives -1.
int ExitStatus::shell_code() const {
    if (const auto c = code()) return *c;
    if (const auto s = signal()) return 128 + *s;
    return -1;
}

// ---- the child -------------------------------------------------------------------

struct Child::State {
    pid_t pid = -1;
    bool kill_on_drop = false;
    UniqueFd in, out, err;

    std::mutex mutex;  // guards the fields below and every waitpid/kill on pid
    std::optional<ExitStatus> status;
    // Opened by the first wait that needs it and kept for later ones, each of which works on a
    // duplicate.
    UniqueFd pidfd;

    // Reaps the process if it has ended. A reaped pid may belong to someone
    // else at once, so kill() and this share the mutex.
    bool try_reap() {
        // Never blocks on the process: WNOHANG makes waitpid return 0 while it still runs. Once a
        // status is stored, later calls return before waitpid, so the pid is not used again after
        // it was reaped.
        std::lock_guard g(mutex);
        if (status) return true;
        int st = 0;
        const pid_t r = ::waitpid(pid, &st, WNOHANG);
        if (r == pid) {
            status = ExitStatus::from_wait_status(st);
            return true;
        }
        if (r < 0 && errno == ECHILD) {
            // Reaped elsewhere (a SIGCHLD handler that should not exist): no status left.
            status = ExitStatus::from_wait_status(0);
            return true;
        }
        return false;
    }
};

namespace {

// Builds the "NAME=value" list for the child: inherited entries whose name is not overridden, then
// the overrides in order. With overrides A=1 and A=2 the second pass erases "A=1" before adding
// "A=2"; the test for '=' right after the name keeps "AB=3" from being taken for A.
std::vector<std::string> environment_with(const std::vector<std::pair<std::string, std::string>>& overrides) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const auto eq = entry.find('=');
        const auto key = entry.substr(0, eq);
        bool replaced = false;
        for (const auto& [k, v] : overrides)
            if (k == key) replaced = true;
        if (!replaced) env.emplace_back(entry);
    }
    for (const auto& [k, v] : overrides) {
        // A later setting of the same name wins, as it would with setenv.
        std::erase_if(env, [&](const std::string& e) { return e.size() > k.size() && e.starts_with(k) && e[k.size()] == '='; });
        env.push_back(k + "=" + v);
    }
    return env;
}

// Waits in the background for a process nobody waits for any more, without
// reaping it (WNOWAIT), then reaps it through the state so the pid is never
// killed after another process got it.
void reap_in_background(std::shared_ptr<Child::State> state) {
    // The thread owns a reference to the state, so the pid and mutex outlive the handle. WNOWAIT
    // leaves the ended process as a zombie, which keeps its pid from being reused until try_reap
    // collects it under the mutex.
    std::thread([state = std::move(state)] {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
        }
        state->try_reap();
    }).detach();
}

// Frees the spawn structures on each way out of spawn, including the throws after a failed pipe2
// or posix_spawnp.
struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    SpawnResources() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
    }
    ~SpawnResources() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
};

}  // namespace

Child::Child(std::shared_ptr<State> state) : state_(std::move(state)) {}
Child::Child(Child&&) noexcept = default;

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        // Hands the old process to a temporary whose destructor runs at the end of this block, so
        // the process being replaced is killed or left to the reaper just as when a handle is
        // dropped.
        Child dropped(std::move(*this));
        state_ = std::move(other.state_);
    }
    return *this;
}

// A moved-from or detached handle has no state and does nothing. The inner block releases the
// mutex before try_reap, which locks it again and would otherwise deadlock. A process just killed
// may not have ended yet, so the background reaper takes over when try_reap finds nothing.
Child::~Child() {
    if (!state_) return;
    {
        std::lock_guard g(state_->mutex);
        if (state_->status) return;
        if (state_->kill_on_drop) ::kill(state_->pid, SIGKILL);
    }
    if (!state_->try_reap()) reap_in_background(state_);
}

Child Child::spawn(const Command& command, const SpawnOptions& options) {
    auto state = std::make_shared<State>();
    state->kill_on_drop = options.kill_on_drop;
    SpawnResources r;

    // The child's ends are closed in the parent once the child has them.
    std::vector<UniqueFd> child_ends;
    // Records what one standard stream of the child becomes; nothing happens to the parent's own
    // streams. For a pipe, parent_writes picks the direction: standard input gives the child the
    // read end, the two outputs give it the write end.
    const auto plan = [&](Stdio how, int target, UniqueFd& parent_end, bool parent_writes) {
        if (how == Stdio::Inherit) return;
        if (how == Stdio::Null) {
            posix_spawn_file_actions_addopen(&r.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
            return;
        }
        int fds[2];
        // O_CLOEXEC keeps both original ends out of the started program; only the copy that dup2
        // makes at `target` survives the exec.
        if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(errno);
        UniqueFd read_end(fds[0]), write_end(fds[1]);
        UniqueFd& child_end = parent_writes ? read_end : write_end;
        posix_spawn_file_actions_adddup2(&r.actions, child_end.get(), target);
        parent_end = parent_writes ? std::move(write_end) : std::move(read_end);
        // Must stay open until posix_spawnp has run, and must close afterwards: while the parent
        // held a write end of an output pipe, its reader would never see the end of the stream.
        child_ends.push_back(std::move(child_end));
    };
    plan(options.in, 0, state->in, true);
    plan(options.out, 1, state->out, false);
    plan(options.err, 2, state->err, false);

    if (!command.working_dir.empty())
        posix_spawn_file_actions_addchdir_np(&r.actions, command.working_dir.c_str());

    // Signals the launcher blocks or handles on its threads go back to normal in the child.
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
    posix_spawnattr_setsigmask(&r.attr, &empty);
    posix_spawnattr_setsigdefault(&r.attr, &defaults);
    // The mask and the default set are applied only because these flags name them.
    posix_spawnattr_setflags(&r.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<std::string> argv_store;
    // The pointers in argv are taken once this vector is complete, since a later reallocation
    // would move the strings and leave them dangling. The same holds for env_store and envp below.
    argv_store.reserve(command.args.size() + 1);
    argv_store.push_back(command.program);
    argv_store.insert(argv_store.end(), command.args.begin(), command.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_store) argv.push_back(a.data());
    argv.push_back(nullptr);
    auto env_store = environment_with(command.env);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, command.program.c_str(), &r.actions, &r.attr, argv.data(), envp.data());
    // posix_spawnp returns the error number itself and does not report through errno. The pipe
    // ends close as the state and child_ends unwind.
    if (rc != 0) throw SpawnError(rc);
    // The handle is built only after the pid is known, because its destructor may signal the pid,
    // and kill() with -1 addresses every process the user may signal.
    state->pid = pid;
    return Child(std::move(state));
}

std::optional<std::uint32_t> Child::id() const {
    if (!state_) return std::nullopt;
    std::lock_guard g(state_->mutex);
    if (state_->status || state_->pid <= 0) return std::nullopt;
    return static_cast<std::uint32_t>(state_->pid);
}

// Moves the descriptor out, so a second call gets an empty one and closing it becomes the caller's
// job. Needs a handle that still holds its state, as do the two below.
UniqueFd Child::take_stdin() {
    return std::move(state_->in);
}
UniqueFd Child::take_stdout() {
    return std::move(state_->out);
}
UniqueFd Child::take_stderr() {
    return std::move(state_->err);
}

void Child::kill() {
    if (!state_) return;
    std::lock_guard g(state_->mutex);
    if (!state_->status) ::kill(state_->pid, SIGKILL);
}

void Child::detach() {
    if (!state_) return;
    // Emptying state_ first leaves this handle's destructor nothing to do. A process that has
    // already ended is reaped right here, without a thread.
    auto state = std::move(state_);
    state->kill_on_drop = false;
    if (!state->try_reap()) reap_in_background(std::move(state));
}

namespace {

// By reference: the caller keeps the state alive across the wait.
asio::awaitable<ExitStatus> wait_for(const std::shared_ptr<Child::State>& state) {
    if (state->try_reap()) co_return *state->status;
    int raw = -1;
    {
        std::lock_guard g(state->mutex);
        if (!state->pidfd) state->pidfd = UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, state->pid, 0)));
        // The stream descriptor below closes what it is given, so it gets a duplicate and the
        // state's own pidfd stays usable for other waits.
        if (state->pidfd) raw = ::fcntl(state->pidfd.get(), F_DUPFD_CLOEXEC, 0);
    }
    if (raw >= 0) {
        // A pidfd turns readable when the process ends.
        asio::posix::stream_descriptor d(co_await asio::this_coro::executor, raw);
        while (!state->try_reap()) co_await d.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
        co_return *state->status;
    }
    // Kernels without pidfd: look again now and then.
    auto pause = std::chrono::milliseconds(5);
    while (!state->try_reap()) {
        co_await runtime::sleep_for(pause);
        // The pauses run 5, 10, 20, 40, 80, 160 and then 200 ms, so a short process is noticed
        // quickly and a long one costs few wakeups.
        pause = std::min<std::chrono::milliseconds>(pause * 2, std::chrono::milliseconds(200));
    }
    co_return *state->status;
}

// Takes the pointer by value so that the coroutine frame keeps the reader alive while the task
// runs.
asio::awaitable<std::string> read_all(std::shared_ptr<PipeReader> reader) {
    co_return co_await reader->read_to_end();
}

}  // namespace

asio::awaitable<ExitStatus> Child::wait() {
    if (!state_) throw Error("the child handle is empty");
    // A named copy outlives the wait even if this handle goes (and g++ 12
    // destroys temporaries of a co_await expression twice).
    const auto state = state_;
    co_return co_await wait_for(state);
}

// Standard error is read in a task of its own while this coroutine reads standard output; reading
// them one after the other could hang, with the child blocked on the full pipe nobody reads yet.
// The wait comes last for the same reason: a child stuck writing never ends.
asio::awaitable<Output> Child::wait_with_output() {
    Output output;
    std::optional<runtime::Task<std::string>> err_task;
    if (auto err = take_stderr()) err_task.emplace(runtime::spawn(read_all(std::make_shared<PipeReader>(std::move(err)))));
    if (auto out = take_stdout()) {
        PipeReader reader(std::move(out));
        output.stdout_bytes = co_await reader.read_to_end();
    }
    if (err_task) output.stderr_bytes = co_await err_task->join();
    output.status = co_await wait();
    co_return output;
}

// ---- reading pipes ---------------------------------------------------------------

struct PipeReader::Impl {
    UniqueFd fd;
    // Made on the first fill, since the executor is only known inside a running coroutine; from
    // then on the stream owns the descriptor and fd is empty.
    std::optional<asio::posix::stream_descriptor> stream;
    std::size_t capacity;
    std::string buffer;
    std::size_t scanned = 0;  // bytes of buffer known to hold no line feed
    bool eof = false;

    // Appends one read of at most `capacity` bytes to the buffer, or sets eof. Bytes already
    // buffered stay in place when the stream ends, for the callers to hand out.
    asio::awaitable<void> fill() {
        if (!stream) stream.emplace(co_await asio::this_coro::executor, fd.release());
        std::string chunk(capacity, '\0');
        boost::system::error_code ec;
        const auto n = co_await stream->async_read_some(asio::buffer(chunk),
                                                        asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::eof) {
            eof = true;
        } else if (ec) {
            // Only system-category values are errno numbers; asio's own codes keep their message
            // and count as a File error.
            const bool os = ec.category() == boost::system::system_category();
            throw Error(os ? text::os_error(ec.value()) : ec.message(), os ? kind_of_errno(ec.value()) : ErrorKind::File);
        }
        buffer.append(chunk.data(), n);
    }
};

PipeReader::PipeReader(UniqueFd fd, std::size_t buffer_size) : impl_(std::make_unique<Impl>()) {
    impl_->fd = std::move(fd);
    impl_->capacity = buffer_size;
}
// Defaulted here, where Impl is complete, as unique_ptr needs in order to destroy it.
PipeReader::PipeReader(PipeReader&&) noexcept = default;
PipeReader& PipeReader::operator=(PipeReader&&) noexcept = default;
PipeReader::~PipeReader() = default;

// Searches only bytes not seen before. With "ab" buffered, scanned is 2; when "c\nd" arrives the
// search starts at 2, returns "abc\n" and keeps "d" with scanned back at 0. At the end of the
// stream "d" is returned, and the next call gives none.
asio::awaitable<std::optional<std::string>> PipeReader::read_line() {
    auto& s = *impl_;
    for (;;) {
        const auto nl = s.buffer.find('\n', s.scanned);
        if (nl != std::string::npos) {
            std::string line = s.buffer.substr(0, nl + 1);
            s.buffer.erase(0, nl + 1);
            s.scanned = 0;
            co_return line;
        }
        s.scanned = s.buffer.size();
        if (s.eof) {
            if (s.buffer.empty()) co_return std::nullopt;
            s.scanned = 0;
            co_return std::exchange(s.buffer, {});
        }
        co_await s.fill();
    }
}

// Includes what earlier read_line calls left in the buffer; a second call returns an empty string.
asio::awaitable<std::string> PipeReader::read_to_end() {
    auto& s = *impl_;
    while (!s.eof) co_await s.fill();
    s.scanned = 0;
    co_return std::exchange(s.buffer, {});
}

}  // namespace wrenfold::process
