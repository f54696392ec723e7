#pragma once

// A small W3C WebDriver client for WebKitWebDriver: it starts the driver,
// opens a session whose browser is a given program, and drives that
// program's main view by CSS selectors and page scripts.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json/value.hpp"
#include "support/desktop/desktop.hpp"

namespace wrenfold::testing::desktop {

class WebDriver {
  public:
    // Starts WebKitWebDriver with `env` (the browser inherits it); output
    // goes to `log`. ready() tells whether the driver answers.
    WebDriver(const std::vector<std::string>& env, const std::filesystem::path& log);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool ready() const { return ready_; }

    // After `deadline` every call fails at once and every wait gives up, so
    // a journey that hangs ends with its own failure and logs before the
    // test runner kills it silently.
    void set_deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }

    // A session whose browser is `binary` with `args`; throws on refusal.
    void start_session(const std::string& binary, const std::vector<std::string>& args = {});
    void end_session();

    // The page script's return value (the body of a function).
    json::Value execute(const std::string& script);
    // Polls `script` until it returns true.
    bool wait_until(const std::string& script, std::chrono::seconds guard = std::chrono::seconds(60));

    // The first element that matches, waiting for it to appear; throws when
    // none does in time.
    std::string element(const std::string& css, std::chrono::seconds guard = std::chrono::seconds(60));
    void click(const std::string& css);
    void clear(const std::string& css);
    void type(const std::string& css, const std::string& text);
    // The document's text content under the first match ("" when none).
    std::string text_of(const std::string& css);
    // A PNG of the view, written to `png`.
    void screenshot(const std::filesystem::path& png);

  private:
    json::Value call(const std::string& method, const std::string& path, const std::string& body = "",
                     long timeout_s = 120);

    // `guard`, cut to what is left before the deadline.
    std::chrono::seconds within_deadline(std::chrono::seconds guard) const;

    std::optional<std::chrono::steady_clock::time_point> deadline_;
    Child driver_;
    unsigned port_ = 0;
    std::string session_;
    bool ready_ = false;
};

// A JSON string literal of `s`.
std::string quoted(const std::string& s);

}  // namespace wrenfold::testing::desktop
