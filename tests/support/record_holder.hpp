#pragma once

// Another process that writes an operation's record and runs on until the
// test kills it: a second launcher on the same folders. The process is this
// test binary running JournalChild.DISABLED_HoldsARecordUntilKilled
// (tests/platform/journal/journal_test.cpp), started by posix_spawn.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace wrenfold::testing {

inline constexpr const char* kRecordRootVariable = "WRENFOLD_RECORD_HOLDER_ROOT";
inline constexpr const char* kRecordKindVariable = "WRENFOLD_RECORD_HOLDER_KIND";
inline constexpr const char* kRecordTextVariable = "WRENFOLD_RECORD_HOLDER_TEXT";

class RecordHolder {
  public:
    // Starts the process; it writes a record of `kind` holding `text` in
    // `root`. `scratch` takes its own temporary folders.
    RecordHolder(const std::filesystem::path& root, const std::string& kind, const std::string& text,
                 const std::filesystem::path& scratch) {
        std::vector<std::string> args = {std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=JournalChild.DISABLED_HoldsARecordUntilKilled",
                                         "--gtest_also_run_disabled_tests"};
        std::vector<std::string> env = {std::string(kRecordRootVariable) + "=" + root.string(),
                                        std::string(kRecordKindVariable) + "=" + kind,
                                        std::string(kRecordTextVariable) + "=" + text,
                                        "TMPDIR=" + scratch.string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (char** e = environ; *e; ++e)
            if (std::string_view(*e).rfind("TMPDIR=", 0) != 0) envp.push_back(*e);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    RecordHolder(const RecordHolder&) = delete;
    RecordHolder& operator=(const RecordHolder&) = delete;
    ~RecordHolder() {
        kill();
        reap();
    }

    pid_t pid() const { return pid_; }
    // Ends it; it stays a zombie until reaped.
    void kill() {
        if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
    }
    void reap() {
        if (pid_ <= 0 || reaped_) return;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        reaped_ = true;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

}  // namespace wrenfold::testing
