#pragma once

// A benchmark's child process with its standard input and output on pipes and
// its standard error appended to "child-stderr.txt" under `home`; a line
// session over those pipes; a child run with its output into a file; a
// process's peak memory.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wrenfold::bench {

struct PipedChild {
    pid_t pid = 0;
    int to = -1;    // its standard input
    int from = -1;  // its standard output
};

// Aborts when the pipes or the process cannot be made: a benchmark has no
// other answer to that.
inline PipedChild spawn_piped(std::vector<std::string> args, const std::filesystem::path& home) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    const std::string log = (home / "child-stderr.txt").string();
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    PipedChild child;
    if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) std::abort();
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    child.to = in[1];
    child.from = out[0];
    return child;
}

// A child fed one request line at a time whose answer lines are read back;
// the end of its input shuts it down.
class LineChild {
  public:
    LineChild(std::vector<std::string> args, const std::filesystem::path& home) {
        const PipedChild child = spawn_piped(std::move(args), home);
        pid_ = child.pid;
        to_ = fdopen(child.to, "w");
        from_ = fdopen(child.from, "r");
    }
    LineChild(const LineChild&) = delete;
    LineChild& operator=(const LineChild&) = delete;
    ~LineChild() {
        std::fclose(to_);
        std::fclose(from_);
        int status = 0;
        waitpid(pid_, &status, 0);
    }

    pid_t pid() const { return pid_; }

    void send(const std::string& line) {
        std::fwrite(line.data(), 1, line.size(), to_);
        std::fputc('\n', to_);
        std::fflush(to_);
    }
    // The next line that answers an invocation (events are skipped); exits
    // the benchmark when the child ends first.
    std::string answer() {
        for (;;) {
            char* buf = nullptr;
            std::size_t cap = 0;
            const ssize_t n = getline(&buf, &cap, from_);
            if (n <= 0) {
                std::free(buf);
                std::fprintf(stderr, "the child ended early\n");
                std::exit(1);
            }
            std::string line(buf, static_cast<std::size_t>(n));
            std::free(buf);
            if (line.starts_with(R"({"id":)")) return line;
        }
    }

  private:
    pid_t pid_ = 0;
    std::FILE* to_ = nullptr;
    std::FILE* from_ = nullptr;
};

// Runs `args` (args[0] the program's path) with its standard output into
// the file `out`, to its end; true when it ran and exited with 0.
inline bool run_into_file(std::vector<std::string> args, const std::filesystem::path& out) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 1;
    return rc == 0 && waitpid(pid, &status, 0) == pid && status == 0;
}

// A memory figure of a process's /proc status ("VmHWM", "VmRSS") in KiB; 0 when unreadable.
inline double status_kib(pid_t pid, std::string_view key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(key) && line.size() > key.size() && line[key.size()] == ':')
            return std::stod(line.substr(key.size() + 1));
    return 0;
}

// A process's peak resident memory so far (VmHWM) in MiB; 0 when unreadable.
inline double peak_rss_mib(pid_t pid) {
    return status_kib(pid, "VmHWM") / 1024.0;
}

}  // namespace wrenfold::bench
