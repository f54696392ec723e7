/*
 * Runs a command by name and turns what its responder reports into an Answer, handed to a callback
 * or waited for. Text arguments are parsed first and passed on to the overload that takes a value,
 * which builds the Invocation and gives it to dispatch_command. The blocking invoke() sits on top
 * of the text overload and bridges it with a promise.
 */
#include "ipc/invoke.hpp"

#include <future>

namespace wrenfold::ipc {

namespace {

class CallbackResponder final : public Responder {
  public:
    explicit CallbackResponder(std::function<void(Answer)> done) : done_(std::move(done)) {}
    void ok_json(std::string json) override { finish({Answer::Kind::Json, std::move(json), {}}); }
    void ok_bytes(std::vector<std::uint8_t> bytes) override {
        finish({Answer::Kind::Bytes, {}, std::move(bytes)});
    }
    void err_json(std::string json, ErrorClass kind, std::string subject) override {
        finish({Answer::Kind::Error, std::move(json), {}, kind, std::move(subject)});
    }

  private:
    void finish(Answer a) {
        // Emptying done_ before the call makes a second answer a no-op; invoke() relies on this,
        // since setting a promise twice throws.
        if (auto done = std::exchange(done_, nullptr)) done(std::move(a));
    }
    std::function<void(Answer)> done_;
};

}  // namespace

std::string Answer::error_text() const {
    try {
        // Before "::" the lookup skips the member named json and finds the namespace. A value of
        // "\"x\"" gives x; an object or text that does not parse comes back unchanged.
        const auto v = json::parse(json);
        if (v.is_string()) return v.as_string();
    } catch (const json::Error&) {
    }
    return json;
}

std::shared_ptr<Responder> callback_responder(std::function<void(Answer)> done) {
    return std::make_shared<CallbackResponder>(std::move(done));
}

void invoke_async(std::string_view name, std::string_view args_json, std::function<void(Answer)> done,
                  std::shared_ptr<util::window::Window> window) {
    json::Value args;
    try {
        args = json::parse(args_json);
    } catch (const json::Error& e) {
        // Bad arguments are answered on the caller's thread, before anything is dispatched.
        done({Answer::Kind::Error, json::Writer::quote(std::string("invalid arguments: ") + e.what()), {}});
        return;
    }
    invoke_async(name, std::move(args), std::move(done), std::move(window));
}

void invoke_async(std::string_view name, json::Value args, std::function<void(Answer)> done,
                  std::shared_ptr<util::window::Window> window) {
    Invocation inv;
    inv.name = std::string(name);
    inv.args = std::move(args);
    inv.window = std::move(window);
    // The responder and the unknown-command branch below both need the callback. dispatch_command
    // returns false without touching the responder, so the two do not both answer.
    auto shared_done = std::make_shared<std::function<void(Answer)>>(std::move(done));
    inv.responder = callback_responder([shared_done](Answer a) { (*shared_done)(std::move(a)); });
    if (!dispatch_command(std::move(inv)))
        (*shared_done)(
            {Answer::Kind::Unknown, json::Writer::quote(no_such_command(name)), {}, {ErrorKind::Unsupported, 0}});
}

Answer invoke(std::string_view name, std::string_view args_json, std::chrono::milliseconds timeout) {
    // Shared with the callback because an answer may come after the timeout, when this frame is
    // gone; it then sets a promise that nobody reads.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    invoke_async(name, args_json, [promise](Answer a) { promise->set_value(std::move(a)); });
    if (future.wait_for(timeout) != std::future_status::ready)
        return {Answer::Kind::Error, json::to_text(std::string("no answer in time")), {}};
    return future.get();
}

}  // namespace wrenfold::ipc
