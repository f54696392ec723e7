#pragma once

// Runs the headless launcher as a child process with its own home, feeds it
// invocations and collects its answer and event lines.

#include "test_paths.hpp"
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "config/origins.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

namespace wrenfold::testing {

struct HeadlessRun {
    int exit_code = -1;
    std::vector<json::Value> lines;  // every line it wrote, parsed
    std::string stderr_text;

    // The answer line of invocation `id`, or nullptr.
    const json::Value* answer(int id) const {
        for (const auto& l : lines)
            if (const auto* v = l.find("id"); v && v->is_number() && v->number_text() == std::to_string(id))
                return &l;
        return nullptr;
    }
    bool saw_event(const std::string& name) const {
        for (const auto& l : lines)
            if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == name) return true;
        return false;
    }
};

// The bytes of a binary answer line, or a marker text when it holds none.
inline std::string bytes_of(const json::Value* answer) {
    if (!answer || !answer->find("bytes_b64")) return "(no bytes: " + (answer ? json::to_text(*answer) : "") + ")";
    return base64::decode(answer->find("bytes_b64")->as_string()).value_or("(bad base64)");
}

// The error text of an answer line, or "(no error)".
inline std::string error_of(const json::Value* answer) {
    const auto* err = answer ? answer->find("err") : nullptr;
    return err && err->is_string() ? err->as_string() : "(no error)";
}

// A services file that points every configured outside origin at a closed
// loopback port but those named in `fakes`, so that a run reaches no network.
inline std::filesystem::path services_file(const std::filesystem::path& home,
                                           const std::map<std::string, std::string>& fakes,
                                           const std::string& file_name = "services.json") {
    std::map<std::string, std::string> services;
    for (const auto& name : config::origins::names())
        if (config::origins::get(name)) services[name] = "http://127.0.0.1:9";
    for (const auto& [name, origin] : fakes) services[name] = origin;
    std::filesystem::create_directories(home);
    const auto file = home / file_name;
    std::FILE* f = std::fopen(file.c_str(), "w");
    const std::string text = json::to_text(services);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return file;
}

// The same with every origin closed.
inline std::filesystem::path offline_services(const std::filesystem::path& home) {
    return services_file(home, {}, "offline-services.json");
}

namespace headless_detail {

// `args` with a --services argument of its own, or one pointing every
// outside origin at a closed loopback port.
inline std::vector<std::string> with_services(const std::filesystem::path& home, std::vector<std::string> args) {
    if (std::find(args.begin(), args.end(), "--services") == args.end()) {
        args.push_back("--services");
        args.push_back(offline_services(home).string());
    }
    return args;
}

// The launcher's command line, environment and output files, all made before
// the fork: the child of this many-threaded process only makes system calls,
// since an allocation there can wait for good on a lock another thread held at
// the fork (the sanitizer build's allocator does).
class PreparedLauncher {
  public:
    PreparedLauncher(const std::filesystem::path& home, const std::vector<std::string>& args,
                     const std::filesystem::path& out_file, const std::filesystem::path& err_file)
        : out_(open_output(out_file)), err_(open_output(err_file)) {
        args_.push_back(::wrenfold::testing::headless_bin());
        args_.insert(args_.end(), args.begin(), args.end());
        for (char** e = environ; *e; ++e) {
            const std::string_view var(*e);
            if (!var.starts_with("HOME=") && !var.starts_with("XDG_DATA_HOME=")) env_.emplace_back(var);
        }
        env_.push_back("HOME=" + home.string());
        env_.push_back("XDG_DATA_HOME=" + (home / "data").string());
        for (auto& a : args_) argv_.push_back(a.data());
        argv_.push_back(nullptr);
        for (auto& e : env_) envp_.push_back(e.data());
        envp_.push_back(nullptr);
    }
    PreparedLauncher(const PreparedLauncher&) = delete;
    PreparedLauncher& operator=(const PreparedLauncher&) = delete;
    ~PreparedLauncher() {
        if (out_ >= 0) close(out_);
        if (err_ >= 0) close(err_);
    }

