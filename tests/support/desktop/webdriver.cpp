#include "support/desktop/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "support/run_tool.hpp"

namespace wrenfold::testing::desktop {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kElementKey = "element-6066-11e4-a52e-4f735466cecf";

// A loopback port that was free a moment ago; the driver binds it itself.
unsigned free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A driver and its browser are started this many times before a session is
// given up for a taken port.
constexpr int kTries = 3;

// What WebKit writes when the browser's inspector server cannot listen (its
// port was taken): the driver then never reaches the browser.
constexpr std::string_view kInspectorFailed = "Failed to start remote inspector server";

// Who listens on a TCP port: nobody yet, the driver, or another program
// that took the port first (two cannot listen on one port).
enum class Listener { None, Driver, Other };

Listener listener_on(unsigned port, pid_t driver) {
    std::set<std::string> sockets;
    const auto local = fmt::format(":{:04X}", port);
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the header
        while (std::getline(in, line)) {
            std::istringstream row(line);
            std::string slot, address, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> address >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "0A" && address.ends_with(local)) sockets.insert("socket:[" + inode + "]");
        }
    }
    if (sockets.empty()) return Listener::None;
    std::error_code ec;
    for (const auto& fd : fs::directory_iterator(fmt::format("/proc/{}/fd", driver), ec))
        if (sockets.count(fs::read_symlink(fd.path(), ec).string())) return Listener::Driver;
    return Listener::Other;
}

// Watches a log for a text written after the watch began. Each look reads
// at most 1 MiB of what is new.
class LogWatch {
  public:
    LogWatch(fs::path log, std::string_view text) : log_(std::move(log)), text_(text) {
        std::error_code ec;
        const auto size = fs::file_size(log_, ec);
        offset_ = ec ? 0 : size;
    }

    bool saw() {
        if (seen_) return true;
        std::error_code ec;
        const auto size = fs::file_size(log_, ec);
        if (ec || size <= offset_) return false;
        std::ifstream in(log_, std::ios::binary);
        if (!in.seekg(static_cast<std::streamoff>(offset_))) return false;
        std::string chunk(std::min<std::uintmax_t>(size - offset_, 1 << 20), '\0');
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        chunk.resize(static_cast<std::size_t>(in.gcount()));
        offset_ += chunk.size();
        const auto text = tail_ + chunk;
        seen_ = text.find(text_) != std::string::npos;
        tail_ = text.substr(text.size() - std::min(text.size(), text_.size() - 1));
        return seen_;
    }

  private:
    fs::path log_;
    std::string text_, tail_;
    std::uintmax_t offset_ = 0;
    bool seen_ = false;
};

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string quoted(const std::string& s) {
    return json::to_text(json::Value::string(s));
}

WebDriver::WebDriver(const std::vector<std::string>& env, const fs::path& log, unsigned first_port)
    : env_(env), log_(log) {
    ready_ = start_driver_retrying(first_port);
}

WebDriver::Start WebDriver::start_driver(unsigned port, std::chrono::seconds guard) {
    port_ = port ? port : free_port();
    driver_ = spawn({which("WebKitWebDriver"), fmt::format("--port={}", port_)}, env_, log_);
    Start start = Start::NoAnswer;
    wait_for(
        [&] {
            // A driver that cannot listen on its port ends at once, and
            // whoever holds it (maybe another driver) must not be asked.
            const auto who = listener_on(port_, driver_.pid);
            if (!driver_.running() || who == Listener::Other) {
                start = Start::PortTaken;
                return true;
            }
            if (who == Listener::None) return false;
            try {
                const auto status = call("GET", "/status", "", 5);
                const auto* value = status.find("value");
                if (!value || !value->find("ready") || !value->find("ready")->as_bool()) return false;
            } catch (const std::exception&) {
                return false;
            }
            start = Start::Ready;
            return true;
        },
        guard);
    if (start != Start::Ready) driver_.kill_group();
    return start;
}

bool WebDriver::start_driver_retrying(unsigned first_port) {
    for (int i = 0; i < kTries; ++i) {
        switch (start_driver(i == 0 ? first_port : 0, within_deadline(60s))) {
            case Start::Ready:
                return true;
            case Start::NoAnswer:
                return false;
            case Start::PortTaken:
                break;
        }
    }
    return false;
}

WebDriver::~WebDriver() {
    try {
        end_session();
    } catch (const std::exception&) {
    }
    driver_.kill_now();
}

