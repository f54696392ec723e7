#pragma once

// A loopback fake of the launcher backend's auth service under
// "/api/v1/auth" (authorize page, token endpoint, "/me", revoke), and a
// scripted browser that the launcher's URL opener hands its sign-in address
// to. Later backend services (social, co-op, skins) route their own paths on
// `server` and check the bearer with `valid_access_token`.
//
//   BackendFake backend;                 // "backend" origin points at it
//   ScriptedBrowser browser;             // opened addresses are followed
//   auto answer = ipc::invoke("wrenfold_login");
//
// Every token and code it hands out starts with kFakeTokenPrefix.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/accounts/microsoft_fakes.hpp"
#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::accounts {

class BackendFake {
  public:
    static constexpr std::string_view kBase = "/api/v1/auth";

    // Points the "backend" origin at the fake; the destructor resets it.
    BackendFake();
    ~BackendFake();

    http::ScriptedServer server;

    std::string base_url() const;  // origin + kBase
    std::string account_id() const { return "3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b94"; }
    std::string nickname() const { return "FakeWren"; }
    std::string email() const { return "wren@example.test"; }

    // A JWT-shaped access token naming `subject` (any text) in "sub".
    static std::string token_for_subject(std::string_view subject, std::string_view tag = "a");

    // Knobs, set before the requests they shape.
    void set_access_expires_in(std::int64_t seconds);
    void set_refresh_expires_in(std::int64_t seconds);
    // The authorize page answers as if the user declined: the state, no code.
    void deny_authorization(bool deny);
    // Refreshes are answered with this status (no new tokens).
    void fail_refresh_with(std::optional<std::uint16_t> status);
    void delay_refresh(std::chrono::milliseconds delay);
    // Rewrites each token reply's JSON text before it is sent.
    void edit_token_replies(std::function<std::string(std::string)> edit);
    // Makes an access or refresh token a test seeded known to the fake.
    void accept_access_token(const std::string& token);
    void accept_refresh_token(const std::string& token);

    bool valid_access_token(const std::string& token) const;
    int refresh_requests() const;
    std::vector<std::string> revoked() const;
    // Every token and code handed out so far.
    std::vector<std::string> issued() const;
    std::string last_access_token() const;

  private:
    std::string issue(std::string_view kind);  // holding mutex_
    http::Reply token_reply();                 // holding mutex_

    struct Grant {
        std::string challenge, redirect_uri;
    };

    mutable std::mutex mutex_;
    int counter_ = 0;
    std::map<std::string, Grant> codes_;
    std::set<std::string> access_, refresh_;
    std::vector<std::string> issued_, revoked_;
    std::string last_access_;
    std::int64_t access_expires_in_ = 3600, refresh_expires_in_ = 30 * 86400;
    bool deny_ = false;
    std::optional<std::uint16_t> refresh_failure_;
    std::chrono::milliseconds refresh_delay_{0};
    int refresh_requests_ = 0;
    std::function<std::string(std::string)> edit_;
};

// Takes the place of the desktop's URL opener while it lives. Each address
// the launcher opens is recorded and, unless told otherwise, visited with
// open_in_browser on a thread of its own (the opener runs on a runtime
// thread, which must not wait).
class ScriptedBrowser {
  public:
    ScriptedBrowser();
    ~ScriptedBrowser();  // waits for the visits still running
    ScriptedBrowser(const ScriptedBrowser&) = delete;
    ScriptedBrowser& operator=(const ScriptedBrowser&) = delete;

    // Runs before each visit, on the visit's thread, with the address.
    void before_visit(std::function<void(const std::string&)> f);
    // Addresses are recorded but not visited.
    void stay_closed(bool closed);
    // The opener fails with this text.
    void fail_with(std::optional<std::string> text);

    std::vector<std::string> opened() const;
    std::vector<BrowserVisit> visits() const;
    // Waits until `count` visits have ended (a guard against hangs).
    bool wait_for_visits(std::size_t count, std::chrono::seconds bound = std::chrono::seconds(60)) const;

  private:
    void open(const std::string& url);

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::function<void(const std::string&)> before_;
    bool closed_ = false;
    std::optional<std::string> failure_;
    std::vector<std::string> opened_;
    std::vector<BrowserVisit> visits_;
    std::vector<std::thread> threads_;
};

}  // namespace wrenfold::testing::accounts
