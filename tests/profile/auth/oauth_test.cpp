/*
 * Plays the browser's part of the Microsoft sign-in: it asks for the authorize address through the
 * command and sends requests to the launcher's local callback listener. The state inside that
 * address ties the two together; only a callback that carries the state of the pending sign-in can
 * end it, whether by success or by cancelling. Most checks therefore look at the page the listener
 * returns and then at whether the same address still works. The last test starts the listener
 * itself, to see it move past ports that are taken.
 */
#include "profile/auth/oauth.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>

#include "config/common_config.hpp"
#include "ipc/invoke.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/sign_in_support.hpp"

namespace wrenfold::profile::auth::oauth {
namespace {

using testing_support::SignIn;

// Shown for a missing or wrong state: "The answer did not match the launcher's request. Start the
// sign-in again." These four texts are matched literally, so they change together with the pages.
constexpr std::string_view kMismatch = "Ответ не совпал с запросом лаунчера. Начните вход заново.";
// Shown when a state arrives while no sign-in is pending: "The launcher is not waiting for a
// sign-in right now."
constexpr std::string_view kNotWaiting = "Лаунчер не ждёт входа прямо сейчас. Начните вход из лаунчера заново.";
// Shown after the user refuses: "Sign-in cancelled, no account was added."
constexpr std::string_view kCancelled = "Вход отменён — аккаунт не добавлен.";
// Shown after success: "Signed in. You can return to the launcher and close this tab."
constexpr std::string_view kSignedIn = "Вход выполнен. Можно вернуться в лаунчер и закрыть эту вкладку.";

bool has(const std::string& answer, std::string_view text) {
    return answer.find(text) != std::string::npos;
}

// Each call starts a new pending sign-in in place of the earlier one, so a test has to keep the
// address it wants to use. The answer is a JSON string and is decoded to drop its quotes.
std::string sign_in_url() {
    const auto a = ipc::invoke("get_microsoft_oauth_url");
    EXPECT_TRUE(a.ok()) << a.json;
    return json::from_text<std::string>(a.json);
}

TEST_F(SignIn, RequestsOtherThanTheCallbackAreNotFoundAndLeaveTheSignInPending) {
    const std::string url = sign_in_url();
    // Near misses of the callback, a trailing slash and a POST, stand beside request lines that
    // are cut short. All get the same 404 page.
    for (const std::string request :
         {"GET /callback/ HTTP/1.1\r\n\r\n", "POST /callback?state=x HTTP/1.1\r\n\r\n",
          "GET /favicon.ico HTTP/1.1\r\n\r\n", "GE", "GET\r\n\r\n"}) {
        const std::string answer = raw(request);
        EXPECT_TRUE(answer.starts_with("HTTP/1.1 404 Not Found\r\n")) << request;
        EXPECT_TRUE(answer.ends_with("\r\n\r\nNot found")) << request;
    }
    // A code without a state is refused, and the sign-in goes on.
    const std::string no_state = get("/callback?code=abc");
    EXPECT_TRUE(no_state.starts_with("HTTP/1.1 400 Bad Request\r\n"));
    EXPECT_TRUE(has(no_state, kMismatch));
    // Uses the address fetched at the start, so success proves that none of the requests above
    // used it up.
    const auto visit = testing::accounts::open_in_browser(url);
    EXPECT_EQ(visit.status, 200);
    EXPECT_TRUE(has(visit.body, kSignedIn)) << visit.body;
}

TEST_F(SignIn, OnlyTheMatchingStateEndsThePendingSignIn) {
    // With nothing pending, a state gets the not-waiting page, but a missing state is a mismatch:
    // its absence is noticed before the question whether a sign-in is pending.
    EXPECT_TRUE(has(get("/callback?state=abc&code=1"), kNotWaiting));
    EXPECT_TRUE(has(get("/callback?code=1"), kMismatch));
    const std::string url = sign_in_url();
    // A forged state neither succeeds nor ends the sign-in the user is in.
    EXPECT_TRUE(has(get("/callback?state=forged&code=1"), kMismatch));
    // The real state without its first character, so a comparison that accepted a part of it would
    // be caught.
    EXPECT_TRUE(has(get("/callback?state=" + state_of(url).substr(1) + "&code=1"), kMismatch));
    const auto visit = testing::accounts::open_in_browser(url);
    EXPECT_TRUE(has(visit.body, kSignedIn)) << visit.body;
    // The address cannot be used twice.
    EXPECT_TRUE(has(testing::accounts::open_in_browser(url).body, kNotWaiting));
}

TEST_F(SignIn, ACancelledSignInEndsIt) {
    const std::string state = state_of(sign_in_url());
    const std::string target = "/callback?error=access_denied&state=" + state;
    // The refusal carries the right state, so it ends the sign-in; the same request sent again
    // finds nothing pending.
    const std::string first = get(target);
    EXPECT_TRUE(first.starts_with("HTTP/1.1 400 Bad Request\r\nContent-Type: text/html; charset=utf-8\r\n"));
    EXPECT_TRUE(has(first, kCancelled));
    EXPECT_TRUE(has(get(target), kNotWaiting));
    EXPECT_TRUE(window->events().empty());
}

TEST_F(SignIn, ANewSignInReplacesTheEarlierOne) {
    const std::string first = sign_in_url();
    const std::string second = sign_in_url();
    // The first address is tried while the second sign-in is pending, so its state is a mismatch,
    // and trying it must leave the second one usable.
    EXPECT_TRUE(has(testing::accounts::open_in_browser(first).body, kMismatch));
    EXPECT_TRUE(has(testing::accounts::open_in_browser(second).body, kSignedIn));
}

TEST_F(SignIn, AConnectionThatSendsNothingIsClosed) {
    // Shortened so that the hangup comes quickly; it is set back to ten seconds below because the
    // value outlives this test.
    TEST_set_silent_connection_timeout(std::chrono::milliseconds(200));
    const int fd = testing::http::socket::connect_to("127.0.0.1", port());
    // Stands before the thread is started: an ASSERT that returned with the thread still joinable
    // would terminate the process.
    ASSERT_GE(fd, 0);
    std::atomic<bool> stop{false};
    // Limits the wait to 600 steps of 100 ms, about a minute, after which stop lets
    // wait_for_hangup give up instead of hanging the run.
    std::thread guard([&] {
        for (int i = 0; i < 600 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        stop = true;
    });
    EXPECT_TRUE(testing::http::socket::wait_for_hangup(fd, stop));
    // Must be set before the join, or the guard would sleep through the rest of its minute.
    stop = true;
    guard.join();
    ::close(fd);
    TEST_set_silent_connection_timeout(std::chrono::seconds(10));
    // The listener still serves.
    EXPECT_TRUE(has(get("/favicon.ico"), "Not found"));
}

TEST_F(SignIn, TheAuthorizeAddressNamesTheClientAndTheBoundPort) {
    const std::string url = sign_in_url();
    EXPECT_TRUE(url.starts_with(fakes.login.origin() + "/oauth20_authorize.srf?response_type=code&client_id=" +
                                std::string(kBuiltInClientId) + "&state="))
        << url;
    // The port is the one the listener really got, percent-encoded within the redirect address as
    // "%3A" and the number.
    EXPECT_TRUE(has(url, fmt::format("&code_challenge_method=S256&redirect_uri=http%3A%2F%2Flocalhost%3A{}%2Fcallback"
                                     "&scope=XboxLive.signin+offline_access",
                                     port())))
        << url;
    using config::common_config::COMMON_CONFIG;
    // An empty setting falls back to the built-in id, whereas one with outer spaces is kept
    // untrimmed: " my app " appears in the address as "+my+app+".
    COMMON_CONFIG->lock()->network_settings.microsoft_client_id = "";
    EXPECT_EQ(get_client_id(), kBuiltInClientId);
    COMMON_CONFIG->lock()->network_settings.microsoft_client_id = " my app ";
    EXPECT_EQ(get_client_id(), " my app ");
    EXPECT_TRUE(has(sign_in_url(), "&client_id=+my+app+&"));
}

TEST(SignInListener, TakenPortsAreSkipped) {
    std::mt19937 rng(std::random_device{}());
    // A random start makes a clash with other programs unlikely, and the upper limit of 60000
    // leaves room for the next ports within 16 bits.
    const auto base = static_cast<std::uint16_t>(std::uniform_int_distribution<int>(30000, 60000)(rng));
    std::vector<int> held;
    for (std::uint16_t p : {base, static_cast<std::uint16_t>(base + 1)}) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(p);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The test needs both ports for itself, so it is skipped when another program already
        // holds one of them.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0)
            GTEST_SKIP() << "port " << p << " is in use already";
        held.push_back(fd);
    }
    testing::LogCapture logs;
    // The search for a free port starts from this value, and start_server leaves the port it bound
    // in its place.
    PORT.replace(base);
    start_server();
    // Not an exact match, since base + 2 may be taken by another program as well.
    EXPECT_GE(PORT.copy(), base + 2);
    EXPECT_EQ(logs.matching(fmt::format("Trying to bind to port {}", base)).size(), 1u);
    EXPECT_EQ(logs.matching(fmt::format("Trying to bind to port {}", base + 1)).size(), 1u);
    EXPECT_TRUE(oauth_login().find(fmt::format("localhost%3A{}%2Fcallback", PORT.copy())) != std::string::npos);
    // Held until here, so that both ports stay taken during the whole search.
    for (int fd : held) ::close(fd);
}

}  // namespace
}  // namespace wrenfold::profile::auth::oauth
