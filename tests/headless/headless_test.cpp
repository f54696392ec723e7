/*
 * Runs the headless launcher as a child process and talks to it in lines of JSON: requests with an
 * id and a command go to its input, answers and events come back on its output. Where all input
 * can be given at once, run_headless sends it and collects the lines, the exit code and the error
 * text. LongRunner keeps a child alive across several steps, which the lock on the data folder and
 * the split lines need. Each test has a temporary home of its own, so no saved state passes from
 * one to the next.
 */
#include "test_paths.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/text.hpp"
#include "support/headless.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold {
namespace {

TEST(Headless, StartsAnswersAndShutsDownInOrder) {
    testing::TempDir home("headless");
    // Answers are looked up by the id of their request, so the checks below do not depend on the
    // order in which they were printed.
    const auto run = testing::run_headless(home.path(),
                                           {
                                               R"({"id":1,"cmd":"get_common_config","args":{}})",
                                               R"({"id":2,"cmd":"has_launcher_start"})",
                                               R"({"id":3,"cmd":"startup_timeline"})",
                                               R"({"id":4,"cmd":"Get_common_config"})",
                                               R"({"id":5,"cmd":"clear_cache","args":{}})",
                                               R"({"id":6,"cmd":"clear_cache","args":{"options":[true]}})",
                                               R"(not json)",
                                           },
                                           {"--wait-started"});
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_TRUE(run.saw_event("launcher:start"));

    const auto* config = run.answer(1);
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->find("ok"));
    EXPECT_EQ(config->find("ok")->find("language")->as_string(), "ru-RU");
    EXPECT_EQ(run.answer(2)->find("ok")->as_bool(), true);

    const auto* timeline = run.answer(3);
    ASSERT_TRUE(timeline && timeline->find("ok")) << (timeline ? json::to_text(*timeline) : "");
    std::vector<std::string> names;
    for (const auto& span : timeline->find("ok")->items()) names.push_back(span.find("name")->as_string());
    // The main routine's marks and the start-up task's marks each keep their
    // order; the two run side by side.
    const auto in_order = [&](std::vector<std::string> expected) {
        // Keeps just the expected names, in the order they were seen, so marks of the other
        // routine in between do not matter. A missing, repeated or swapped name still fails: for
        // {a, b}, the marks a, x, b pass and b, x, a do not.
        std::vector<std::string> seen;
        for (const auto& n : names)
            if (std::find(expected.begin(), expected.end(), n) != expected.end()) seen.push_back(n);
        EXPECT_EQ(seen, expected);
    };
    in_order({"sentry_init", "profiles_config_loaded", "builder_start"});
    in_order({"versions_repo_published", "installations_loaded", "oauth_server_bound", "icons_loaded",
              "window_ready", "launcher_start_emitted"});

    // Command names are matched with their case: this one differs from the command of id 1 in its
    // first letter alone.
    EXPECT_EQ(run.answer(4)->find("err")->as_string(), "no such command `Get_common_config`");
    // Id 5 leaves `options` out and id 6 gives it a list with a boolean. Both errors must name the
    // argument and the command.
    EXPECT_NE(run.answer(5)->find("err")->as_string().find("`options` for command `clear_cache`"),
              std::string::npos);
    // The kind goes beside the unchanged text.
    EXPECT_EQ(run.answer(4)->find("kind")->as_string(), "unsupported");
    EXPECT_EQ(run.answer(5)->find("kind")->as_string(), "invalid");
    EXPECT_NE(run.answer(6)->find("err")->as_string().find("`options` for command `clear_cache`"),
              std::string::npos);

    // The settings document of a first start exists, saved again at the end.
    EXPECT_TRUE(std::filesystem::exists(home / "data/.wrenfold/common.json"));
}