std::chrono::seconds WebDriver::within_deadline(std::chrono::seconds guard) const {
    if (!deadline_) return guard;
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(*deadline_ - std::chrono::steady_clock::now());
    return std::clamp(left, std::chrono::seconds(0), guard);
}

json::Value WebDriver::call(const std::string& method, const std::string& path, const std::string& body, long timeout_s) {
    const auto left = within_deadline(std::chrono::seconds(timeout_s));
    if (left.count() <= 0) throw std::runtime_error(fmt::format("{} {}: the journey ran out of time", method, path));
    timeout_s = static_cast<long>(left.count());
    CURL* curl = curl_easy_init();
    if (!curl) throw std::runtime_error("curl_easy_init failed");
    std::string answer;
    const std::string url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json; charset=utf-8");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, timeout_s);
    if (method != "GET") {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    const CURLcode rc = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // The first call that the window leaves unanswered says where its threads
    // wait then, on the test's error output: callers that wait for a page
    // may swallow the failure and try again.
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        if (!std::exchange(hang_reported_, true)) {
            std::fprintf(stderr, "%s %s: no answer within %ld s; the page does not answer\n", method.c_str(),
                         path.c_str(), timeout_s);
            print_threads_report();
        }
        throw std::runtime_error(
            fmt::format("{} {}: the page does not answer (see the threads above)", method, path));
    }
    if (rc != CURLE_OK) throw std::runtime_error(fmt::format("{} {}: {}", method, path, curl_easy_strerror(rc)));
    json::Value v = answer.empty() ? json::Value::null() : json::parse(answer);
    if (status >= 400) throw std::runtime_error(fmt::format("{} {}: HTTP {} {}", method, path, status, answer));
    return v;
}

void WebDriver::start_session(const std::string& binary, const std::vector<std::string>& args) {
    std::string list;
    for (const auto& a : args) list += (list.empty() ? "" : ",") + quoted(a);
    const auto body = fmt::format(
        R"({{"capabilities":{{"alwaysMatch":{{"webkitgtk:browserOptions":{{"binary":{},"args":[{}]}}}}}}}})",
        quoted(binary), list);
    for (int attempt = 1;; ++attempt) {
        if (!ready_) throw std::runtime_error("POST /session: the driver does not answer");
        std::string why;
        if (try_session(body, why)) return;
        // The driver and its browser go; the next ones get fresh ports.
        driver_.kill_group();
        if (attempt == kTries) {
            ready_ = false;
            throw std::runtime_error(fmt::format("POST /session: {} ({} tries)", why, kTries));
        }
        ready_ = start_driver_retrying();
    }
}

bool WebDriver::try_session(const std::string& body, std::string& why) {
    LogWatch inspector(log_, kInspectorFailed);
    auto request = std::async(std::launch::async, [&] { return call("POST", "/session", body); });
    const auto answered = [&] { return request.wait_for(0s) == std::future_status::ready; };
    // The driver starts the browser as its child and waits for nothing else;
    // once it has reaped it (the minor faults of reaped children count in its
    // own, so however short the browser lived) the request stays unanswered
    // for good.
    const auto browser_ended = [&] {
        std::ifstream in(fmt::format("/proc/{}/stat", driver_.pid));
        std::string stat;
        std::getline(in, stat);
        const auto close = stat.rfind(')');
        if (close == std::string::npos) return false;
        std::istringstream fields(stat.substr(close + 1));
        std::string field;
        int read = 0;
        // state ppid pgrp session tty_nr tpgid flags minflt cminflt
        while (read < 9 && fields >> field) ++read;
        return read == 9 && field != "0";
    };
    // Whichever comes first: the answer, the browser's word that its port
    // was taken, the browser's end or the driver's. The request's own
    // timeout bounds it.
    const auto lost = [&] { return inspector.saw() || !driver_.running() || browser_ended(); };
    wait_for([&] { return answered() || lost(); }, 150s);
    if (!answered() && lost()) {
        why = inspector.saw()      ? "the browser's inspector port was taken"
              : driver_.running()  ? "the browser ended before its session began"
                                   : "the driver ended";
        // Ending the driver cuts its request short.
        driver_.kill_group();
        try {
            request.get();
        } catch (const std::exception&) {
        }
        return false;
    }
    json::Value answer;
    try {
        answer = request.get();
    } catch (const std::exception& e) {
        // A driver that gives up on a browser without an inspector says no
        // more than that the session was not created.
        if (!inspector.saw()) throw;
        why = std::string(e.what()) + "; the browser's inspector port was taken";
        return false;
    }
    const auto* value = answer.find("value");
    const auto* id = value ? value->find("sessionId") : nullptr;
    if (!id || !id->is_string()) throw std::runtime_error("no session id in " + json::to_text(answer));
    session_ = id->as_string();
    return true;
}

