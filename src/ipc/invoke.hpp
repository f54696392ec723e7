#pragma once

// Calling commands without a page: the headless runner and the tests go
// through exactly the table and dispatcher that the window uses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/command.hpp"

namespace wrenfold::ipc {

struct Answer {
    enum class Kind { Json, Bytes, Error, Unknown } kind = Kind::Unknown;
    std::string json;  // the result or the error value (JSON text)
    std::vector<std::uint8_t> bytes;
    ErrorClass error_class;  // the kind sent beside an error
    std::string subject;     // the file an error names, sent beside it

    bool ok() const { return kind == Kind::Json || kind == Kind::Bytes; }
    // The error text when the error value is a JSON string.
    std::string error_text() const;
};

// A responder that hands its one answer to a callback.
std::shared_ptr<Responder> callback_responder(std::function<void(Answer)> done);

// Dispatches `name` with `args_json` (a JSON object as text) and calls `done`
// with the answer; an unknown command answers Kind::Unknown with the shell's
// error text. Returns at once for task commands.
void invoke_async(std::string_view name, std::string_view args_json, std::function<void(Answer)> done,
                  std::shared_ptr<util::window::Window> window = nullptr);

// The same with the argument value already parsed.
void invoke_async(std::string_view name, json::Value args, std::function<void(Answer)> done,
                  std::shared_ptr<util::window::Window> window = nullptr);

// The same, waiting for the answer (not from a runtime thread).
Answer invoke(std::string_view name, std::string_view args_json = "{}",
              std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace wrenfold::ipc
