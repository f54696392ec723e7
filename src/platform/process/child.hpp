#pragma once

// Child processes: spawn a Command with chosen standard streams, read its
// pipes on the runtime, wait for its end, kill it when its handle goes.
//
//   auto child = process::Child::spawn(command, {.out = Stdio::Pipe, .err = Stdio::Pipe, .kill_on_drop = true});
//   process::PipeReader out(child.take_stdout());
//   while (auto line = co_await out.read_line()) ...
//   const auto status = co_await child.wait();

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/process/command.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::process {

enum class Stdio { Inherit, Null, Pipe };

struct SpawnOptions {
    Stdio in = Stdio::Inherit;
    Stdio out = Stdio::Inherit;
    Stdio err = Stdio::Inherit;
    // Dropping the handle of a process that still runs kills it (SIGKILL).
    bool kill_on_drop = false;
};

// The process could not be started; code() is the errno (ENOENT when the
// program does not exist). what() is the system's text with the code.
class SpawnError : public Error {
  public:
    explicit SpawnError(int code);
    int code() const { return code_; }
    // The errno name before the text: "ENOENT: No such file or directory (os error 2)".
    std::string debug() const;

  private:
    int code_;
};

// How a process ended.
class ExitStatus {
  public:
    ExitStatus() = default;
    // From the status word of waitpid().
    static ExitStatus from_wait_status(int status) { return ExitStatus(status); }

    // The exit code when the process exited, none when a signal ended it.
    std::optional<int> code() const;
    // The signal that ended the process.
    std::optional<int> signal() const;
    bool success() const { return code() == 0; }
    // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
    std::string text() const;
    // The shell convention: the exit code, or 128 + the signal.
    int shell_code() const;

  private:
    explicit ExitStatus(int status) : status_(status) {}
    int status_ = 0;
};

// Everything a process printed, and how it ended.
struct Output {
    ExitStatus status;
    std::string stdout_bytes;
    std::string stderr_bytes;
};

class Child {
  public:
    // Starts `command`: its program looked up in PATH when it has no slash,
    // its environment the launcher's with `command.env` set on top, in its
    // working directory when one is given. Throws SpawnError.
    static Child spawn(const Command& command, const SpawnOptions& options = {});

    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    ~Child();

    // The process id; none once the process has been reaped.
    std::optional<std::uint32_t> id() const;

    // The parent's ends of the pipes asked for (empty when not a pipe, or taken).
    UniqueFd take_stdin();
    UniqueFd take_stdout();
    UniqueFd take_stderr();

    // Waits for the end of the process without holding a runtime thread.
    // Cancelling the wait leaves the process running. Once reaped, repeats the status.
    boost::asio::awaitable<ExitStatus> wait();
    // Reads standard output and standard error (when they are pipes) to
    // their end, then waits.
    boost::asio::awaitable<Output> wait_with_output();

    // Sends SIGKILL; nothing when the process has been reaped.
    void kill();
    // Lets the process run on without this handle; it is reaped in the
    // background when it ends, and never killed.
    void detach();

    struct State;  // the shared part, kept by waits in flight and the background reaper

  private:
    explicit Child(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

// Reads a pipe on the runtime through a buffer of its own.
class PipeReader {
  public:
    explicit PipeReader(UniqueFd fd, std::size_t buffer_size = 8192);
    PipeReader(PipeReader&&) noexcept;
    PipeReader& operator=(PipeReader&&) noexcept;
    ~PipeReader();

    // The bytes up to and including the next line feed; at the end of the
    // stream the last bytes without one, then none. Throws Error on a read error.
    boost::asio::awaitable<std::optional<std::string>> read_line();
    // Everything up to the end of the stream.
    boost::asio::awaitable<std::string> read_to_end();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace wrenfold::process
