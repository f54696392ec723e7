#include "support/desktop/webdriver.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"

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

size_t collect(char* data, size_t size, size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

std::string quoted(const std::string& s) {
    return json::to_text(json::Value::string(s));
}

WebDriver::WebDriver(const std::vector<std::string>& env, const fs::path& log) {
    port_ = free_port();
    driver_ = spawn({which("WebKitWebDriver"), fmt::format("--port={}", port_)}, env, log);
    ready_ = wait_for(
        [&] {
            try {
                const auto status = call("GET", "/status");
                const auto* value = status.find("value");
                return value && value->find("ready") && value->find("ready")->as_bool();
            } catch (const std::exception&) {
                return false;
            }
        },
        60s);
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
    const auto answer = call("POST", "/session", body);
    const auto* value = answer.find("value");
    const auto* id = value ? value->find("sessionId") : nullptr;
    if (!id || !id->is_string()) throw std::runtime_error("no session id in " + json::to_text(answer));
    session_ = id->as_string();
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

std::string WebDriver::text_of(const std::string& css) {
    const auto v = execute("const e = document.querySelector(" + quoted(css) + "); return e ? e.textContent : '';");
    return v.is_string() ? v.as_string() : "";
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
