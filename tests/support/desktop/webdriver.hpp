#pragma once

// A small W3C WebDriver client for WebKitWebDriver: it starts the driver,
// opens a session whose browser is a given program, and drives that
// program's main view by CSS selectors and page scripts.
//
// Both ports of a session are chosen free and bound a moment later: the
// driver's own (chosen here) and the browser's inspector server (chosen by
// the driver, which gives no way to choose it). On a busy machine another
// program can take either in between. A driver that loses its port ends, and
// a browser that loses its port says so in the log and never answers: either
// way (and when the browser quits before its session, which the driver never
// answers either) the driver and its browser are ended and started again on
// fresh ports, a few times, before the session is given up.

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
    // goes to `log`. ready() tells whether the driver answers. The first
    // try uses `first_port` when given (a test hands a taken one).
    WebDriver(const std::vector<std::string>& env, const std::filesystem::path& log, unsigned first_port = 0);
    ~WebDriver();
    WebDriver(const WebDriver&) = delete;
    WebDriver& operator=(const WebDriver&) = delete;

    bool ready() const { return ready_; }
    unsigned port() const { return port_; }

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
    // Keys pressed and let go one after the other where the focus is, as a
    // keyboard does ("\uE004" is Tab, "\uE007" Enter, "\uE014" →), with
    // Shift held throughout when `shift`.
    void press(const std::string& keys, bool shift = false);
    // The same with the key `held` down throughout ("\uE009" is Control).
    void chord(const std::string& held, const std::string& keys);
    // Asks for the window's outer size, as a player's drag would; the window
    // keeps to its own minimum.
    void set_window_size(int width, int height);
    // The page loaded again, as F5 would.
    void refresh();
    // The document's text content under the first match ("" when none).
    std::string text_of(const std::string& css);
    // A PNG of the view, written to `png`.
    void screenshot(const std::filesystem::path& png);
    // Where each process the driver started (the driver, the window, its web
    // processes) waits, for a journey's report of a window that stopped
    // answering: each one's threads by name and kernel wait, from /proc,
    // and the stacks of the window's and web processes' threads (gdb or
    // eu-stack, where there is one), printed on the error output as each is
    // learnt, WebKit's processes first.
    void print_threads_report() const;

    // The program's top-level views the driver sees, the one it drives, and
    // a change of it: every call above goes to the view switched to.
    std::vector<std::string> window_handles();
    std::string window_handle();
    void switch_to_window(const std::string& handle);

  private:
    enum class Start { Ready, PortTaken, NoAnswer };
    // One driver on `port` (a free one when 0).
    Start start_driver(unsigned port, std::chrono::seconds guard);
    // A driver on fresh ports, tried a few times while the port is taken.
    bool start_driver_retrying(unsigned first_port = 0);
    // One try at a session; false (and why) when a port was taken and a new
    // start may do; throws on any other failure.
    bool try_session(const std::string& body, std::string& why);

    json::Value call(const std::string& method, const std::string& path, const std::string& body = "",
                     long timeout_s = 120);

    // `guard`, cut to what is left before the deadline.
    std::chrono::seconds within_deadline(std::chrono::seconds guard) const;

    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::vector<std::string> env_;
    std::filesystem::path log_;
    Child driver_;
    unsigned port_ = 0;
    std::string session_;
    bool ready_ = false;
    bool hang_reported_ = false;
};

// A JSON string literal of `s`.
std::string quoted(const std::string& s);

}  // namespace wrenfold::testing::desktop
