// The whole Microsoft sign-in against the fakes: the browser follows the
// sign-in address to the fake authorize page and back to the listener; the
// account is stored and selected, survives a restart, is refreshed, and is
// marked when its refresh token stops working. No token value the fakes
// handed out reaches a log line, a command answer or an event.

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "config/folders.hpp"
#include "ipc/invoke.hpp"
#include "main/window_setup.hpp"
#include "platform/runtime/task.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/sign_in_support.hpp"
#include "profile/token_upkeep.hpp"
#include "support/accounts/token_leaks.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile {
namespace {

namespace pm = profiles_manager;

class SignInEndToEnd : public testing_support::SignIn {
  protected:
    ipc::Answer call(std::string_view name, std::string_view args = "{}") {
        auto a = ipc::invoke(name, args);
        answers.push_back(a.json);
        return a;
    }
    void expect_no_token_leaked() {
        testing::accounts::expect_no_token_leaked(fakes.issued(), logs, *window, answers);
    }
    std::vector<std::string> answers;
};

TEST_F(SignInEndToEnd, SignInRestartRefreshAndAnExpiredRefreshToken) {
    // The login's lifetime of 0 leaves tokens that have expired when stored.
    fakes.set_minecraft_expires_in(0);
    const auto url = call("get_microsoft_oauth_url");
    ASSERT_TRUE(url.ok());
    const auto visit = testing::accounts::open_in_browser(json::from_text<std::string>(url.json));
    ASSERT_EQ(visit.status, 200) << visit.body;
    EXPECT_NE(visit.body.find("Вход выполнен."), std::string::npos);

    // Stored and selected, announced, the accounts page opened.
    const std::string first_token = fakes.last_minecraft_token();
    const AnyProfile current = pm::current_profile();
    ASSERT_TRUE(current.microsoft());
    EXPECT_EQ(current.username(), fakes.player_name());
    EXPECT_EQ(current.unique_id().to_string(), fakes.player_id());
    EXPECT_EQ(current.auth_profile().access_token, first_token);
    EXPECT_EQ(current.microsoft()->skins.size(), 1u);
    EXPECT_EQ(window->names(), (std::vector<std::string>{"navigate", "profile:created", "profile:current"}));
    EXPECT_EQ(window->events()[0].second, "\"/accounts\"");
    EXPECT_EQ(window->shown(), 1);
    const auto shown = call("get_current_profile");
    EXPECT_EQ(json::from_text<AnyProfile>(shown.json).username(), fakes.player_name());
    call("get_all_accounts");
    // The file keeps the tokens.
    const auto file = config::folders::FILE_UTIL->launcher_dir / "profiles.json";
    EXPECT_NE(testing::read_file(file).find(first_token), std::string::npos);

    // Restart: the document is read again and the start-up refresh runs.
    fakes.set_minecraft_expires_in(86400);
    pm::TEST_reload();
    runtime::spawn(refresh_microsoft_accounts(*PROFILES_CONFIG)).wait();
    const std::string second_token = fakes.last_minecraft_token();
    EXPECT_NE(second_token, first_token);
    EXPECT_EQ(pm::current_profile().auth_profile().access_token, second_token);
    EXPECT_EQ(runtime::spawn(microsoft_access_token(current.unique_id())).wait(), second_token);
    EXPECT_EQ(logs.matching("Refreshed Microsoft account FakePlayer").size(), 1u);

    // Later the refresh token has expired at the service.
    {
        auto doc = PROFILES_CONFIG->lock();
        doc->accounts.back().microsoft()->minecraft_token.expires_at = *DateTime::parse("2020-01-01T00:00:00Z");
    }
    fakes.fail_refresh_with(400);
    runtime::spawn(refresh_microsoft_accounts(*PROFILES_CONFIG)).wait();
    EXPECT_TRUE(pm::current_profile().microsoft()->invalid_token);
    pm::TEST_reload();
    EXPECT_TRUE(pm::current_profile().microsoft()->invalid_token);
    EXPECT_EQ(logs.matching("Set invalid token for account: FakePlayer").size(), 1u);
    call("get_all_accounts");
    call("get_current_profile");

    // The failed sign-in path too: a token reply without a refresh token.
    fakes.set_omit_refresh_token(true);
    const auto again = call("get_microsoft_oauth_url");
    const auto failed = testing::accounts::open_in_browser(json::from_text<std::string>(again.json));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(logs.matching("Microsoft sign-in failed: Failed to fetch Microsoft profile: Microsoft token response "
                            "did not include a refresh_token")
                  .size(),
              1u);
    EXPECT_TRUE(pm::current_profile().microsoft()->invalid_token);  // no account was added or replaced

    expect_no_token_leaked();
}

TEST_F(SignInEndToEnd, RefusalsOfTheChainEndWithTheFailurePageAndAHint) {
    fakes.xbox_user.route("/user/authenticate", testing::http::Reply::json(R"({"XErr":2148916233})", 401));
    const auto url = call("get_microsoft_oauth_url");
    const auto visit = testing::accounts::open_in_browser(json::from_text<std::string>(url.json));
    EXPECT_EQ(visit.status, 500);
    EXPECT_NE(visit.body.find("Не удалось завершить вход. Попробуйте ещё раз."), std::string::npos);
    EXPECT_EQ(visit.body.find("Xbox"), std::string::npos);
    EXPECT_EQ(logs.matching("Microsoft sign-in failed: Minecraft login failed: Xbox sign-in").size(), 1u);
    EXPECT_EQ(logs.matching("this Microsoft account has no Xbox profile").size(), 1u);
    EXPECT_TRUE(window->events().empty());
    EXPECT_TRUE(pm::current_profile().free());
    expect_no_token_leaked();
}

// The shell's window as the sign-in reaches it: it records the threads that
// show and focus it, and the jobs handed to its main loop wait in a queue
// until the test, as that loop, runs them.
class ThreadNotingWindow final : public webview::Window {
  public:
    std::string label() const override { return "Wrenfold"; }
    void emit(std::string_view, std::string) override {}
    void eval(std::string_view) override {}
    void set_title(const std::string&) override {}
    void step_zoom(int) override {}
    void set_shadow(bool) override {}
    void set_size(webview::PhysicalSize) override {}
    webview::PhysicalSize size() const override { return {}; }
    bool can_position() const override { return false; }
    void set_position(webview::PhysicalPosition) override {}
    void center() override {}
    std::vector<webview::Monitor> monitors() const override { return {}; }
    bool is_minimized() const override { return false; }
    bool is_maximized() const override { return false; }
    void set_maximizable(bool) override {}
    void show() override { note("show"); }
    void hide() override { note("hide"); }
    void focus() override { note("focus"); }
    void close() override { note("close"); }
    void open_devtools() override {}