    // In the child: standard input from `in`, output and error to their
    // files, then the launcher itself.
    [[noreturn]] void exec(int in) const noexcept {
        if (dup2(in, 0) < 0 || dup2(out_, 1) < 0 || dup2(err_, 2) < 0) _exit(127);
        execve(argv_[0], argv_.data(), envp_.data());
        _exit(127);
    }

  private:
    static int open_output(const std::filesystem::path& file) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("cannot open " + file.string());
        return fd;
    }

    int out_, err_;
    std::vector<std::string> args_, env_;
    std::vector<char*> argv_, envp_;
};

// The lines of `out_file`, parsed; a last line without its newline only
// with `unfinished_too`.
inline std::vector<json::Value> read_lines(const std::filesystem::path& out_file, bool unfinished_too = false) {
    std::vector<json::Value> lines;
    std::FILE* out = std::fopen(out_file.c_str(), "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (out && (n = getline(&line, &cap, out)) > 0) {
        std::string text(line, static_cast<std::size_t>(n));
        if (text.back() != '\n' && !unfinished_too) break;  // still being written
        while (!text.empty() && text.back() == '\n') text.pop_back();
        try {
            lines.push_back(json::parse(text));
        } catch (const std::exception&) {
            lines.push_back(json::Value::string("unparsable: " + text));
        }
    }
    free(line);
    if (out) std::fclose(out);
    return lines;
}

inline std::string read_text(const std::filesystem::path& file) {
    std::string text;
    std::FILE* f = std::fopen(file.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    if (f) std::fclose(f);
    return text;
}

// `reaped`: the status when the caller already waited for the end.
inline HeadlessRun collect(pid_t pid, const std::filesystem::path& out_file, const std::filesystem::path& err_file,
                          const int* reaped = nullptr) {
    HeadlessRun run;
    int status = 0;
    if (reaped)
        status = *reaped;
    else
        waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.lines = read_lines(out_file, true);
    run.stderr_text = read_text(err_file);
    return run;
}

}  // namespace headless_detail

// Runs wrenfold-headless with HOME and XDG_DATA_HOME under `home`, the given
// input lines, and extra arguments. Without a --services argument of its
// own, every outside origin points at a closed loopback port.
inline HeadlessRun run_headless(const std::filesystem::path& home, const std::vector<std::string>& input,
                                std::vector<std::string> args = {}) {
    std::filesystem::create_directories(home);
    args = headless_detail::with_services(home, std::move(args));
    const auto in_file = home / "stdin.txt";
    const auto out_file = home / "stdout.txt";
    const auto err_file = home / "stderr.txt";
    {
        std::FILE* f = std::fopen(in_file.c_str(), "w");
        for (const auto& l : input) {
            std::fwrite(l.data(), 1, l.size(), f);  // lines may hold NUL bytes
            std::fputc('\n', f);
        }
        std::fclose(f);
    }
    pid_t pid;
    {
        const headless_detail::PreparedLauncher launcher(home, args, out_file, err_file);
        const int in = ::open(in_file.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) throw std::runtime_error("cannot open " + in_file.string());
        pid = fork();
        if (pid == 0) launcher.exec(in);
        ::close(in);
    }
    return headless_detail::collect(pid, out_file, err_file);
}

