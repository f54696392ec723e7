// wrenfold-headless: the launcher without a window, for tests and diagnosis.
// It reads one JSON invocation per line from standard input,
//   {"id": 1, "cmd": "get_common_config", "args": {}}
// and writes one JSON line per answer and per event:
//   {"id": 1, "ok": <result>}   {"id": 1, "err": <error>}   {"id": 1, "bytes_b64": "…"}
//   {"event": "launcher:start", "payload": true}
// At the end of its input it waits for the answers still due, shuts down in
// order and exits 0.
//
// Options: --services FILE points entries of the outside-origin table
// elsewhere ({"mojang_meta": "http://127.0.0.1:8123"}); --wait-started reads
// no input before "launcher:start" has been sent.

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "main/main_routine.hpp"
#include "platform/desktop/instance.hpp"
#include "platform/base64/base64.hpp"
#include "platform/json/codec.hpp"
#include "util/window/window.hpp"

namespace {

using namespace wrenfold;

std::mutex out_mutex;

void write_line(std::string_view line) {
    std::lock_guard g(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// {"id":<id>,"<key>":<value>} built in one buffer of its size.
void write_answer(std::string_view id, std::string_view key, std::string_view value, bool quoted = false) {
    std::string line;
    line.reserve(id.size() + key.size() + value.size() + 16);
    line += R"({"id":)";
    line += id;
    line += R"(,")";
    line += key;
    line += quoted ? R"(":")" : R"(":)";
    line += value;
    line += quoted ? R"("})" : "}";
    write_line(line);
}

// The headless "window": every event becomes a line.
class PrintingWindow final : public util::window::Window {
  public:
    void emit(std::string_view event, std::string payload_json) override {
        write_line(
            fmt::format(R"({{"event":{},"payload":{}}})", json::to_text(std::string(event)), payload_json));
    }
};

struct Pending {
    std::mutex mutex;
    std::condition_variable done;
    std::size_t count = 0;
};

int usage(const char* why) {
    std::fprintf(stderr,
                 "wrenfold-headless: %s\nusage: wrenfold-headless [--services FILE] [--wait-started]\n", why);
    return 2;
}

bool apply_services(const std::string& file) {
    std::ifstream in(file);
    if (!in) {
        std::fprintf(stderr, "wrenfold-headless: cannot read %s\n", file.c_str());
        return false;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
        for (const auto& [name, origin] : json::from_text<std::map<std::string, std::string>>(text.str()))
            config::origins::replace(name, origin);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrenfold-headless: %s: %s\n", file.c_str(), e.what());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    bool wait_started = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--wait-started") == 0) {
            wait_started = true;
        } else if (std::strcmp(argv[i], "--services") == 0) {
            if (++i == argc) return usage("--services needs a file");
            if (!apply_services(argv[i])) return 2;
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

    while (wait_started && !util::window::IS_LAUNCHER_STARTED)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));

    Pending pending;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        std::string id = "null";
        try {
            // The line is parsed once; its arguments go on as the parsed value.
            auto request = json::parse(line);
            if (const auto* v = request.find("id")) id = json::to_text(*v);
            const auto* cmd = request.find("cmd");
            if (!cmd || !cmd->is_string()) throw std::runtime_error("an invocation needs a \"cmd\" string");
            json::Value* args = nullptr;
            if (request.is_object())
                for (auto& [key, value] : request.members())
                    if (key == "args") args = &value;  // the last one, as find() takes it
            json::Value args_value = args ? std::move(*args) : json::Value::object();
            {
                std::lock_guard g(pending.mutex);
                ++pending.count;
            }
            ipc::invoke_async(cmd->as_string(), std::move(args_value), [id, &pending](ipc::Answer a) {
                switch (a.kind) {
                    case ipc::Answer::Kind::Json:
                        write_answer(id, "ok", a.json);
                        break;
                    case ipc::Answer::Kind::Bytes:
                        write_answer(id, "bytes_b64", base64::encode(a.bytes), true);
                        break;
                    default:
                        write_answer(id, "err", a.json);
                }
                std::lock_guard g(pending.mutex);
                --pending.count;
                pending.done.notify_all();
            });
        } catch (const std::exception& e) {
            // The text may quote the line's own bytes, valid UTF-8 or not.
            write_line(fmt::format(R"({{"id":{},"err":{}}})", id, json::Writer::quote(e.what())));
        }
    }
    {
        std::unique_lock g(pending.mutex);
        pending.done.wait(g, [&] { return pending.count == 0; });
    }
    main::shut_down();
    return 0;
}