TEST(Headless, UnreadableLinesGetAnErrorAndTheRunnerGoesOn) {
    testing::TempDir home("headless");
    // A valid request that must not be answered, as bytes are added behind it in both uses. A
    // runner that stopped at the end of the first JSON value would answer id 3.
    const std::string call = R"({"id":3,"cmd":"has_launcher_start"})";
    const auto run =
        testing::run_headless(home.path(), {
                                               call + "\xFF",  // invalid UTF-8 after the value
                                               "{\"id\":1,\"cmd\":\"x\xC3\"}",  // and inside a string
                                               call + std::string(1, '\0') + R"({"id":4})",
                                               R"({"id":2,"cmd":"has_launcher_start"})",
                                           });
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    std::vector<std::string> errors;
    // A line that cannot be read gives no id to answer to, so its error carries a null id. Three
    // of the four lines sent are bad.
    for (const auto& l : run.lines)
        if (const auto* id = l.find("id"); id && id->is_null()) errors.push_back(l.find("err")->as_string());
    ASSERT_EQ(errors.size(), 3u) << run.stderr_text;
    for (const auto& e : errors) EXPECT_TRUE(text::is_valid_utf8(e)) << e;
    // A NUL is no end of the line: what follows it is trailing text.
    EXPECT_NE(errors[2].find("<U+0000>'; expected end of input"), std::string::npos) << errors[2];
    // Both halves of the line with the NUL are whole JSON objects, and still neither is run.
    EXPECT_FALSE(run.answer(3));
    EXPECT_FALSE(run.answer(4));
    ASSERT_TRUE(run.answer(2));
    EXPECT_TRUE(run.answer(2)->find("ok"));
}

