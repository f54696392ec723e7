#pragma once

// Runs the headless launcher as a child process with its own home, feeds it
// invocations and collects its answer and event lines.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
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
// loopback port, so that a run without fakes of its own reaches no network.
inline std::filesystem::path offline_services(const std::filesystem::path& home) {
    std::map<std::string, std::string> services;
    for (const auto& name : config::origins::names())
        if (config::origins::get(name)) services[name] = "http://127.0.0.1:9";
    const auto file = home / "offline-services.json";
    std::FILE* f = std::fopen(file.c_str(), "w");
    const std::string text = json::to_text(services);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return file;
}

// Runs wrenfold-headless with HOME and XDG_DATA_HOME under `home`, the given
// input lines, and extra arguments. Without a --services argument of its
// own, every outside origin points at a closed loopback port.
inline HeadlessRun run_headless(const std::filesystem::path& home, const std::vector<std::string>& input,
                                std::vector<std::string> args = {}) {
    std::filesystem::create_directories(home);
    if (std::find(args.begin(), args.end(), "--services") == args.end()) {
        args.push_back("--services");
        args.push_back(offline_services(home).string());
    }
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
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        (void)!freopen(in_file.c_str(), "r", stdin);
        (void)!freopen(out_file.c_str(), "w", stdout);
        (void)!freopen(err_file.c_str(), "w", stderr);
        std::vector<char*> argv{const_cast<char*>(WRENFOLD_HEADLESS_BIN)};
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    HeadlessRun run;
    int status = 0;
    waitpid(pid, &status, 0);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::FILE* out = std::fopen(out_file.c_str(), "r");
    char* line = nullptr;
    size_t cap = 0;
    ssize_t n;
    while (out && (n = getline(&line, &cap, out)) > 0) {
        std::string text(line, static_cast<std::size_t>(n));
        while (!text.empty() && text.back() == '\n') text.pop_back();
        try {
            run.lines.push_back(json::parse(text));
        } catch (const std::exception&) {
            run.lines.push_back(json::Value::string("unparsable: " + text));
        }
    }
    free(line);
    if (out) std::fclose(out);
    std::FILE* err = std::fopen(err_file.c_str(), "r");
    char buf[4096];
    while (err && (n = static_cast<ssize_t>(std::fread(buf, 1, sizeof buf, err))) > 0)
        run.stderr_text.append(buf, static_cast<std::size_t>(n));
    if (err) std::fclose(err);
    return run;
}

}  // namespace wrenfold::testing
