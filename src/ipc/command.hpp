#pragma once

// The command surface. Every native command the page can invoke is an entry
// of one table: its name, its mode (at once on the calling thread, or as a
// task: a coroutine on the runtime, or a plain function on the blocking
// pool), its parameters (camelCase argument keys decoded by
// the record codec) and its handler. Each subsystem adds its entries in one
// registration function.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::util::window {
class Window;
}

namespace wrenfold::ipc {

enum class Mode { MainThread, Task };

// Where one answer goes back to the invoking page.
class Responder {
  public:
    virtual ~Responder() = default;
    virtual void ok_json(std::string json) = 0;
    // A result that is JSON text kept and shared (an answer encoded once); a
    // responder that can send it without a copy overrides this.
    virtual void ok_json_text(std::shared_ptr<const std::string> json) { ok_json(*json); }
    virtual void ok_bytes(std::vector<std::uint8_t> bytes) = 0;
    // An error answer: the display text as a JSON string and, beside it,
    // the failure's kind (Unknown: the page reads the text) and the file it
    // is about (empty: none named).
    virtual void err_json(std::string json, ErrorClass kind, std::string subject) = 0;
};

struct Invocation {
    std::string name;
    // The argument object; nothing when the page sent a raw byte body.
    std::optional<json::Value> args;
    std::shared_ptr<util::window::Window> window;  // the calling window
    std::shared_ptr<Responder> responder;
};

// A handler result answered as raw bytes (images, file contents).
struct Bytes {
    std::vector<std::uint8_t> data;
};

// A handler result that is JSON text already (an answer encoded once and
// kept), answered as it is.
struct JsonText {
    std::shared_ptr<const std::string> text;
};

// ---- parameters ------------------------------------------------------------

// The argument types of the table, by the names the page's contract uses.
template <class T>
struct ArgType {
    static constexpr std::string_view name = json::Record<T> ? "record" : "";
};
template <>
struct ArgType<std::string> {
    static constexpr std::string_view name = "string";
};
template <>
struct ArgType<Uuid> {
    static constexpr std::string_view name = "UUID";
};
// A list position or a page offset: an integer of at least 0.
using Count = std::uint64_t;
template <>
struct ArgType<Count> {
    static constexpr std::string_view name = "count";
};
template <>
struct ArgType<std::uint32_t> {
    static constexpr std::string_view name = "unsigned 32-bit number";
};
template <>
struct ArgType<bool> {
    static constexpr std::string_view name = "boolean";
};
template <>
struct ArgType<std::vector<std::string>> {
    static constexpr std::string_view name = "list of strings";
};
template <>
struct ArgType<json::Value> {
    static constexpr std::string_view name = "JSON value";
};

// A required argument under `key`; the handler receives a T.
template <class T>
struct Arg {
    using Type = T;
    std::string_view key;
};
// An optional argument: missing or null gives nothing; the handler receives
// a std::optional<T>.
template <class T>
struct OptArg {
    using Type = std::optional<T>;
    std::string_view key;
};
// The calling window, taken from the invocation.
struct CallingWindow {
    using Type = std::shared_ptr<util::window::Window>;
};

struct ParamInfo {
    std::string_view key;   // empty for the calling window
    std::string_view type;  // as in ArgType
    bool optional = false;
};

// Argument decoding failures: the shell's own texts, naming key and command.
[[noreturn]] void missing_argument(std::string_view command, std::string_view key);
[[noreturn]] void invalid_argument(std::string_view command, std::string_view key, const json::Error& e);
const json::Value* find_argument(const Invocation& inv, std::string_view key);

template <class T>
T decode(const Invocation& inv, const Arg<T>& a) {
    const json::Value* v = find_argument(inv, a.key);
    if (!v) missing_argument(inv.name, a.key);
    try {
        return json::read<T>(*v);
    } catch (const json::Error& e) {
        invalid_argument(inv.name, a.key, e);
    }
}

template <class T>
std::optional<T> decode(const Invocation& inv, const OptArg<T>& a) {
    const json::Value* v = find_argument(inv, a.key);
    if (!v || v->is_null()) return std::nullopt;
    try {
        return json::read<T>(*v);
    } catch (const json::Error& e) {
        invalid_argument(inv.name, a.key, e);
    }
}

inline std::shared_ptr<util::window::Window> decode(const Invocation& inv, const CallingWindow&) {
    return inv.window;
}

template <class T>
ParamInfo info(const Arg<T>& a) {
    static_assert(!ArgType<T>::name.empty(), "not an argument type of the command table");
    return {a.key, ArgType<T>::name, false};
}
template <class T>
ParamInfo info(const OptArg<T>& a) {
    static_assert(!ArgType<T>::name.empty(), "not an argument type of the command table");
    return {a.key, ArgType<T>::name, true};
}
inline ParamInfo info(const CallingWindow&) {
    return {"", "calling window", false};
}

// ---- answers ---------------------------------------------------------------

// Answers a handler failure: its display text, and its kind (classify).
void answer_error(Responder& r, const std::exception_ptr& error);

template <class R>
void answer(Responder& r, R&& result) {
    using T = std::remove_cvref_t<R>;
    if constexpr (std::is_same_v<T, Bytes>)
        r.ok_bytes(std::move(result.data));
    else if constexpr (std::is_same_v<T, JsonText>)
        r.ok_json_text(std::move(result.text));
    else
        r.ok_json(json::to_text(result));
}

// ---- the table -------------------------------------------------------------

struct Command {
    std::string_view name;
    Mode mode;
    std::vector<ParamInfo> params;
    // Main-thread entries: decodes, calls, answers.
    std::function<void(Invocation&)> run_now;
    // Task entries: the same, as a coroutine on the runtime, or
    std::function<boost::asio::awaitable<void>(Invocation)> run_task;
    // as work that starts on the blocking pool: it decodes, calls and answers
    // there, with no coroutine on the runtime in between (two thread
    // hand-offs fewer). Exactly one of the two is set.
    std::shared_ptr<const std::function<void(Invocation&)>> run_blocking;
    // Answers "launcher.starting" while the launcher starts (set_starting):
    // what it reads or changes is loaded, recovered or listed by the start.
    bool after_start = false;
};

class CommandTable {
  public:
    // A handler run at once on the calling thread: R handler(params...).
    template <class F, class... P>
    void main_thread(std::string_view name, F handler, P... params) {
        Command c{name, Mode::MainThread, {info(params)...}, {}, {}, {}};
        c.run_now = [handler, params...](Invocation& inv) { run_now_body(handler, inv, params...); };
        add(std::move(c));
    }