TEST(Headless, ServicesFileMustNameKnownEntries) {
    testing::TempDir home("headless");
    testing::write_file(home / "services.json", R"({"no_such_service":"http://127.0.0.1:1"})");
    const auto run =
        testing::run_headless(home.path(), {}, {"--services", (home / "services.json").string()});
    // An unusable services file ends the runner with 2, which keeps it apart from the 3 of a data
    // folder already in use.
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_NE(run.stderr_text.find("no_such_service"), std::string::npos);
}

// A runner that keeps reading until its input is closed.
class LongRunner {
  public:
    // The child reads from a pipe but writes to a file, so the test can look at the output at any
    // time and the child cannot block on a full output pipe.
    explicit LongRunner(const std::filesystem::path& home) : out_(home / "long-stdout.txt") {
        std::filesystem::create_directories(home);
        const auto services = testing::offline_services(home);
        // Everything the child needs is made before the fork.
        env_ = {"HOME=" + home.string(), "XDG_DATA_HOME=" + (home / "data").string(), "PATH=/usr/bin:/bin"};
        for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TMPDIR"})
            if (const char* v = std::getenv(keep)) env_.push_back(std::string(keep) + "=" + v);
        // The pointers lead into the strings of env_, so env_ must be complete before this loop: a
        // later push_back could move them. The list ends with a null pointer, as execle demands.
        std::vector<char*> envp;
        for (auto& v : env_) envp.push_back(v.data());
        envp.push_back(nullptr);
        const int out = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in[2];
        // Close-on-exec keeps the child from holding the write end of its own input pipe, which
        // would hide the end of input from it. The copies that dup2 puts on 0 and 1 do not carry
        // the flag and stay open.
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        pid_ = ::fork();
        // If the program cannot be started, the child leaves with 127 through _exit, which runs
        // none of the exit handlers inherited from the test process.
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out, 1);
            ::execle(::wrenfold::testing::headless_bin(), ::wrenfold::testing::headless_bin(), "--services", services.c_str(),
                     static_cast<char*>(nullptr), envp.data());
            ::_exit(127);
        }
        ::close(out);
        ::close(in[0]);
        // The parent keeps the write end; closing it is how the runner is told to stop.
        input_ = in[1];
    }
    ~LongRunner() {
        // Reached with an open input when a test left early on a failed ASSERT. The child is then
        // ended and waited for here, so it does not outlive the test.
        if (input_ >= 0) finish();
    }

    // Sends a line and waits (generously) for its answer: the runner is then
    // running, its lock held.
    bool answers() const {
        return send(R"({"id":1,"cmd":"has_launcher_start"})" "\n") && wait_for(R"("id":1)");
    }
    // Writes `bytes` to its input as they are, in one write.
    bool send(std::string_view bytes) const {
        return ::write(input_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    // Waits (generously) until its output holds `text`.
    bool wait_for(std::string_view text) const {
        // 1200 looks with 100 ms between them: about two minutes before giving up.
        for (int i = 0; i < 1200; ++i) {
            // The whole file is read again at each look, so text from an earlier answer matches at
            // once. Callers must wait for text that is new.
            if (testing::read_file(out_).find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::string output() const { return testing::read_file(out_); }
    // Ends its input; its exit status.
    int finish() {
        ::close(input_);
        // Tells the destructor that the child is already finished. The input is closed before the
        // wait because the child reads until its input ends; waiting first would hang.
        input_ = -1;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        // A child killed by a signal gives 128 plus the signal's number, so SIGKILL, 9, gives 137
        // and cannot pass for a normal end.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    std::filesystem::path out_;
    std::vector<std::string> env_;
    pid_t pid_ = -1;
    int input_ = -1;
};

TEST(Headless, RefusesToRunBesideAnotherRunnerOnTheSameDataFolder) {
    testing::TempDir home("headless");
    LongRunner first(home.path());
    // Without this wait the second runner could take the lock first, and which of the two is
    // refused would be chance.
    ASSERT_TRUE(first.answers()) << testing::read_file(home / "long-stdout.txt");

    const auto second = testing::run_headless(home.path(), {R"({"id":1,"cmd":"get_common_config"})"});
    EXPECT_EQ(second.exit_code, 3);
    EXPECT_NE(second.stderr_text.find("already running"), std::string::npos) << second.stderr_text;
    // The refusal comes before any answer: the request sent along got none.
    EXPECT_TRUE(second.lines.empty());

    // Another data folder is another launcher.
    testing::TempDir other("headless");
    EXPECT_EQ(testing::run_headless(other.path(), {}).exit_code, 0);

    EXPECT_EQ(first.finish(), 0);
    // The lock went with the first runner.
    const auto third = testing::run_headless(home.path(), {});
    EXPECT_EQ(third.exit_code, 0) << third.stderr_text;
}

// Lines reach a runner on a pipe in pieces of any size: one split between
// two writes, several in one write, the last one without its newline.
TEST(Headless, LinesFromAPipeInPiecesAreEachAnswered) {
    testing::TempDir home("headless");
    LongRunner runner(home.path());
    ASSERT_TRUE(runner.send(R"({"id":1,"cmd":"has_launcher_start"})" "\n"
                            R"({"id":2,"cmd":"has_launcher_st)"));
    // Request 2 is cut off inside a string. The answer to 1 shows that the runner has begun
    // reading before the rest is written.
    ASSERT_TRUE(runner.wait_for(R"("id":1)")) << runner.output();
    // One write with the rest of request 2, an empty line, request 3, and request 4 without a
    // newline. The runner must take 4 as a line when finish closes its input.
    ASSERT_TRUE(runner.send(R"(art"})" "\n\n"
                            R"({"id":3,"cmd":"nope"})" "\n"
                            R"({"id":4,"cmd":"has_launcher_start"})"));
    EXPECT_EQ(runner.finish(), 0);

    std::vector<json::Value> lines;
    const std::string out = runner.output();
    // Takes the stretches that end in a newline; a last piece without one would be left out and
    // its id then missed below.
    for (std::size_t start = 0, nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1)
        lines.push_back(json::parse(std::string_view(out).substr(start, nl - start)));
    const auto answer = [&](int id) -> const json::Value* {
        for (const auto& l : lines)
            if (const auto* v = l.find("id"); v && v->is_number() && v->number_text() == std::to_string(id))
                return &l;
        return nullptr;
    };
    for (int id : {1, 2, 4}) {
        ASSERT_TRUE(answer(id)) << id << ": " << runner.output();
        EXPECT_TRUE(answer(id)->find("ok")) << id;
    }
    ASSERT_TRUE(answer(3));
    EXPECT_EQ(answer(3)->find("err")->as_string(), "no such command `nope`");
}

}  // namespace
}  // namespace wrenfold
