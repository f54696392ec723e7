#include "platform/desktop/instance.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "platform/error.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace wrenfold::desktop {
namespace {

// Runs a program to its end; its exit status.
int run(std::vector<std::string> argv) {
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(InstanceLock, OneHolderAtATimeAcrossProcesses) {
    testing::TempDir dir("lock");
    const auto file = dir / "wrenfold.lock";
    auto first = InstanceLock::try_acquire(file);
    ASSERT_TRUE(first);
    // Another holder, in this process or another, is refused at once.
    EXPECT_FALSE(InstanceLock::try_acquire(file));
    EXPECT_EQ(run({"/usr/bin/flock", "--nonblock", file.string(), "/bin/true"}), 1);

    // A program started while the lock is held does not keep it.
    pid_t child = 0;
    std::vector<std::string> argv{"/bin/sleep", "60"};
    char* args[] = {argv[0].data(), argv[1].data(), nullptr};
    ASSERT_EQ(posix_spawn(&child, args[0], nullptr, nullptr, args, environ), 0);
    first.reset();
    auto second = InstanceLock::try_acquire(file);
    EXPECT_TRUE(second);
    ::kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    // Moving it keeps it held.
    auto moved = std::move(*second);
    second.reset();
    EXPECT_FALSE(InstanceLock::try_acquire(file));
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnError) {
    testing::TempDir dir("lock");
    std::filesystem::create_directory(dir / "wrenfold.lock");
    EXPECT_THROW(InstanceLock::try_acquire(dir / "wrenfold.lock"), Error);
    EXPECT_THROW(InstanceLock::try_acquire(dir / "missing" / "wrenfold.lock"), Error);
}

}  // namespace
}  // namespace wrenfold::desktop
