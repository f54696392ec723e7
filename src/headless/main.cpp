// wrenfold-headless: the launcher without a window, for tests and diagnosis.
// It reads one JSON invocation per line from standard input,
//   {"id": 1, "cmd": "get_common_config", "args": {}}
// and writes one JSON line per answer and per event:
//   {"id": 1, "ok": <result>}   {"id": 1, "err": <error>}   {"id": 1, "bytes_b64": "…"}
//   {"event": "launcher:start", "payload": true}
// At the end of its input it waits for the answers still due, shuts down in
// order and exits 0. SIGTERM, SIGINT or SIGHUP end it in order too: it sends
// "launcher:ending", answers what comes after "cancelled", cancels the
// running operations, waits for their answers (within the end's budget) and
// exits 0; a second signal ends it at once.
//
// Options: --services FILE points entries of the outside-origin table
// elsewhere ({"mojang_meta": "http://127.0.0.1:8123"}); --wait-started reads
// no input before "launcher:start" has been sent.

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "config/origins.hpp"
#include "ipc/command.hpp"
#include "main/main_routine.hpp"
#include "main/termination_signals.hpp"
#include "main/window_events.hpp"
#include "platform/base64/base64.hpp"
#include "platform/desktop/instance.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/codec.hpp"
#include "platform/log.hpp"
#include "platform/runtime/task.hpp"
#include "util/window/window.hpp"

namespace {

using namespace wrenfold;
namespace asio = boost::asio;

std::mutex out_mutex;

// One output line from its pieces, written whole under the lock with
// writev(2) so that concurrent answers never interleave and a kept answer
// text goes out without being copied into a line first.
template <std::size_t N>
void write_pieces(const std::array<std::string_view, N>& pieces) {
    std::array<iovec, N> iov;
    for (std::size_t i = 0; i < N; ++i)
        iov[i] = {const_cast<char*>(pieces[i].data()), pieces[i].size()};
    iovec* next = iov.data();
    int left = static_cast<int>(N);
    std::lock_guard g(out_mutex);
    while (left > 0) {
        const ssize_t n = ::writev(STDOUT_FILENO, next, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // the reader has gone; nothing is left to tell
        }
        auto done = static_cast<std::size_t>(n);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

void write_line(std::string_view line) {
    write_pieces(std::array<std::string_view, 2>{line, "\n"});
}

// The headless "window": every event becomes a line.
class PrintingWindow final : public util::window::Window {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        write_line(
            fmt::format(R"({{"event":{},"payload":{}}})", json::to_text(std::string(event)), payload_json));
    }
};

// Set once a termination signal asked for the end: what is read after it
// is not started.
std::atomic<bool> g_ending{false};

struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
    bool input_ended = false;
    int end_signal = 0;

    void add() {
        std::lock_guard g(mutex);
        ++count;
    }
    void remove() {
        std::lock_guard g(mutex);
        --count;
        done.notify_all();
    }
    void end_of_input() {
        std::lock_guard g(mutex);
        input_ended = true;
        done.notify_all();
    }
    void end_on(int signal) {
        std::lock_guard g(mutex);
        end_signal = signal;
        done.notify_all();
    }
    // Until the input has ended and every answer is out, or a signal asks
    // for the end; the signal's number then, else 0.
    int wait_all() {
        std::unique_lock g(mutex);
        done.wait(g, [&] { return (input_ended && count == 0) || end_signal != 0; });
        return end_signal;
    }
    int signalled() {
        std::lock_guard g(mutex);
        return end_signal;
    }
    bool wait_answers(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock g(mutex);
        return done.wait_until(g, deadline, [&] { return count == 0; });
    }
};

// Writes the one answer of an invocation as its line {"id":<id>,"<key>":<value>}.
class LineResponder final : public ipc::Responder {
  public:
    LineResponder(std::string id, Pending& pending) : id_(std::move(id)), pending_(pending) {}

    void ok_json(std::string json) override { answer("ok", json); }
    void ok_json_text(std::shared_ptr<const std::string> json) override { answer("ok", *json); }
    void ok_bytes(std::vector<std::uint8_t> bytes) override {
        if (!first()) return;
        write_pieces(std::array<std::string_view, 5>{R"({"id":)", id_, R"(,"bytes_b64":")",
                                                      base64::encode(bytes), "\"}\n"});
        pending_.remove();
    }
    void err_json(std::string json, ErrorClass kind, std::string subject) override {
        answer("err", json + kind_fields_json(kind) + subject_fields_json(subject));
    }

  private:
    bool first() {
        std::lock_guard g(mutex_);
        return !std::exchange(answered_, true);
    }
    void answer(std::string_view key, std::string_view value) {
        if (!first()) return;
        write_pieces(std::array<std::string_view, 7>{R"({"id":)", id_, R"(,")", key, R"(":)", value, "}\n"});
        pending_.remove();
    }

    std::string id_;
    Pending& pending_;
    std::mutex mutex_;
    bool answered_ = false;
};