    std::vector<std::pair<std::string, std::thread::id>> calls() const {
        std::lock_guard g(mutex_);
        return calls_;
    }

  private:
    void note(std::string what) {
        std::lock_guard g(mutex_);
        calls_.emplace_back(std::move(what), std::this_thread::get_id());
    }
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, std::thread::id>> calls_;
};

struct MainLoopQueue {
    struct NoHost final : util::window::WindowHost {
        bool has_window(std::string_view) override { return true; }
        void show(std::string_view) override {}
        void unminimize(std::string_view) override {}
        void focus(std::string_view) override {}
        void set_title(std::string_view, const std::string&) override {}
        void close(std::string_view) override {}
        void create(const util::window::WindowSpec&) override {}
    };
    main::WindowsPoster poster() {
        return [this](std::function<void(util::window::WindowHost&)> f) {
            std::lock_guard g(mutex);
            jobs.push_back(std::move(f));
            return true;
        };
    }
    void run() {
        std::vector<std::function<void(util::window::WindowHost&)>> now;
        {
            std::lock_guard g(mutex);
            now.swap(jobs);
        }
        NoHost host;
        for (auto& f : now) f(host);
    }
    std::mutex mutex;
    std::vector<std::function<void(util::window::WindowHost&)>> jobs;
};

TEST_F(SignInEndToEnd, TheWindowComesForwardFromItsMainLoopNotFromTheSignIn) {
    auto shell_window = std::make_shared<ThreadNotingWindow>();
    MainLoopQueue loop;
    util::window::set_main_window(main::as_event_window(shell_window, loop.poster()));
    const auto url = call("get_microsoft_oauth_url");
    const auto visit = testing::accounts::open_in_browser(json::from_text<std::string>(url.json));
    ASSERT_EQ(visit.status, 200) << visit.body;
    ASSERT_TRUE(pm::current_profile().microsoft());

    // The sign-in, done on the listener's thread, touched the window not at all.
    EXPECT_TRUE(shell_window->calls().empty());
    loop.run();
    const auto calls = shell_window->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].first, "show");
    EXPECT_EQ(calls[1].first, "focus");
    for (const auto& [what, thread] : calls) EXPECT_EQ(thread, std::this_thread::get_id()) << what;
}

TEST_F(SignInEndToEnd, WithoutAMainWindowTheSignInFails) {
    util::window::set_main_window(nullptr);
    const auto url = call("get_microsoft_oauth_url");
    const auto visit = testing::accounts::open_in_browser(json::from_text<std::string>(url.json));
    EXPECT_EQ(visit.status, 500);
    EXPECT_EQ(logs.matching("Microsoft sign-in failed: Main window not initialized").size(), 1u);
    EXPECT_TRUE(pm::current_profile().free());
}

}  // namespace
}  // namespace wrenfold::profile
