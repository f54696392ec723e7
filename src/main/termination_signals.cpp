#include "main/termination_signals.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>
#include <thread>
#include <utility>

namespace wrenfold::main {

namespace {

sigset_t termination_set() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
    return set;
}

pthread_t g_taker;

// On the calling thread of take_termination_signals, which keeps the default
// mask: the signal goes on to the taker, where it is pending until taken.
void forward(int signal) {
    const int saved = errno;
    ::pthread_kill(g_taker, signal);
    errno = saved;
}

void say(const std::string& program, std::string_view what) {
    const std::string line = program + ": " + std::string(what) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

// The signal's default action, which for these three ends the process now,
// whatever the other threads are doing.
[[noreturn]] void end_at_once(int signal) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    ::sigaction(signal, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    ::pthread_kill(::pthread_self(), signal);  // pending on this thread while blocked
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::_exit(128 + signal);  // not reached: the default action ended the process
}

void take(const std::string& program, const std::function<void(int)>& on_first,
          std::chrono::milliseconds backstop) {
    const sigset_t set = termination_set();
    int signal = 0;
    while ((signal = ::sigwaitinfo(&set, nullptr)) < 0)
        if (errno != EINTR) return;
    if (on_first) on_first(signal);

    const auto deadline = std::chrono::steady_clock::now() + backstop;
    for (;;) {
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration{});
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
        const timespec wait{
            static_cast<time_t>(seconds.count()),
            static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
        const int again = ::sigtimedwait(&set, nullptr, &wait);
        if (again > 0) {
            say(program, std::string(termination_signal_name(again)) + " again: ending at once");
            end_at_once(again);
        }
        if (errno == EAGAIN) {
            say(program, "the end in order did not finish in time: ending at once");
            end_at_once(signal);
        }
        if (errno != EINTR) return;
    }
}

}  // namespace

void block_termination_signals() {
    const sigset_t set = termination_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void take_termination_signals(std::string program, std::function<void(int signal)> on_first,
                              std::chrono::milliseconds backstop) {
    static std::once_flag started;
    std::call_once(started, [&] {
        block_termination_signals();  // the taker is made with them blocked
        // Detached: it waits for signals for the rest of the process.
        std::thread taker([program = std::move(program), on_first = std::move(on_first), backstop] {
            take(program, on_first, backstop);
        });
        g_taker = taker.native_handle();
        taker.detach();
        // The calling thread takes them back, through a handler that hands
        // them to the taker: what GLib and WebKit start from the main thread
        // (the web processes, a browser) must not inherit them blocked.
        struct sigaction action {};
        action.sa_handler = forward;
        action.sa_flags = SA_RESTART;
        sigfillset(&action.sa_mask);
        const sigset_t set = termination_set();
        for (int s : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(s, &action, nullptr);
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    });
}

std::string_view termination_signal_name(int signal) {
    switch (signal) {
        case SIGTERM:
            return "SIGTERM";
        case SIGINT:
            return "SIGINT";
        case SIGHUP:
            return "SIGHUP";
        default:
            return "another signal";
    }
}

}  // namespace wrenfold::main
