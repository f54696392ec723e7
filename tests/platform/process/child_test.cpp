#include <signal.h>

#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process/child.hpp"
#include "platform/process/shell.hpp"
#include "platform/runtime/task.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::process {
namespace {

using namespace std::chrono_literals;

runtime::awaitable<Output> output_of(Command command) {
    auto child = Child::spawn(command, {.in = Stdio::Null, .out = Stdio::Pipe, .err = Stdio::Pipe});
    co_return co_await child.wait_with_output();
}

Output run(Command command) {
    return runtime::spawn(output_of(std::move(command))).wait();
}

bool alive(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    return line[line.rfind(')') + 2] != 'Z';
}

bool eventually(const std::function<bool()>& f) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (f()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(Child, RunsWithEnvironmentWorkingDirectoryAndCapturedStreams) {
    testing::TempDir dir("child");
    setenv("WRENFOLD_CHILD_TEST", "inherited", 1);
    const auto out = run({.program = "sh",
                          .args = {"-c", "pwd; echo \"$WRENFOLD_CHILD_TEST $EXTRA\"; echo oops >&2; exit 7"},
                          .working_dir = dir.path(),
                          .env = {{"EXTRA", "one"}, {"EXTRA", "two"}}});
    EXPECT_EQ(out.stdout_bytes, std::filesystem::canonical(dir.path()).string() + "\ninherited two\n");
    EXPECT_EQ(out.stderr_bytes, "oops\n");
    EXPECT_EQ(out.status.code(), 7);
    EXPECT_EQ(out.status.text(), "exit status: 7");
    EXPECT_FALSE(out.status.success());
}

TEST(Child, StatusTextsOfSignals) {
    const auto out = run({.program = "sh", .args = {"-c", "kill -KILL $$"}});
    EXPECT_EQ(out.status.signal(), SIGKILL);
    EXPECT_FALSE(out.status.code());
    EXPECT_EQ(out.status.text(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(out.status.shell_code(), 137);
}

TEST(Child, AMissingProgramIsENOENT) {
    try {
        (void)Child::spawn({.program = "/nonexistent/program"});
        FAIL();
    } catch (const SpawnError& e) {
        EXPECT_EQ(e.code(), ENOENT);
        EXPECT_STREQ(e.what(), "No such file or directory (os error 2)");
        EXPECT_EQ(e.debug(), "ENOENT: No such file or directory (os error 2)");
    }
    EXPECT_THROW((void)Child::spawn({.program = "sh", .working_dir = "/nonexistent/dir"}), SpawnError);
}

TEST(Child, KillOnDropKillsAndDetachLetsRun) {
    pid_t killed = 0, detached = 0;
    {
        auto c = Child::spawn({.program = "sleep", .args = {"600"}}, {.kill_on_drop = true});
        killed = static_cast<pid_t>(*c.id());
        auto d = Child::spawn({.program = "sleep", .args = {"600"}}, {.kill_on_drop = true});
        detached = static_cast<pid_t>(*d.id());
        d.detach();
    }
    EXPECT_TRUE(eventually([&] { return !alive(killed); }));
    EXPECT_TRUE(alive(detached));
    ::kill(detached, SIGKILL);
    EXPECT_TRUE(eventually([&] { return !alive(detached); }));
}

runtime::awaitable<std::vector<std::string>> lines_of(Command command) {
    auto child = Child::spawn(command, {.out = Stdio::Pipe});
    PipeReader reader(child.take_stdout(), 4);  // lines longer than the buffer too
    std::vector<std::string> lines;
    while (auto line = co_await reader.read_line()) lines.push_back(*line);
    co_await child.wait();
    co_return lines;
}

TEST(Child, ReadsLinesUpToTheLastOneWithoutALineFeed) {
    const auto lines =
        runtime::spawn(lines_of({.program = "printf", .args = {"first line\\r\\n\\nsecond\\nlast"}})).wait();
    EXPECT_EQ(lines, (std::vector<std::string>{"first line\r\n", "\n", "second\n", "last"}));
}

TEST(Child, ShellQuoteKeepsEveryWordAsItIs) {
    for (const std::string word : {"", "a b", "it's", "'", "$HOME `id` \"x\" \\n", "-"}) {
        const auto out = run({.program = "sh", .args = {"-c", "printf '%s' " + shell_quote(word)}});
        EXPECT_EQ(out.stdout_bytes, word);
    }
}

}  // namespace
}  // namespace wrenfold::process