    // A handler run as a task: awaitable<R> handler(params...).
    template <class F, class... P>
    void task(std::string_view name, F handler, P... params) {
        Command c{name, Mode::Task, {info(params)...}, {}, {}, {}};
        c.run_task = [handler, params...](Invocation inv) -> boost::asio::awaitable<void> {
            return run_task_body(handler, std::move(inv), params...);
        };
        add(std::move(c));
    }

    // A task whose common case is file work that answers at once (a cache
    // hit): std::optional<R> first(params...) runs on the blocking pool and
    // answers from there; when it gives nothing, awaitable<R> rest(params...)
    // runs as a task.
    template <class F, class G, class... P>
    void blocking_or_task(std::string_view name, F first, G rest, P... params) {
        Command c{name, Mode::Task, {info(params)...}, {}, {}, {}};
        c.run_blocking = std::make_shared<const std::function<void(Invocation&)>>(
            [first, rest, params...](Invocation& inv) {
                try {
                    auto args = std::tuple<typename P::Type...>(decode(inv, params)...);
                    if (auto result = std::apply(first, std::move(args))) {
                        answer(*inv.responder, std::move(*result));
                        return;
                    }
                } catch (...) {
                    answer_error(*inv.responder, std::current_exception());
                    return;
                }
                spawn_task(run_task_body(rest, std::move(inv), params...));
            });
        add(std::move(c));
    }

    // A handler that works with files (copies, listings, deletions), run on
    // the blocking pool so that it never holds a runtime thread:
    // R handler(params...). Arguments are decoded before it starts; to the
    // page it is a task like any other.
    template <class F, class... P>
    void blocking(std::string_view name, F handler, P... params) {
        Command c{name, Mode::Task, {info(params)...}, {}, {}, {}};
        c.run_blocking = std::make_shared<const std::function<void(Invocation&)>>(
            [handler, params...](Invocation& inv) { run_now_body(handler, inv, params...); });
        add(std::move(c));
    }

    // The commands that `add` registers wait for the end of the start: until
    // then they answer "launcher.starting" (a key of the page) instead of
    // working on what the start has not loaded yet.
    template <class F>
    void after_start(F add) {
        const bool was = std::exchange(after_start_, true);
        add();
        after_start_ = was;
    }

    const Command* find(std::string_view name) const;
    const std::vector<Command>& commands() const { return commands_; }

  private:
    template <class F, class... P>
    static void run_now_body(F& handler, Invocation& inv, P&... params) {
        try {
            auto args = std::tuple<typename P::Type...>(decode(inv, params)...);
            if constexpr (std::is_void_v<std::invoke_result_t<F, typename P::Type...>>) {
                std::apply(handler, std::move(args));
                inv.responder->ok_json("null");
            } else {
                answer(*inv.responder, std::apply(handler, std::move(args)));
            }
        } catch (...) {
            answer_error(*inv.responder, std::current_exception());
        }
    }

    template <class F, class... P>
    static boost::asio::awaitable<void> run_task_body(F handler, Invocation inv, P... params) {
        std::exception_ptr error;
        try {
            auto args = std::tuple<typename P::Type...>(decode(inv, params)...);
            using Result = typename std::invoke_result_t<F, typename P::Type...>::value_type;
            if constexpr (std::is_void_v<Result>) {
                co_await std::apply(handler, std::move(args));
                inv.responder->ok_json("null");
            } else {
                answer(*inv.responder, co_await std::apply(handler, std::move(args)));
            }
        } catch (...) {
            error = std::current_exception();
        }
        if (error) answer_error(*inv.responder, error);
    }

    // runtime::spawn(body).detach(), kept out of this header.
    static void spawn_task(boost::asio::awaitable<void> body);

    void add(Command c);

    std::vector<Command> commands_;
    bool after_start_ = false;
};

// The table of every command of the launcher, built once. The program's
// composition root (src/main/registration.cpp) defines it.
const CommandTable& command_table();

// The one handler the shell calls for every invocation. False when no command
// has this name: the invocation is released unanswered and the shell answers
// with its own "no such command" error.
bool dispatch_command(Invocation inv);

// dispatch_command over another table (tests).
bool dispatch_in(const CommandTable& table, Invocation inv);

// Whether a start is under way: set when the launcher begins to start and
// cleared once it has started. A process that never starts (a test calling
// the table) is never starting.
void set_starting(bool starting);
bool starting();

// The shell's answer to an unknown command.
std::string no_such_command(std::string_view name);

}  // namespace wrenfold::ipc
