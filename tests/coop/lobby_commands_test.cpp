/*
 * Runs the lobby commands through ipc::invoke against a fake lobby service and checks four things:
 * the answer, the requests the service received, the events sent to the window and the log. The
 * active lobby lives in the global COOP behind a lock, and some tests edit it there to reach
 * states such as a joined role. The fixture seeds a signed-in account, two installations and a
 * default create answer before any command runs. It drops the lobby first on the way out, so that
 * its tasks are stopped before timings and account are reset.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include "config/origins.hpp"
#include "coop/api.hpp"
#include "coop/lobby.hpp"
#include "installation/fixture.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/social/backend_fakes.hpp"

namespace wrenfold::coop {
namespace {

using namespace std::chrono_literals;
using testing::coop::CoopFake;
using testing::coop::create_response_json;
using testing::coop::kHostToken;
using testing::coop::lobby_info_json;
using testing::http::Reply;
using wrenfold::runtime::testing::block_on;

constexpr const char* kToken = "FAKETOKEN-coop-access";
const std::string kBearer = std::string("Bearer ") + kToken;

// Compared as text, so key order and the explicit nulls count as well as the values. The only
// player is the host, with an empty uuid.
const std::string kSnapshot =
    R"({"role":"host","session_id":"sessiona0001","invite_url":"wrenfold://join/sessiona0001",)"
    R"("server_address":"relay.test","host_name":"FoldUser","status":"waiting","players":[{"name":"FoldUser","uuid":""}],)"
    R"("player_count":1,"runtime":{"kind":"vanilla","mc_version":"1.21","loader":null,"modpack":null,"mods":[]},)"
    R"("compatibility":{},"max_players":8,"installation_id":"inst","game_running":false,)"
    R"("tunnel":{"state":"disconnected"}})";

// Poll until `done` holds; the bound only guards against a hang.
using testing::eventually;

// Clears the lobby locally, without going through close_lobby, so no DELETE or state event from a
// close disturbs what a test counts.
void drop_lobby() {
    block_on([]() -> boost::asio::awaitable<void> {
        auto coop = co_await COOP.lock();
        if (coop->lobby) coop->lobby->stop_tasks();
        coop->lobby.reset();
    }());
}

// Edits the active lobby under the COOP lock, past the commands, so the edit itself announces
// nothing. A lobby must exist.
template <class F>
void with_lobby(F change) {
    block_on([&]() -> boost::asio::awaitable<void> {
        auto coop = co_await COOP.lock();
        change(*coop->lobby);
    }());
}

class CoopLobby : public testing::InstallationTest {
  protected:
    void SetUp() override {
        InstallationTest::SetUp();
        // The first value is the pause before a retry, the second the heartbeat period. At 60 s no
        // heartbeat slips into the request counts of the short tests.
        api::TEST_set_timings({20ms, 60s});
        testing::social::seed_backend_account(kToken);
        installation::InstallationConfiguration registry;
        for (const char* id : {"inst", "inst2"}) {
            auto i = installation::Installation::make(id, "1.21");
            // Sets the id to a known value, so the JSON arguments and expected snapshots can name
            // it.
            i.id = id;
            i.game_directory = (tmp / id).string();
            registry.installations.push_back(i);
        }
        installation::INSTALLATIONS_CONFIG.get()->replace(registry);
        // The default answer, the same session for each create. A test that routes this path again
        // replaces it.
        coop.route("/lobbies", Reply::json(create_response_json("sessiona0001")));
    }
    void TearDown() override {
        drop_lobby();
        api::TEST_set_timings({});
        testing::social::seed_signed_out();
        InstallationTest::TearDown();
    }

    static ipc::Answer call(std::string_view name, std::string_view args = "{}") { return ipc::invoke(name, args); }
    // The id is pasted into the JSON unescaped, so it must not contain quotes or backslashes.
    ipc::Answer create(std::string_view id = "inst") {
        return call("create_lobby", R"({"installationId":")" + std::string(id) + "\"}");
    }
    std::vector<std::string> states() const { return window->payloads("lobby:state"); }

    CoopFake coop;
};

TEST_F(CoopLobby, CreateAnswersTheNewHostedLobbyAndRefusesASecond) {
    const auto a = create();
    ASSERT_TRUE(a.ok()) << a.json;
    EXPECT_EQ(a.json, kSnapshot);
    const auto sent = coop.requests("/lobbies");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].header("Authorization"), kBearer);
    // Without a policy argument the compatibility key is absent, not null.
    EXPECT_EQ(sent[0].body, R"({"runtime":{"mc_version":"1.21","loader":{"type":"vanilla"}}})");
    EXPECT_EQ(states(), std::vector<std::string>{kSnapshot});

    // The second create is refused before a request goes out, so the count stays at 1. It still
    // announces the current lobby again, which is why two equal snapshots are expected.
    const auto again = create("inst2");
    EXPECT_EQ(again.error_text(), "lobby.join.alreadyInLobby");
    EXPECT_EQ(coop.requests("/lobbies").size(), 1u);
    EXPECT_EQ(states(), (std::vector<std::string>{kSnapshot, kSnapshot}));
    EXPECT_EQ(call("get_lobby_state").json, kSnapshot);
    // The service's answer carries the host token, but no event to the window may contain it.
    for (const auto& [name, payload] : window->events()) EXPECT_EQ(payload.find(kHostToken), std::string::npos);
}

// Covers the second check for an active lobby, made after the service has answered. The new lobby
// loses, and its session is closed on the service so that it is not left behind.
TEST_F(CoopLobby, ALobbyCreatedWhileAnotherBecameActiveIsClosedAgain) {
    // The answer waits long enough for the test to make another lobby active.
    coop.route("/lobbies", Reply::json(create_response_json("sessiona0001")).after(2s));
    // Makes the close fail, to show that this is only logged and the caller still gets the
    // refusal. A 409 is not retried, hence a single DELETE below.
    coop.route("/lobbies/sessiona0001", Reply::status(409));
    testing::LogCapture logs;
    // Guards answer, because the callback may run on another thread than the test's.
    std::mutex m;
    std::optional<ipc::Answer> answer;
    ipc::invoke_async("create_lobby", R"({"installationId":"inst"})", [&](ipc::Answer a) {
        std::lock_guard g(m);
        answer = std::move(a);
    });
    // The joined lobby may only appear once the request is out. Any earlier, and create would be
    // refused up front without reaching the case under test.
    ASSERT_TRUE(eventually([&] { return !coop.requests("/lobbies").empty(); }));
    // A joined lobby arrives while the create request is in flight.
    block_on([]() -> boost::asio::awaitable<void> {
        // This local coop is the locked lobby state and hides the fixture's fake service of the
        // same name.
        auto coop = co_await COOP.lock();
        ActiveLobby joined;
        joined.session_id = "joined000001";
        joined.installation_id = "inst2";
        coop->lobby = std::move(joined);
    }());
    ASSERT_TRUE(eventually([&] {
        std::lock_guard g(m);
        return answer.has_value();
    }));
    EXPECT_EQ(answer->error_text(), "lobby.join.alreadyInLobby");
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001").size(), 1u);
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001")[0].method, "DELETE");
    EXPECT_EQ(logs.matching("coop: failed to close unused lobby: ").size(), 1u);
    // One event in all: the refusal announces the joined lobby that stays active, and the
    // discarded one never shows up.
    ASSERT_EQ(states().size(), 1u);
    EXPECT_NE(states()[0].find(R"("role":"player","session_id":"joined000001")"), std::string::npos);
    EXPECT_NE(call("get_lobby_state").json.find("joined000001"), std::string::npos);
}

// Fixes the order of the checks. The installation is looked up first, so an unknown id gives
// installationNotFound even when signed out; only then does the account matter. An expired account
// has a key of its own, different from signed out.
TEST_F(CoopLobby, RefusalsBeforeAnyRequest) {
    EXPECT_EQ(create("nope").error_text(), "lobby.error.installationNotFound");
    testing::social::seed_signed_out();
    EXPECT_EQ(create("nope").error_text(), "lobby.error.installationNotFound");
    EXPECT_EQ(create().error_text(), "lobby.error.signInRequired");
    EXPECT_EQ(call("kick_lobby_player", R"({"uuid":"x"})").error_text(), "lobby.error.signInRequired");
    testing::social::seed_expired_backend_account();
    EXPECT_EQ(create().error_text(), "lobby.error.accountUnavailable");
    EXPECT_TRUE(coop.requests("/lobbies").empty());
    EXPECT_TRUE(states().empty());
    EXPECT_EQ(call("get_lobby_state").json, "null");
}

// A missing policy and a null one both leave the key out, while an empty object is forwarded as it
// is. In the last case the unknown x is dropped, and the keys come out in a fixed order whatever
// order they came in.
TEST_F(CoopLobby, PolicyArgumentIsForwardedOrLeftOut) {
    struct Case {
        std::string args, body_tail;
    };
    const Case cases[] = {
        {R"({"installationId":"inst"})", "}}"},
        {R"({"installationId":"inst","compatibility":null})", "}}"},
        {R"({"installationId":"inst","compatibility":{}})", R"(},"compatibility":{}})"},
        {R"({"installationId":"inst","compatibility":{"mods":"warn","mc_version":"block","x":2}})",
         R"(},"compatibility":{"mc_version":"block","mods":"warn"}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        ASSERT_TRUE(call("create_lobby", c.args).ok());
        // The common part ends after the loader object. For the first case the tail }} then closes
        // runtime and the whole body.
        EXPECT_EQ(coop.requests("/lobbies").back().body,
                  R"({"runtime":{"mc_version":"1.21","loader":{"type":"vanilla"})" + c.body_tail);
        // Without this the next round would be refused with alreadyInLobby.
        drop_lobby();
    }
    // A number where text is expected fails while the arguments are decoded, so the service still
    // counts the four requests of the loop.
    const auto bad = call("create_lobby", R"({"installationId":"inst","compatibility":{"mods":1}})");
    EXPECT_NE(bad.error_text().find("invalid args `compatibility` for command `create_lobby`"), std::string::npos)
        << bad.json;
    EXPECT_EQ(coop.requests("/lobbies").size(), 4u);
}

TEST_F(CoopLobby, ServiceFailuresBecomeKeysOrTheirTextWithoutTheToken) {
    // The replies are used in order: the first try gets 503, the second succeeds. The gap between
    // them must be at least the 20 ms set in SetUp.
    coop.route("/lobbies", {Reply::status(503), Reply::json(create_response_json("sessiona0001"))});
    ASSERT_TRUE(create().ok());
    const auto tries = coop.requests("/lobbies");
    ASSERT_EQ(tries.size(), 2u);
    EXPECT_GE(tries[1].received - tries[0].received, 20ms);
    drop_lobby();

    coop.route("/lobbies", Reply::status(503));
    EXPECT_EQ(create().error_text(), "lobby.error.serviceUnavailable");
    // Counts run over the whole test: two tries above and two here. After the second 503 the
    // command gives up and returns a key.
    EXPECT_EQ(coop.requests("/lobbies").size(), 4u);

    // A 409 is reported as text and not as a key. The service's body holds the token here, so the
    // error must not quote it.
    coop.route("/lobbies", Reply::json(std::string(R"({"error":"conflict","host_token":")") + std::string(kHostToken) +
                                           "\"}",
                                       409));
    const auto conflict = create();
    EXPECT_NE(conflict.error_text().find("coop: create lobby failed: HTTP 409"), std::string::npos) << conflict.json;
    EXPECT_EQ(conflict.json.find(kHostToken), std::string::npos);
    // A successful answer that cannot be used as a lobby is an error too, and its text must leave
    // out the token just the same.
    coop.route("/lobbies", Reply::json(R"({"session_id":"s","host_token":")" + std::string(kHostToken) + "\"}"));
    const auto broken = create();
    EXPECT_NE(broken.error_text().find("coop: create lobby"), std::string::npos) << broken.json;
    EXPECT_EQ(broken.json.find(kHostToken), std::string::npos);
    EXPECT_EQ(call("get_lobby_state").json, "null");
}

// The new lobby must exist before the old one is closed, so a failed change costs the host
// nothing. A failing close of the old lobby is only logged, and the change still succeeds.
TEST_F(CoopLobby, ChangeCreatesBeforeItClosesAndKeepsTheOldLobbyOnFailure) {
    // The service's answer carries a policy. The change command takes no policy argument, so the
    // one expected in the later request comes from this lobby.
    coop.route("/lobbies",
               Reply::json(create_response_json("sessiona0001", R"({"kind":"vanilla","mc_version":"1.21"})",
                                                R"({"mc_version":"block"})")));
    ASSERT_TRUE(create().ok());
    coop.route("/lobbies", Reply::status(503));
    EXPECT_EQ(call("change_lobby_installation", R"({"installationId":"inst2"})").error_text(),
              "lobby.error.serviceUnavailable");
    EXPECT_NE(call("get_lobby_state").json.find(R"("session_id":"sessiona0001")"), std::string::npos);
    // No DELETE may go out while the replacement has not been created.
    EXPECT_TRUE(coop.requests("/lobbies/sessiona0001").empty());

    coop.route("/lobbies", Reply::json(create_response_json("sessionb0002")));
    coop.route("/lobbies/sessiona0001", Reply::status(500));
    testing::LogCapture logs;
    const auto changed = call("change_lobby_installation", R"({"installationId":"inst2"})");
    ASSERT_TRUE(changed.ok()) << changed.json;
    EXPECT_NE(changed.json.find(R"("session_id":"sessionb0002")"), std::string::npos);
    EXPECT_NE(changed.json.find(R"("installation_id":"inst2")"), std::string::npos);
    const auto all = coop.requests();
    ASSERT_GE(all.size(), 2u);
    // The last three requests are the new POST and two DELETE tries, since the 500 is retried
    // once. In full: one create, two failed changes, this POST and two DELETEs make six, and index
    // 3 is the POST.
    EXPECT_EQ(all[all.size() - 3].method, "POST");
    EXPECT_EQ(all[all.size() - 3].body,
              R"({"runtime":{"mc_version":"1.21","loader":{"type":"vanilla"}},"compatibility":{"mc_version":"block"}})");
    EXPECT_EQ(all.back().method, "DELETE");
    EXPECT_EQ(all.back().path, std::string(testing::coop::kBase) + "/lobbies/sessiona0001");
    EXPECT_FALSE(logs.matching("coop: failed to close previous lobby after build change: ").empty());
    EXPECT_EQ(states().back(), changed.json);

    // Changing the installation and kicking are for the host. A joined lobby is answered as if
    // there were none.
    with_lobby([](ActiveLobby& l) { l.role = CoopRole::player(); });
    EXPECT_EQ(call("change_lobby_installation", R"({"installationId":"inst"})").error_text(), "lobby.error.notFound");
    EXPECT_EQ(call("kick_lobby_player", R"({"uuid":"x"})").error_text(), "lobby.error.notFound");
}

TEST_F(CoopLobby, KickRemovesEveryEntryOfThePlayer) {
    ASSERT_TRUE(create().ok());
    // Two entries share the uuid "a b", and the count is set to match the four players. One kick
    // must remove both, leaving the host and Other with a count of 2.
    with_lobby([](ActiveLobby& l) {
        l.players.push_back({"Guest", "a b"});
        l.players.push_back({"Guest again", "a b"});
        l.players.push_back({"Other", "c"});
        l.player_count = 4;
    });
    coop.route("/lobbies/sessiona0001/kick", Reply::status(204));
    ASSERT_TRUE(call("kick_lobby_player", R"({"uuid":"a b"})").ok());
    const auto sent = coop.requests("/lobbies/sessiona0001/kick");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, R"({"uuid":"a b"})");
    EXPECT_NE(states().back().find(R"("players":[{"name":"FoldUser","uuid":""},{"name":"Other","uuid":"c"}],)"
                                   R"("player_count":2)"),
              std::string::npos)
        << states().back();

    coop.route("/lobbies/sessiona0001/kick", Reply::status(503));
    EXPECT_EQ(call("kick_lobby_player", R"({"uuid":"c"})").error_text(), "lobby.error.serviceUnavailable");
    // One request from the successful kick, then two tries against the 503.
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001/kick").size(), 3u);
}

// The count follows the service even when it sends an empty list, but the known players are then
// kept. Here the count is 3 with one named player. The status is lowercased, from SERVING to
// serving.
TEST_F(CoopLobby, RefreshTakesOverTheCountsAndKeepsPlayersOnAnEmptyList) {
    ASSERT_TRUE(create().ok());
    coop.route("/lobbies/sessiona0001", Reply::json(lobby_info_json("sessiona0001", "SERVING", 3, "[]", 10)));
    const auto a = call("refresh_lobby", R"({"sessionId":"sessiona0001"})");
    ASSERT_TRUE(a.ok()) << a.json;
    // The answer is a bare number; stoul throws if the text does not start with one.
    EXPECT_NO_THROW((void)std::stoul(a.json));
    const auto state = states().back();
    EXPECT_NE(state.find(R"("status":"serving","players":[{"name":"FoldUser","uuid":""}],"player_count":3)"),
              std::string::npos)
        << state;
    EXPECT_NE(state.find(R"("max_players":10)"), std::string::npos);

    coop.route("/lobbies/sessiona0001",
               Reply::json(lobby_info_json("sessiona0001", "waiting", 2, R"([{"name":"G","uuid":"g"}])")));
    ASSERT_TRUE(call("refresh_lobby", R"({"sessionId":"sessiona0001"})").ok());
    EXPECT_NE(states().back().find(R"("players":[{"name":"G","uuid":"g"}],"player_count":2)"), std::string::npos);
    // The limit of 10 from the first refresh is not kept: when the service leaves the field out,
    // it disappears from the state.
    EXPECT_EQ(states().back().find("max_players"), std::string::npos);

    // From here on no refresh may announce anything. A 404 and a blank body both count as a
    // successful answer without news, and news about another session leaves the active lobby
    // alone.
    const auto before = states().size();
    for (auto reply : {Reply::status(404), Reply::text("  \n")}) {
        coop.route("/lobbies/sessiona0001", reply);
        const auto gone = call("refresh_lobby", R"({"sessionId":"sessiona0001"})");
        ASSERT_TRUE(gone.ok()) << gone.json;
        EXPECT_NO_THROW((void)std::stoul(gone.json));
    }
    coop.route("/lobbies/other00001", Reply::json(lobby_info_json("other00001", "serving", 5, "[]")));
    EXPECT_TRUE(call("refresh_lobby", R"({"sessionId":"other00001"})").ok());
    EXPECT_EQ(states().size(), before);
    // A JSON object without session_id is an error, unlike the blank body above.
    coop.route("/lobbies/sessiona0001", Reply::json("{}"));
    EXPECT_NE(call("refresh_lobby", R"({"sessionId":"sessiona0001"})").error_text().find("session_id"),
              std::string::npos);
}

// An id must not change the request path. Sent raw, ".." could be resolved to the parent path, so
// ids made only of dots have them encoded. In the third id the slashes, the question mark and the
// space are encoded, and its dots may stay because they no longer form a segment of their own.
TEST_F(CoopLobby, SessionIdsStayOnePathSegment) {
    const std::pair<std::string, std::string> cases[] = {
        {"..", "/lobbies/%2E%2E"}, {".", "/lobbies/%2E"}, {"a/../b?c d", "/lobbies/a%2F..%2Fb%3Fc%20d"}};
    for (const auto& [id, path] : cases) {
        SCOPED_TRACE(id);
        coop.route(path, Reply::status(404));
        EXPECT_TRUE(call("refresh_lobby", R"({"sessionId":")" + id + "\"}").ok());
        EXPECT_EQ(coop.requests(path).size(), 1u);
    }
    EXPECT_EQ(coop.requests().size(), 3u);
}

// The question is whether the service responds, not whether it accepts the caller, so 401 and 404
// count as online and 500 and 503 do not.
TEST_F(CoopLobby, ServiceOnlineFollowsTheAnswer) {
    const std::pair<Reply, std::string> cases[] = {
        {Reply::text("ok"), "true"},          {Reply::status(401), "true"}, {Reply::status(404), "true"},
        {Reply::status(500), "false"},        {Reply::status(503), "false"},
    };
    for (const auto& [reply, want] : cases) {
        coop.route("/lobbies/health", reply);
        EXPECT_EQ(call("coop_service_online").json, want);
    }
    // Five cases and five requests: a 5xx from the health check is not retried.
    EXPECT_EQ(coop.requests("/lobbies/health").size(), 5u);
    EXPECT_EQ(coop.requests("/lobbies/health").back().header("Authorization"), kBearer);
    testing::social::seed_signed_out();
    coop.route("/lobbies/health", Reply::text(""));
    EXPECT_EQ(call("coop_service_online").json, "true");
    // Signed out, the check is still made, only without the header.
    EXPECT_FALSE(coop.requests("/lobbies/health").back().header("Authorization"));
    // Points at a loopback port where no service is expected, so the failure to connect must read
    // as offline.
    config::origins::replace("backend", "http://127.0.0.1:9");
    EXPECT_EQ(call("coop_service_online").json, "false");
}

// Closing without a lobby answers null and sends no event. The host releases a lobby with DELETE
// and a joined player with the leave path; both end with a null state.
TEST_F(CoopLobby, CloseReleasesTheLobbyOnce) {
    EXPECT_EQ(call("close_lobby").json, "null");
    EXPECT_TRUE(window->events().empty());
    ASSERT_TRUE(create().ok());
    coop.route("/lobbies/sessiona0001", Reply::status(204));
    EXPECT_EQ(call("close_lobby").json, "null");
    ASSERT_EQ(coop.requests("/lobbies/sessiona0001").size(), 1u);
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001")[0].method, "DELETE");
    EXPECT_EQ(states().back(), "null");
    EXPECT_EQ(call("leave_lobby").json, "null");
    // The create and the DELETE. The leave_lobby in between found no lobby and sent nothing.
    EXPECT_EQ(coop.requests().size(), 2u);

    ASSERT_TRUE(create().ok());
    with_lobby([](ActiveLobby& l) { l.role = CoopRole::player(); });
    coop.route("/lobbies/sessiona0001/leave", Reply::status(500));
    testing::LogCapture logs;
    EXPECT_EQ(call("leave_lobby").json, "null");
    // The 500 is retried once, then logged. The player is out of the lobby locally all the same.
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001/leave").size(), 2u);
    EXPECT_FALSE(logs.matching("coop: failed to release the lobby on backend: ").empty());
    EXPECT_EQ(states().back(), "null");
}

// Launch and exit hooks act only when the installation is the lobby's own; calls for inst2 change
// nothing and send nothing.
TEST_F(CoopLobby, GameHooksFollowTheLobbyInstallation) {
    ASSERT_TRUE(create().ok());
    window->clear();
    block_on(on_game_exited("inst2"));
    block_on(on_game_launched("inst2"));
    EXPECT_TRUE(window->events().empty());

    block_on(on_game_launched("inst"));
    ASSERT_EQ(states().size(), 1u);
    EXPECT_NE(states()[0].find(R"("game_running":true)"), std::string::npos);

    // Puts the lobby in the state of a hosted game with two guests connected, without running a
    // real tunnel, so that the exit has something to tear down.
    with_lobby([](ActiveLobby& l) {
        l.tunnel = model::TunnelState::connected(2);
        l.lan_port = 51000;
    });
    window->clear();
    testing::LogCapture logs;
    block_on(on_game_exited("inst"));
    EXPECT_EQ(logs.matching("coop: game exited, tearing down tunnel").size(), 1u);
    // The order matters: the tunnel's end is announced first, then the whole lobby with the game
    // no longer running.
    ASSERT_EQ(window->names(), (std::vector<std::string>{"lobby:tunnel_state", "lobby:state"}));
    EXPECT_EQ(window->payloads("lobby:tunnel_state")[0], R"({"state":"disconnected"})");
    EXPECT_NE(states()[0].find(R"("game_running":false)"), std::string::npos);
    with_lobby([](ActiveLobby& l) { EXPECT_FALSE(l.lan_port); });

    // A joined lobby only changes its flag.
    with_lobby([](ActiveLobby& l) { l.role = CoopRole::player(); });
    window->clear();
    block_on(on_game_exited("inst"));
    // A player has no tunnel of their own to tear down, so the lobby state is the only event.
    EXPECT_EQ(window->names(), std::vector<std::string>{"lobby:state"});
}

// Six calls give three events. A repeated state is dropped, but a new player count or a new state
// is a change: connected 2, connected 3, failed. The last call names a session that is not active
// and is ignored.
TEST_F(CoopLobby, TunnelStatesAreAnnouncedWhenTheyChange) {
    ASSERT_TRUE(create().ok());
    window->clear();
    block_on(set_tunnel_state("sessiona0001", model::TunnelState::connected(2)));
    block_on(set_tunnel_state("sessiona0001", model::TunnelState::connected(2)));
    block_on(set_tunnel_state("sessiona0001", model::TunnelState::connected(3)));
    block_on(set_tunnel_state("sessiona0001", model::TunnelState::failed("reconnecting")));
    block_on(set_tunnel_state("sessiona0001", model::TunnelState::failed("reconnecting")));
    block_on(set_tunnel_state("oldsession01", model::TunnelState::connecting()));
    EXPECT_EQ(window->payloads("lobby:tunnel_state"),
              (std::vector<std::string>{R"({"state":"connected","players":2})", R"({"state":"connected","players":3})",
                                        R"({"state":"failed","reason":"reconnecting"})"}));
    // Each announced change sends the whole lobby state as well, hence three here too.
    EXPECT_EQ(states().size(), 3u);
}

TEST_F(CoopLobby, SignOutWhileHostingStopsTheTasksWithoutAClose) {
    // A short heartbeat period, so a task that was not stopped would soon be active again.
    api::TEST_set_timings({20ms, 50ms});
    ASSERT_TRUE(create().ok());
    // The handle is copied out because the lobby that holds it is dropped on sign-out.
    std::optional<TaskHandle> heartbeat;
    with_lobby([&](ActiveLobby& l) { heartbeat = l.heartbeat_task; });
    ASSERT_TRUE(heartbeat && !heartbeat->is_finished());
    testing::social::seed_signed_out();
    testing::LogCapture logs;
    block_on(on_account_changed());
    EXPECT_EQ(logs.matching("coop: account changed, leaving the current lobby").size(), 1u);
    EXPECT_TRUE(eventually([&] { return heartbeat->is_finished(); }));
    EXPECT_EQ(states().back(), "null");
    // The lobby is left locally only: no DELETE reaches the service.
    EXPECT_TRUE(coop.requests("/lobbies/sessiona0001").empty());

    window->clear();
    // With no lobby left, a further account change is silent.
    block_on(on_account_changed());
    EXPECT_TRUE(window->events().empty());
}

// The first beat comes a full period after creation, not at once. A failed beat simply waits for
// the next one: a retry would follow after about 20 ms, whereas the gap must be at least 400 ms.
TEST_F(CoopLobby, HeartbeatComesOnePeriodAfterCreationAndIsNotRepeated) {
    api::TEST_set_timings({20ms, 400ms});
    coop.route("/lobbies/sessiona0001/heartbeat", Reply::status(503));
    testing::LogCapture logs;
    // Taken before create, so the measured time to the first beat can only be longer than the real
    // one and the lower bound holds.
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(create().ok());
    ASSERT_TRUE(eventually([&] { return coop.requests("/lobbies/sessiona0001/heartbeat").size() >= 2; }));
    const auto beats = coop.requests("/lobbies/sessiona0001/heartbeat");
    EXPECT_GE(beats[0].received - start, 400ms);
    EXPECT_GE(beats[1].received - beats[0].received, 400ms);
    EXPECT_EQ(beats[0].header("Authorization"), kBearer);
    EXPECT_FALSE(logs.matching("coop: heartbeat failed: ").empty());
}

// On exit the service is told with one DELETE, but the window gets no event. The lobby object
// stays in COOP, so with_lobby can still read it, while the heartbeat and socket task handles are
// cleared.
TEST_F(CoopLobby, ExitReleasesTheLobbyAndKeepsIt) {
    ASSERT_TRUE(create().ok());
    coop.route("/lobbies/sessiona0001", Reply::status(204));
    window->clear();
    block_on(close_on_exit());
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001").size(), 1u);
    EXPECT_TRUE(window->events().empty());
    with_lobby([](ActiveLobby& l) {
        EXPECT_FALSE(l.heartbeat_task);
        EXPECT_FALSE(l.lobby_ws_task);
    });
}

}  // namespace
}  // namespace wrenfold::coop