// One request line: parsed once, its arguments go on as the parsed value.
void handle_line(std::string_view line, Pending& pending) {
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
    std::string id = "null";
    try {
        auto request = json::parse(line);
        if (const auto* v = request.find("id")) id = json::to_text(*v);
        const auto* cmd = request.find("cmd");
        if (!cmd || !cmd->is_string()) throw std::runtime_error("an invocation needs a \"cmd\" string");
        json::Value* args = nullptr;
        if (request.is_object())
            for (auto& [key, value] : request.members())
                if (key == "args") args = &value;  // the last one, as find() takes it
        ipc::Invocation inv;
        inv.name = cmd->as_string();
        inv.args = args ? std::move(*args) : json::Value::object();
        auto responder = std::make_shared<LineResponder>(id, pending);
        inv.responder = responder;
        pending.add();
        if (g_ending.load()) {
            responder->err_json(json::Writer::quote("cancelled"), {ErrorKind::Cancelled, 0}, {});
            return;
        }
        if (!ipc::dispatch_command(std::move(inv)))
            responder->err_json(json::Writer::quote(ipc::no_such_command(cmd->as_string())),
                                {ErrorKind::Unsupported, 0}, {});
    } catch (const std::exception& e) {
        // The text may quote the line's own bytes, valid UTF-8 or not.
        write_line(fmt::format(R"({{"id":{},"err":{}}})", id, json::Writer::quote(e.what())));
    }
}

// Splits `buffer` from `start` into lines; what follows the last newline stays.
void handle_lines(std::string& buffer, Pending& pending) {
    std::size_t start = 0;
    for (std::size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1)
        handle_line(std::string_view(buffer).substr(start, nl - start), pending);
    buffer.erase(0, start);
}

// The input read on the runtime: a request is dispatched from the runtime
// thread that read it, so a command that answers at once does so on that
// thread, without a hand-off from a reader thread. (A regular file is read
// the same way: epoll does not take it, and reads of it never wait.)
asio::awaitable<void> read_requests(Pending& pending) {
    const int fd = ::dup(STDIN_FILENO);
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : -1;
    try {
        asio::posix::stream_descriptor in(co_await asio::this_coro::executor, fd);
        std::string buffer;
        std::vector<char> chunk(64 * 1024);
        for (;;) {
            boost::system::error_code ec;
            const std::size_t n = co_await in.async_read_some(asio::buffer(chunk), asio::redirect_error(asio::use_awaitable, ec));
            buffer.append(chunk.data(), n);
            handle_lines(buffer, pending);
            if (ec) break;  // the end of the input, or it cannot be read on
        }
        if (!buffer.empty()) handle_line(buffer, pending);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrenfold-headless: reading the input failed: %s\n", e.what());
    }
    // The descriptor shares the input's open file: leave it blocking as it was.
    if (flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags);
    pending.end_of_input();
}

int usage(const char* why) {
    std::fprintf(stderr,
                 "wrenfold-headless: %s\nusage: wrenfold-headless [--services FILE] [--wait-started]\n", why);
    return 2;
}

// The end a signal asked for: the running operations cancelled as their
// Cancel buttons do and their answers written, within the end's budget.
void end_in_order(int signal, Pending& pending) {
    const auto deadline = std::chrono::steady_clock::now() + main::kEndBudget.operations;
    log::get("main")->info("{} received: ending in order", main::termination_signal_name(signal));
    util::window::emit_json("launcher:ending",
                            json::to_text(std::string(main::termination_signal_name(signal))));
    main::cancel_running_operations(deadline);
    if (!pending.wait_answers(deadline)) log::get("main")->warn("Ending with answers still due");
    main::release_coop_lobby(main::kEndBudget.coop_release);
    main::shut_down(main::kEndBudget.runtime_grace);
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists: until they are taken, a signal waits.
    main::block_termination_signals();
    // Never destroyed: the signal thread may still reach it while the process exits.
    static Pending& pending = *new Pending;
    main::take_termination_signals("wrenfold-headless", [](int signal) {
        g_ending = true;
        pending.end_on(signal);
    });

    bool wait_started = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait-started") == 0) {
            wait_started = true;
        } else if (std::strcmp(argv[i], "--services") == 0) {
            if (++i == argc) return usage("--services needs a file");
            try {
                config::origins::replace_from_file(argv[i]);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "wrenfold-headless: %s\n", e.what());
                return 2;
            }
        } else {
            return usage("unknown option");
        }
    }

    // Two launchers would write the same documents: a window of this user,
    // or any launcher process on the same data folder.
    if (desktop::instance_running("com.ketlo.wrenfold")) {
        std::fprintf(stderr, "wrenfold-headless: a Wrenfold launcher is already running for this user\n");
        return 3;
    }
    if (!main::hold_launcher_lock("wrenfold-headless")) return 3;

    auto guard = main::start_launcher({.log_to_stdout = false});
    util::window::set_main_window(std::make_shared<PrintingWindow>());

    while (wait_started && !util::window::IS_LAUNCHER_STARTED && !pending.signalled())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    if (!pending.signalled()) runtime::spawn(read_requests(pending)).detach();
    if (const int signal = pending.wait_all()) {
        end_in_order(signal, pending);
        return 0;
    }
    // As when the main window goes: the co-op lobby is released first.
    main::release_coop_lobby();
    main::shut_down();
    return 0;
}
