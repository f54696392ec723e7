/*
 * Dispatches invocations into a small table of its own and checks what comes back: decoded
 * arguments, results, error texts, and the thread a command ran on. Each kind of registration
 * appears in that table, and call() turns the asynchronous reply into a return value by waiting
 * for it. The last two tests also use the program's global table, and the one about starting flips
 * a process-wide flag that it has to put back.
 */
#include <future>

#include <gtest/gtest.h>

#include "ipc/command.hpp"
#include "ipc/invoke.hpp"
#include "platform/runtime/runtime.hpp"

namespace wrenfold::ipc {
namespace {

// Parameters are taken by value because a coroutine can outlive the call that started it, and
// references would then dangle. Each round adds title, space, name and semicolon, so "Dr", "Ann"
// and 1 give "Dr Ann;".
boost::asio::awaitable<std::string> greet(std::string name, std::optional<std::string> title, Count times) {
    std::string out;
    for (Count i = 0; i < times; ++i) out += (title ? *title + " " : "") + name + ";";
    co_return out;
}

boost::asio::awaitable<void> fail_always() {
    throw Error("Installation x is busy");
    // Never reached, but its presence makes this a coroutine, so the exception surfaces when the
    // task is awaited and not when it is called.
    co_return;
}

// Argument descriptions follow the order of the function's parameters and supply the key for each;
// a mismatch would decode a value into the wrong parameter.
CommandTable test_table() {
    CommandTable t;
    t.task("greet", &greet, Arg<std::string>{"name"}, OptArg<std::string>{"title"}, Arg<Count>{"times"});
    t.task("fail_always", &fail_always);
    t.task(
        "pick", [](Uuid id) -> boost::asio::awaitable<std::string> { co_return id.to_string(); },
        Arg<Uuid>{"uuid"});
    // Where a file command runs: on the blocking pool, never on a runtime thread.
    t.blocking(
        "where",
        [](const std::string& tag) {
            return tag + (runtime::on_blocking_thread() && !runtime::on_runtime_thread() ? ":blocking" : ":elsewhere");
        },
        Arg<std::string>{"tag"});
    // Returns nothing, which has to be answered as null and not left unanswered.
    t.blocking("delete_nothing", [] {});
    t.blocking("copy_fails", []() -> int { throw Error("failed to copy the media file: No space left on device"); });
    // A cache hit answered from the blocking pool; a miss goes on as a task.
    t.blocking_or_task(
        "cached",
        [](const std::string& key) -> std::optional<std::string> {
            if (key == "bad") throw Error("unreadable cache");
            // An empty optional means a miss and hands the command on to the task, while an
            // exception ends it with an error: a broken cache must not pass for an empty one.
            if (key != "hit") return std::nullopt;
            return std::string(runtime::on_blocking_thread() ? "hit:blocking" : "hit:elsewhere");
        },
        [](std::string key) -> boost::asio::awaitable<std::string> {
            // Reached for a miss only; the suffix shows that the command has moved from the
            // blocking pool to a runtime thread.
            co_return key + (runtime::on_runtime_thread() ? ":task" : ":elsewhere");
        },
        Arg<std::string>{"key"});
    t.main_thread("now", [] { return 42; });
    t.main_thread("bytes", [] { return Bytes{{1, 2, 3}}; });
    return t;
}

// Without arguments the invocation keeps its default ones, which stands for a body that is not
// JSON.
Answer call(const CommandTable& t, std::string name, std::optional<std::string> args,
            bool* handled = nullptr) {
    std::promise<Answer> p;
    auto f = p.get_future();
    Invocation inv;
    inv.name = std::move(name);
    if (args) inv.args = json::parse(*args);
    inv.responder = callback_responder([&p](Answer a) { p.set_value(std::move(a)); });
    // False means no command has that name. The promise is then never waited on, since no answer
    // can be expected.
    const bool known = dispatch_in(t, std::move(inv));
    if (handled) *handled = known;
    if (!known) return {};
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
}

// An unknown key is ignored, and null for an optional argument equals leaving it out. For a
// required one, null is a type error with its own text, distinct from a missing key. The texts are
// compared in full, and an error travels as a JSON string, hence the inner quotes.
TEST(IpcDispatch, DecodesArgumentsByKey) {
    const auto t = test_table();
    struct Case {
        std::string args;
        Answer::Kind kind;
        std::string json;
    };
    const Case cases[] = {
        {R"({"name":"Ann","times":2,"other":true})", Answer::Kind::Json, R"("Ann;Ann;")"},
        {R"({"name":"Ann","times":1,"title":null})", Answer::Kind::Json, R"("Ann;")"},
        {R"({"name":"Ann","times":1,"title":"Dr"})", Answer::Kind::Json, R"("Dr Ann;")"},
        {R"({"times":1})", Answer::Kind::Error, R"("missing required argument `name` for command `greet`")"},
        {R"({"name":null,"times":1})", Answer::Kind::Error,
         R"("invalid args `name` for command `greet`: invalid type: null, expected a string")"},
        {R"({"name":"a","times":1,"title":5})", Answer::Kind::Error,
         R"("invalid args `title` for command `greet`: invalid type: integer `5`, expected a string")"},
        {R"({"name":"a","times":-1})", Answer::Kind::Error,
         R"("invalid args `times` for command `greet`: invalid value: integer `-1`, expected u64")"},
        {R"({"name":"a","times":1.5})", Answer::Kind::Error,
         R"("invalid args `times` for command `greet`: invalid type: floating point `1.5`, expected u64")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const Answer a = call(t, "greet", c.args);
        EXPECT_EQ(a.kind, c.kind);
        EXPECT_EQ(a.json, c.json);
    }
    EXPECT_EQ(call(t, "pick", R"({"uuid":"not-a-uuid"})").kind, Answer::Kind::Error);
    // Accepts 32 digits without hyphens in mixed case and answers in the usual hyphenated
    // lower-case form.
    EXPECT_EQ(call(t, "pick", R"({"uuid":"0123456789ABCDEF0123456789abcdef"})").json,
              R"("01234567-89ab-cdef-0123-456789abcdef")");
}

TEST(IpcDispatch, NamesMatchExactly) {
    const auto t = test_table();
    for (const char* name : {"Greet", "greet ", "gr-eet", "gree", ""}) {
        // Starts as true, so the check passes only if the dispatch really reported the name as
        // unknown.
        bool handled = true;
        call(t, name, "{}", &handled);
        EXPECT_FALSE(handled) << name;
    }
}

TEST(IpcDispatch, AnswersResultsErrorsAndBytes) {
    const auto t = test_table();
    EXPECT_EQ(call(t, "now", std::nullopt).json, "42");  // no parameters: a byte body is ignored
    const Answer b = call(t, "bytes", "{}");
    EXPECT_EQ(b.kind, Answer::Kind::Bytes);
    EXPECT_EQ(b.bytes, (std::vector<std::uint8_t>{1, 2, 3}));
    const Answer e = call(t, "fail_always", "{}");
    EXPECT_EQ(e.kind, Answer::Kind::Error);
    EXPECT_EQ(e.error_text(), "Installation x is busy");
    // The same lack of arguments that "now" ignores is an error here, because greet has required
    // keys.
    EXPECT_EQ(call(t, "greet", std::nullopt).kind, Answer::Kind::Error);
}

// A blocking command is registered with the mode Task, so the mode alone does not tell the two
// apart; the thread named in the answer does.
TEST(IpcDispatch, BlockingCommandsRunOnTheBlockingPoolAndAnswerLikeTasks) {
    const auto t = test_table();
    EXPECT_EQ(t.find("where")->mode, Mode::Task);
    EXPECT_EQ(call(t, "where", R"({"tag":"media"})").json, R"("media:blocking")");
    EXPECT_EQ(call(t, "where", "{}").error_text(), "missing required argument `tag` for command `where`");
    EXPECT_EQ(call(t, "delete_nothing", "{}").json, "null");
    EXPECT_EQ(call(t, "copy_fails", "{}").error_text(), "failed to copy the media file: No space left on device");
    EXPECT_EQ(t.find("cached")->mode, Mode::Task);
    EXPECT_EQ(call(t, "cached", R"({"key":"hit"})").json, R"("hit:blocking")");
    EXPECT_EQ(call(t, "cached", R"({"key":"miss"})").json, R"("miss:task")");
    EXPECT_EQ(call(t, "cached", R"({"key":"bad"})").error_text(), "unreadable cache");
    EXPECT_EQ(call(t, "cached", "{}").error_text(), "missing required argument `key` for command `cached`");
}

// While the launcher starts, the commands on what the start loads answer
// that it is starting instead of working on an empty registry (an
// installation added with the id "" and never made, an empty list); the
// others answer at once.
TEST(IpcDispatch, CommandsOnWhatTheStartLoadsWaitForItsEnd) {
    // Commands registered inside after_start() are marked as held; "later" comes after that block
    // and is free again, so the mark must end with the block.
    CommandTable t;
    t.main_thread("settings", [] { return 1; });
    t.after_start([&t] {
        t.main_thread("list", [] { return 2; });
        t.task("add", []() -> boost::asio::awaitable<int> { co_return 3; });
    });
    t.main_thread("later", [] { return 4; });
    // The flag belongs to the process, not to this table, so it has to be reset before the test
    // ends or commands of later tests would be held.
    set_starting(true);
    for (const char* name : {"list", "add"}) {
        const Answer a = call(t, name, "{}");
        EXPECT_EQ(a.kind, Answer::Kind::Error) << name;
        EXPECT_EQ(a.error_text(), "launcher.starting") << name;
    }
    EXPECT_EQ(call(t, "settings", "{}").json, "1");
    EXPECT_EQ(call(t, "later", "{}").json, "4");
    set_starting(false);
    // The same table answers normally once the flag is down: being held is checked at each call
    // and not fixed at registration.
    EXPECT_EQ(call(t, "list", "{}").json, "2");
    EXPECT_EQ(call(t, "add", "{}").json, "3");
    // The program's own table holds the installations back.
    EXPECT_TRUE(command_table().find("add_installation")->after_start);
    EXPECT_TRUE(command_table().find("get_all_installations")->after_start);
    // What the held page asks about the start is answered during it.
    for (const char* name : {"has_launcher_start", "get_start_step"}) EXPECT_FALSE(command_table().find(name)->after_start) << name;
}

// Goes through the real table and handlers, with no launcher started and no link waiting, hence
// false and null.
TEST(IpcDispatch, LauncherCommandsThroughTheGlobalTable) {
    EXPECT_EQ(invoke("has_launcher_start").json, "false");
    EXPECT_EQ(invoke("take_pending_deep_link").json, "null");
    EXPECT_EQ(invoke("no_such_thing").kind, Answer::Kind::Unknown);
    EXPECT_EQ(invoke("no_such_thing").error_text(), "no such command `no_such_thing`");
    const Answer build = invoke("get_build_time");
    // error_text() serves here to take the string out of its JSON quotes; the time itself varies
    // by build, so just its length of 19 is checked.
    EXPECT_EQ(build.error_text().size(), 19u);
}

}  // namespace
}  // namespace wrenfold::ipc
