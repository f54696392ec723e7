// The Java probe: "java -version" prints to standard error what the launch
// records about the runtime.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "game/bootstrap/error.hpp"
#include "game/bootstrap/java.hpp"
#include "game/util/paths.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace wrenfold::game::bootstrap::java {

namespace {

// The lookup happens on each call, so nothing here depends on when the log is set up relative to
// static initialization.
auto logger() { return log::get("game::bootstrap::java"); }

// A probe that could not run: the kind of its errno.
class ProbeError : public wrenfold::Error {
  public:
    explicit ProbeError(int code) : wrenfold::Error(text::os_error(code), kind_of_errno(code)) {}
};

// The standard error of `program -version`, standard output discarded.
// Blocking.
std::string version_output(const std::string& program) {
    // The probe's standard error comes back through this pipe. Both ends are close-on-exec, so the
    // child keeps only the copy that dup2 makes as its descriptor 2.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw ProbeError(errno);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
    std::string arg0 = program;
    std::string arg1 = "-version";
    char* argv[] = {arg0.data(), arg1.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn does not search PATH, which is why the caller resolves the program to a file
    // first. It returns the error number instead of setting errno, so rc itself goes into
    // ProbeError.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (rc != 0) {
        ::close(fds[0]);
        throw ProbeError(rc);
    }
    // The pipe is drained before the wait: a child that filled it would block in write and never
    // exit. The read reaches its end only because this process has already closed its own write
    // end.
    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    ::close(fds[0]);
    int status = 0;
    // Reaps the child so that no zombie stays behind, and starts over when a signal interrupts the
    // wait.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return out;
}

}  // namespace

boost::asio::awaitable<JavaRuntime> JavaRuntime::from_java_path(std::filesystem::path executable) {
    logger()->trace("Relocating Java executable: {}", text::display(executable));
    JavaRuntime found;
    try {
        // Resolved inside the try, so a failed lookup gets the same prefix and subject as a failed
        // probe.
        const std::filesystem::path located = util::locate_path(executable);
        found.path = text::display(located);
        // The lambda owns a copy of the path, so the pool thread never reaches into this
        // coroutine's frame.
        const auto probe = [program = found.path] { return version_output(program); };
        const std::string output = text::lossy_utf8(co_await runtime::spawn_blocking(probe));
        // An output without a quoted version does not throw here: the version stays empty and
        // major becomes 0. For "1.8.0" the leading number 1 is below 2, so the text "1.8" decides
        // and major is 8.
        found.version = query_java_version(output);
        found.major = get_java_version(found.version);
        found.is_64bit = output.find("64-Bit") != std::string::npos;
        found.arch = co_await util::get_exec_arch(located);
    } catch (const std::exception& e) {
        throw error::ClientBootstrapError::any(fmt::format("Failed to initialize Java runtime: {}", e.what()),
                                               classify(e))
            .about(text::display(executable));
    }
    co_return found;
}

}  // namespace wrenfold::game::bootstrap::java