// A headless launcher fed one line at a time, for a test that must see an
// answer or event before it sends the next line.
//
//   HeadlessSession s(home);
//   s.send(R"({"id":1,"cmd":"download_modification","args":{…}})");
//   s.wait_for([](const json::Value& l) { … a "downloading" event … });
//   s.send(R"({"id":2,"cmd":"cancel_download","args":{"id":"…"}})");
//   HeadlessRun run = s.finish();
class HeadlessSession {
  public:
    explicit HeadlessSession(const std::filesystem::path& home, std::vector<std::string> args = {})
        : out_file_(home / "stdout.txt"), err_file_(home / "stderr.txt") {
        std::filesystem::create_directories(home);
        // A launcher run before in the same home left its lines there: they
        // go before the child starts, so no wait reads an old answer.
        std::error_code ec;
        std::filesystem::remove(out_file_, ec);
        std::filesystem::remove(err_file_, ec);
        args = headless_detail::with_services(home, std::move(args));
        std::signal(SIGPIPE, SIG_IGN);  // a launcher that died shows in its exit code
        const headless_detail::PreparedLauncher launcher(home, args, out_file_, err_file_);
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) launcher.exec(fds[0]);
        close(fds[0]);
        in_ = fds[1];
    }
    HeadlessSession(const HeadlessSession&) = delete;
    HeadlessSession& operator=(const HeadlessSession&) = delete;
    ~HeadlessSession() {
        if (pid_ > 0) (void)finish();
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(in_, text.data() + done, text.size() - done);
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
    }

    // Waits until a line it wrote satisfies `pred`; false after `timeout`.
    template <class Pred>
    bool wait_for(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (const auto& l : headless_detail::read_lines(out_file_))
                if (pred(l)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
    bool wait_for_answer(int id, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        return wait_for(
            [id](const json::Value& l) {
                const auto* v = l.find("id");
                return v && v->is_number() && v->number_text() == std::to_string(id);
            },
            timeout);
    }

    // Ends the launcher at once with SIGKILL, as a crash would, and collects what it wrote.
    HeadlessRun kill() {
        ::kill(pid_, SIGKILL);
        close(in_);
        const pid_t pid = std::exchange(pid_, -1);
        return headless_detail::collect(pid, out_file_, err_file_, ended_ ? &*ended_ : nullptr);
    }

    // Stops the launcher with SIGSTOP and waits until every thread of it
    // stands still, for a power cut taken at this state (PowerCutDisk). A
    // thread held where no signal reaches it (at an OpenGate) stops only once
    // let go: `meanwhile` runs after the signal is sent, to let it go. False
    // when the launcher had ended before; kill() and finish() still collect it.
    template <class Meanwhile = void (*)()>
    bool stop(Meanwhile meanwhile = [] {}) {
        ::kill(pid_, SIGSTOP);
        meanwhile();
        int status = 0;
        pid_t got;
        while ((got = waitpid(pid_, &status, WUNTRACED)) < 0 && errno == EINTR) {
        }
        if (got == pid_ && WIFSTOPPED(status)) return stopped_ = true;
        if (got == pid_) ended_ = status;
        return false;
    }

    pid_t pid() const { return pid_; }

    // Sends `signal` to the launcher, which it may answer by ending.
    void signal(int signal) { ::kill(pid_, signal); }

    // Waits until the launcher has ended by itself, its input still open;
    // false when it still runs after `guard` (a hang guard, not a speed
    // check). finish() then collects it.
    bool wait_for_end(std::chrono::milliseconds guard = std::chrono::seconds(60)) {
        if (ended_) return true;
        const auto deadline = std::chrono::steady_clock::now() + guard;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                ended_ = status;
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Ends the input, waits for the launcher to answer what is due and exit.
    HeadlessRun finish() {
        if (stopped_) ::kill(pid_, SIGCONT);  // a test that failed before its cut
        close(in_);
        const pid_t pid = std::exchange(pid_, -1);
        return headless_detail::collect(pid, out_file_, err_file_, ended_ ? &*ended_ : nullptr);
    }

  private:
    std::filesystem::path out_file_;
    std::filesystem::path err_file_;
    pid_t pid_ = -1;
    int in_ = -1;
    std::optional<int> ended_;  // the status stop() reaped
    bool stopped_ = false;
};

}  // namespace wrenfold::testing