void WebDriver::end_session() {
    if (session_.empty()) return;
    const auto id = std::exchange(session_, {});
    call("DELETE", "/session/" + id);
}

json::Value WebDriver::execute(const std::string& script) {
    const auto answer =
        call("POST", "/session/" + session_ + "/execute/sync", fmt::format(R"({{"script":{},"args":[]}})", quoted(script)));
    const auto* value = answer.find("value");
    return value ? *value : json::Value::null();
}

bool WebDriver::wait_until(const std::string& script, std::chrono::seconds guard) {
    guard = within_deadline(guard);
    return wait_for(
        [&] {
            try {
                const auto v = execute(script);
                return v.is_bool() && v.as_bool();
            } catch (const std::exception&) {
                return false;
            }
        },
        guard);
}

std::string WebDriver::element(const std::string& css, std::chrono::seconds guard) {
    guard = within_deadline(guard);
    std::string id;
    wait_for(
        [&] {
            try {
                const auto answer = call("POST", "/session/" + session_ + "/element",
                                         fmt::format(R"({{"using":"css selector","value":{}}})", quoted(css)));
                const auto* value = answer.find("value");
                const auto* ref = value ? value->find(kElementKey) : nullptr;
                if (ref && ref->is_string()) id = ref->as_string();
            } catch (const std::exception&) {
            }
            return !id.empty();
        },
        guard);
    if (id.empty()) throw std::runtime_error("no element matches " + css);
    return id;
}

void WebDriver::click(const std::string& css) {
    call("POST", "/session/" + session_ + "/element/" + element(css) + "/click", "{}");
}

void WebDriver::clear(const std::string& css) {
    call("POST", "/session/" + session_ + "/element/" + element(css) + "/clear", "{}");
}

void WebDriver::type(const std::string& css, const std::string& text) {
    call("POST", "/session/" + session_ + "/element/" + element(css) + "/value",
         fmt::format(R"({{"text":{}}})", quoted(text)));
}

void WebDriver::press(const std::string& keys, bool shift) { chord(shift ? "\uE008" : "", keys); }

void WebDriver::set_window_size(int width, int height) {
    call("POST", "/session/" + session_ + "/window/rect", fmt::format(R"({{"width":{},"height":{}}})", width, height));
}

void WebDriver::chord(const std::string& held, const std::string& keys) {
    // One key action per UTF-8 character, down then up.
    std::string actions;
    const auto add = [&](std::string_view type, std::string_view key) {
        if (!actions.empty()) actions += ',';
        actions += fmt::format(R"({{"type":{},"value":{}}})", quoted(std::string(type)), quoted(std::string(key)));
    };
    if (!held.empty()) add("keyDown", held);
    for (std::size_t i = 0; i < keys.size();) {
        std::size_t n = 1;
        const auto c = static_cast<unsigned char>(keys[i]);
        if (c >= 0xF0) n = 4;
        else if (c >= 0xE0) n = 3;
        else if (c >= 0xC0) n = 2;
        const std::string key = keys.substr(i, n);
        add("keyDown", key);
        add("keyUp", key);
        i += n;
    }
    if (!held.empty()) add("keyUp", held);
    call("POST", "/session/" + session_ + "/actions",
         R"({"actions":[{"type":"key","id":"keyboard","actions":[)" + actions + "]}]}");
    call("DELETE", "/session/" + session_ + "/actions");
}

void WebDriver::refresh() { call("POST", "/session/" + session_ + "/refresh", "{}"); }

std::string WebDriver::text_of(const std::string& css) {
    const auto v = execute("const e = document.querySelector(" + quoted(css) + "); return e ? e.textContent : '';");
    return v.is_string() ? v.as_string() : "";
}

