#include "support/desktop/desktop.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace wrenfold::testing::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

std::string which(const char* program) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / program)) return (fs::path(dir) / program).string();
    return program;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

bool Child::exited(std::chrono::seconds guard) {
    return wait_for([&] { return status != -1 || waitpid(pid, &status, WNOHANG) == pid; }, guard);
}

void Child::kill_now() {
    if (pid > 0 && status == -1) {
        ::kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
}

bool Child::running() const {
    if (pid <= 0 || status != -1) return false;
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0;
}

std::vector<Process> running_processes() {
    std::vector<Process> out;
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        std::ifstream in(proc.path() / "stat");
        std::string stat;
        if (!std::getline(in, stat)) continue;
        // "pid (comm) state ppid pgrp ...": comm may hold spaces and parentheses.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        long parent = 0, group = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &parent, &group) != 3) continue;
        if (state == 'Z' || state == 'X') continue;
        out.push_back({static_cast<pid_t>(std::atol(stat.c_str())), static_cast<pid_t>(parent),
                       static_cast<pid_t>(group)});
    }
    return out;
}

void Child::kill_group(std::chrono::seconds guard) {
    if (pid <= 0 || status != -1) return;
    ::kill(-pid, SIGKILL);
    // The child stays a zombie until this wait is over, so the group id is
    // not handed to anyone else meanwhile.
    wait_for(
        [&] {
            const auto all = running_processes();
            return std::none_of(all.begin(), all.end(), [&](const Process& p) { return p.group == pid; });
        },
        guard);
    waitpid(pid, &status, 0);
}

int Child::exit_code() const {
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            int pipe_fd) {
    // Everything the child needs is made before the fork: the child of this
    // many-threaded process only makes system calls, since an allocation there
    // can wait for good on a lock another thread held at the fork (the
    // sanitizer build's allocator does).
    std::vector<char*> a, e;
    for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    e.push_back(nullptr);
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        if (pipe_fd >= 0) dup2(pipe_fd, 3);
        setpgid(0, 0);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    return c;
}

namespace {

// Reads what a child writes to descriptor 3 up to the first newline.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

}  // namespace

Desktop::Desktop(const fs::path& dir) {
    int p[2];
    if (pipe(p) != 0) return;
    // -noreset: else the server resets as its last client leaves, and a
    // client that connects during the reset is refused the display.
    xvfb_ = spawn({which("Xvfb"), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp", "-noreset"},
                  {"PATH=/usr/bin:/bin"}, dir / "xvfb.log", p[1]);
    close(p[1]);
    display_ = ":" + read_line(p[0]);
    close(p[0]);
    int q[2];
    if (pipe(q) != 0) return;
    bus_ = spawn({which("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--print-address=3"},
                 {"PATH=/usr/bin:/bin"}, dir / "dbus.log", q[1]);
    close(q[1]);
    bus_address_ = read_line(q[0]);
    close(q[0]);
}

Desktop::~Desktop() {
    bus_.kill_now();
    xvfb_.kill_now();
}

std::vector<std::string> window_environment(const fs::path& home, const Desktop& desktop) {
    fs::create_directories(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    std::vector<std::string> env = {"HOME=" + home.string(),
                                    "XDG_DATA_HOME=" + (home / "data").string(),
                                    "XDG_CONFIG_HOME=" + (home / "config").string(),
                                    "XDG_CACHE_HOME=" + (home / "cache").string(),
                                    "XDG_RUNTIME_DIR=" + (home / "run").string(),
                                    "DISPLAY=" + desktop.display(),
                                    "DBUS_SESSION_BUS_ADDRESS=" + desktop.bus(),
                                    "GDK_BACKEND=x11",
                                    "NO_AT_BRIDGE=1",
                                    "LIBGL_ALWAYS_SOFTWARE=1",
                                    // A killed window can leave JACK's shared lock held, and the next
                                    // background video then waits on it forever: no JACK output here.
                                    "GST_PLUGIN_FEATURE_RANK=jackaudiosink:NONE",
                                    "PATH=/usr/bin:/bin"};
    // A sanitizer build's options reach the programs under test.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
        if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    return env;
}

}  // namespace wrenfold::testing::desktop
