#pragma once

// A benchmark's child process with its standard input and output on pipes and
// its standard error appended to "child-stderr.txt" under `home`.

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace wrenfold::bench