std::vector<std::string> WebDriver::window_handles() {
    const auto answer = call("GET", "/session/" + session_ + "/window/handles");
    const auto* value = answer.find("value");
    if (!value || !value->is_array()) throw std::runtime_error("no window handles in " + json::to_text(answer));
    std::vector<std::string> out;
    for (const auto& h : value->items())
        if (h.is_string()) out.push_back(h.as_string());
    return out;
}

std::string WebDriver::window_handle() {
    const auto answer = call("GET", "/session/" + session_ + "/window");
    const auto* value = answer.find("value");
    if (!value || !value->is_string()) throw std::runtime_error("no window handle in " + json::to_text(answer));
    return value->as_string();
}

void WebDriver::switch_to_window(const std::string& handle) {
    call("POST", "/session/" + session_ + "/window", fmt::format(R"({{"handle":{}}})", quoted(handle)));
}

namespace {

std::string first_line(const fs::path& file) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    return line;
}

// Each thread's stack in `pid`, from gdb (or eu-stack) when the machine has
// one: attaching stops the process for a moment, which a report of a window
// that no longer answers can afford. At most 64 KiB of it.
std::string stacks_of(pid_t pid, const fs::path& scratch) {
    std::vector<std::string> args;
    if (on_path("gdb"))
        args = {"timeout",          "20", "gdb", "-batch", "-nx", "-q", "-ex", "thread apply all bt 24", "-p",
                std::to_string(pid)};
    else if (on_path("eu-stack"))
        args = {"timeout", "20", "eu-stack", "-p", std::to_string(pid)};
    else
        return {};
    std::error_code ec;
    fs::remove(scratch, ec);
    run_tool(args, scratch);
    std::ifstream in(scratch);
    std::string text(64 * 1024, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(in.gcount()));
    fs::remove(scratch, ec);
    return text;
}

}  // namespace

void WebDriver::print_threads_report() const {
    // Written as it is learnt: a journey can be ended mid-report by the test
    // runner's time-out, and what was printed by then stays. Every process's
    // waits first (from /proc, at once), then the stacks, WebKit's processes
    // before the window's, where a page's script or its media would wait.
    std::vector<pid_t> stacks;
    for (const Process& p : running_processes()) {
        if (p.group != driver_.pid) continue;
        const fs::path proc = fs::path("/proc") / std::to_string(p.pid);
        // Threads alike (the same name, waiting in the same place) counted once.
        std::map<std::string, int> waits;
        std::error_code ec;
        for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
            const auto syscall = first_line(task.path() / "syscall");
            waits[first_line(task.path() / "comm") + " in " + first_line(task.path() / "wchan") + " (syscall " +
                  syscall.substr(0, syscall.find(' ')) + ")" +
                  (task.path().filename() == std::to_string(p.pid) ? ", the main thread" : "")]++;
        }
        const auto name = first_line(proc / "comm");
        std::string line = fmt::format("{} {}:", p.pid, name);
        for (const auto& [wait, n] : waits) line += fmt::format(" {}× {};", n, wait);
        std::fprintf(stderr, "%s\n", line.c_str());
        // Not the driver's own.
        if (p.pid == driver_.pid) continue;
        if (name.starts_with("WebKit"))
            stacks.insert(stacks.begin(), p.pid);
        else
            stacks.push_back(p.pid);
    }
    std::fflush(stderr);
    for (const pid_t pid : stacks) {
        const auto text = stacks_of(pid, fs::temp_directory_path() / fmt::format("stacks-{}-{}.txt", ::getpid(), pid));
        if (!text.empty()) std::fprintf(stderr, "--- the stacks of %d ---\n%s\n", pid, text.c_str());
        std::fflush(stderr);
    }
}

void WebDriver::screenshot(const fs::path& png) {
    // WebKit takes the view's picture from the next frame the view draws, and
    // a page at rest draws none, so the snapshot of a still page never came.
    // A change that shows nothing, repeated for a few seconds, draws frames
    // while the snapshot waits.
    execute(
        "let n = 0; const s = document.documentElement.style;"
        "const id = setInterval(() => { s.outline = s.outline ? '' : '1px solid transparent';"
        "  if (++n >= 40) { clearInterval(id); s.outline = ''; } }, 100);"
        "return true;");
    const auto answer = call("GET", "/session/" + session_ + "/screenshot", "", 10);
    const auto* value = answer.find("value");
    if (!value || !value->is_string()) throw std::runtime_error("no screenshot");
    const auto bytes = base64::decode_checked(value->as_string());
    fs::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace wrenfold::testing::desktop
