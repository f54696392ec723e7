// The co-op page in the real window against the co-op fake (REST and the
// lobby WebSocket on one loopback origin), with a signed-in backend account:
// a guest opens a join link handed to the running window, joins through the
// page and prepares its installation; a host creates a lobby and sees its
// members change when the service sends an update.

#include "support/coop/coop_fake.hpp"
#include "support/social/backend_fakes.hpp"
#include "ui/window_journey.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace journey;
using wrenfold::testing::coop::CoopFake;
using wrenfold::testing::http::Reply;

constexpr const char* kGuestLobby = "abcdef12345";
constexpr const char* kHostLobby = "hostlobby0001";

std::string update(std::string_view session, std::string_view members) {
    return fmt::format(R"({{"type":"COOP_LOBBY_UPDATE","session_id":"{}",{}}})", session, members);
}

// What each journey reads, in the window's language.
struct CoopTexts {
    std::string suffix, service_online, invited, bad_code, not_found, waiting_world, online, fits, prepared, kicked, through_relay, rejected,
        needs;
};

const CoopTexts kRussian{"ru",
                         "Сервис доступен",
                         "Вас пригласили в лобби",
                         "Код — от 10 до 64 латинских букв и цифр.",
                         "Лобби не найдено.",
                         "Ждём мир: запустите игру и откройте мир для сети.",
                         "В сети",
                         "Подходит",
                         "готова: запустите её",
                         "Хост исключил вас из лобби.",
                         "1 игрок через ретранслятор",
                         "В этом лобби другая версия Minecraft.",
                         "Нужно 1.21, у вас 1.20."};
const CoopTexts kEnglish{"en",
                         "Service online",
                         "You are invited to a lobby",
                         "A code has 10 to 64 Latin letters and digits.",
                         "Lobby not found.",
                         "Waiting for a world: start the game and open a world to LAN.",
                         "Online",
                         "Fits",
                         "is ready: start it",
                         "The host removed you from the lobby.",
                         "1 player through the relay",
                         "This lobby runs a different Minecraft version.",
                         "Needs 1.21, you have 1.20."};

class CoopJourney : public WindowJourney {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("join_lobby") || !has_command("create_lobby")) GTEST_SKIP() << "this build has no co-op commands";
        seed_installation("inst");
        wrenfold::testing::social::seed_backend_account("FAKETOKEN-coop-window", launcher_dir_ / "profiles.json");
        coop_.route("/lobbies/health", Reply::text("ok"));
    }

    // What the page and the fake saw, for a failure's message.
    std::string shown() { return driver_->execute("return document.body.innerText;").as_string(); }
    std::string seen() {
        std::string out;
        for (const auto& r : coop_.requests()) out += "\n" + r.method + " " + r.path;
        return out;
    }

    void clear_code() {
        driver_->execute("const i = document.querySelector('[data-testid=\"coop-join-code\"]'); i.value = ''; "
                         "i.dispatchEvent(new Event('input', {bubbles: true})); return true;");
    }

    void use(const CoopTexts& texts) {
        if (texts.suffix == "en") use_english();
    }

    // Waits until the lobby's member list names everyone in `names`.
    bool members_include(const std::vector<std::string>& names) {
        std::string script = "const t = [...document.querySelectorAll('[data-testid=\"coop-member\"]')].map(m => m.innerText).join('|'); return true";
        for (const auto& n : names) script += " && t.includes(" + quoted(n) + ")";
        return driver_->wait_until(script + ";");
    }

    void guest(const CoopTexts& texts) {
        use(texts);
        const std::string players = R"([{"name":"Host","uuid":"11111111-2222-3333-4444-555555555555"},{"name":"FoldUser","uuid":"u-fold"}])";
        coop_.route(std::string("/lobbies/") + kGuestLobby,
                    Reply::json(wrenfold::testing::coop::lobby_info_json(kGuestLobby, "waiting", 2, players, 8)));
        coop_.route(std::string("/lobbies/") + kGuestLobby + "/join",
                    Reply::json(R"({"joined":true,"status":"waiting","runtime":{"kind":"vanilla","mc_version":"1.21"},)"
                                R"("compatibility":{"compatible":true,"mismatches":[],"checked":true}})"));
        coop_.route("/lobbies/refusedlobby1",
                    Reply::json(wrenfold::testing::coop::lobby_info_json("refusedlobby1", "waiting", 1, "[]")));
        coop_.route("/lobbies/refusedlobby1/join",
                    Reply::json(R"({"joined":false,"status":"waiting","runtime":{"kind":"vanilla","mc_version":"1.21"},)"
                                R"("compatibility":{"compatible":false,"checked":true,"mismatches":)"
                                R"([{"field":"mc_version","expected":"1.21","actual":"1.20","enforcement":"block"}]}})"));
        open_window({{"backend", coop_.origin()}});

        // Codes the page refuses itself, and one the service does not know.
        go("coop");
        ASSERT_TRUE(page_shows(texts.service_online)) << shown() << seen();
        driver_->type(testid("coop-join-code"), "short");
        driver_->click(testid("coop-join-button"));
        ASSERT_TRUE(page_shows(texts.bad_code));
        clear_code();
        driver_->type(testid("coop-join-code"), "wrenfold://join/unknownlobby1");
        driver_->click(testid("coop-join-button"));
        ASSERT_TRUE(page_shows(texts.not_found));
        shot("coop_join_error_" + texts.suffix);

        // A lobby that refuses this build: its answer and the service's reasons.
        clear_code();
        driver_->type(testid("coop-join-code"), "refusedlobby1");
        driver_->click(testid("coop-join-button"));
        ASSERT_TRUE(page_shows(texts.rejected)) << shown();
        EXPECT_TRUE(page_shows(texts.needs));
        shot("coop_rejected_" + texts.suffix);

        // A join link handed to the running window opens the page with the
        // join offered; nothing is joined until the player asks.
        go("main");
        ASSERT_EQ(hand_over({std::string("wrenfold://join/") + kGuestLobby}), 0);
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/coop';"));
        ASSERT_TRUE(page_shows(texts.invited));
        EXPECT_TRUE(page_shows(kGuestLobby));
        EXPECT_TRUE(coop_.requests(std::string("/lobbies/") + kGuestLobby + "/join").empty());
        shot("coop_invite_" + texts.suffix);

        driver_->click(testid("coop-invite-join"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"coop-lobby\"]');"));
        ASSERT_TRUE(members_include({"Host", "FoldUser"}));
        EXPECT_TRUE(page_shows(kGuestLobby));
        EXPECT_TRUE(page_shows(texts.fits));
        EXPECT_EQ(coop_.requests(std::string("/lobbies/") + kGuestLobby + "/join").size(), 1u);

        // The installation that fits takes the relay into its server list.
        driver_->click(testid("coop-prepare-button"));
        ASSERT_TRUE(page_shows(texts.prepared));
        ASSERT_TRUE(desk::wait_for([&] { return fs::exists(installation_dir("inst") / "servers.dat"); }));
        EXPECT_NE(read_file(installation_dir("inst") / "servers.dat").find("relay.test"), std::string::npos);
        shot("coop_guest_" + texts.suffix);

        // The service's updates: a third player comes, then the list no longer
        // holds this player: it was removed.
        ASSERT_TRUE(coop_.lobby_ws.wait_for_received(1));
        ASSERT_TRUE(coop_.lobby_ws.send_text(update(
            kGuestLobby, R"("player_count":3,"players":[{"name":"Host","uuid":"h"},{"name":"FoldUser","uuid":"u-fold"},{"name":"Third","uuid":"t"}])")));
        ASSERT_TRUE(members_include({"Third"}));
        ASSERT_TRUE(coop_.lobby_ws.send_text(update(kGuestLobby, R"("player_count":1,"players":[{"name":"Host","uuid":"h"}])")));
        ASSERT_TRUE(page_shows(texts.kicked));
        EXPECT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"coop-lobby\"]');"));
        shot("coop_kicked_" + texts.suffix);
    }

    void host(const CoopTexts& texts) {
        use(texts);
        coop_.route("/lobbies", Reply::json(wrenfold::testing::coop::create_response_json(kHostLobby)));
        open_window({{"backend", coop_.origin()}});
        go("coop");
        ASSERT_TRUE(page_shows(texts.service_online)) << shown() << seen();
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#coop-host-installation option[value=\"inst\"]');"));
        shot("coop_" + texts.suffix);

        driver_->click(testid("coop-create"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"coop-lobby\"]');"));
        EXPECT_TRUE(page_shows(kHostLobby));
        EXPECT_TRUE(page_shows(std::string("wrenfold://join/") + kHostLobby));
        EXPECT_TRUE(page_shows(texts.waiting_world));
        EXPECT_TRUE(members_include({"FoldUser"}));
        const auto created = coop_.requests("/lobbies");
        ASSERT_EQ(created.size(), 1u);
        EXPECT_EQ(created[0].body.find("compatibility"), std::string::npos) << created[0].body;
        shot("coop_host_" + texts.suffix);

        // A guest arrives and connects through the relay.
        ASSERT_TRUE(coop_.lobby_ws.wait_for_received(1));
        ASSERT_TRUE(coop_.lobby_ws.send_text(update(
            kHostLobby, R"("player_count":2,"status":"SERVING","connected_players":1,)"
                        R"("players":[{"name":"FoldUser","uuid":""},{"name":"Guest","uuid":"u-guest"}])")));
        ASSERT_TRUE(members_include({"Guest"}));
        EXPECT_TRUE(page_shows(texts.through_relay));
        EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"coop-status\"]').innerText === " +
                                        quoted(texts.online) + ";"));
        EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"coop-kick\"]');"));
        shot("coop_host_members_" + texts.suffix);
    }

    CoopFake coop_;
};

// A join link handed over while the window is still starting (its page has
// looked for a link already, the launcher has not announced its start) is
// taken once the start is announced: the start is held at the installations
// document until the link is there.
TEST_F(CoopJourney, AJoinLinkHandedOverDuringTheStartOpensTheInvitation) {
    use_english();
    HeldStart held(launcher_dir_ / "installations.json");
    const std::string players = R"([{"name":"Host","uuid":"11111111-2222-3333-4444-555555555555"}])";
    coop_.route(std::string("/lobbies/") + kGuestLobby,
                Reply::json(wrenfold::testing::coop::lobby_info_json(kGuestLobby, "waiting", 1, players, 8)));
    open_window({{"backend", coop_.origin()}}, false);

    // The start is held; the page has asked for a link (its first commands
    // are answered in order, before this one).
    ASSERT_FALSE(driver_->execute("return window.wrenfold.invoke('has_launcher_start');").as_bool());
    ASSERT_EQ(hand_over({std::string("wrenfold://join/") + kGuestLobby}), 0);
    EXPECT_NE(driver_->execute("return location.hash;").as_string(), "#/coop");

    held.release();
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/coop';")) << shown();
    ASSERT_TRUE(page_shows(kEnglish.invited));
    EXPECT_TRUE(page_shows(kGuestLobby));
    EXPECT_TRUE(coop_.requests(std::string("/lobbies/") + kGuestLobby + "/join").empty());
}

TEST_F(CoopJourney, AGuestOpensAJoinLinkAndJoinsInRussian) { guest(kRussian); }
TEST_F(CoopJourney, AGuestOpensAJoinLinkAndJoinsInEnglish) { guest(kEnglish); }
TEST_F(CoopJourney, AHostSeesItsLobbyChangeInRussian) { host(kRussian); }
TEST_F(CoopJourney, AHostSeesItsLobbyChangeInEnglish) { host(kEnglish); }

}  // namespace

namespace {

using CoopVideoJourney = journey::WindowJourney;

// The Co-op page's video, playing, is stopped and emptied by the page before
// the page goes, so the engine has no playing video left to tear down.
TEST_F(CoopVideoJourney, ThePlayingVideoIsStoppedBeforeThePageGoes) {
    using namespace journey;
    open_window();
    go("coop");
    ASSERT_TRUE(driver_->wait_until(
        "const v = document.querySelector('video.coop-video'); return !!v && !v.paused && v.readyState >= 2;",
        60s))
        << driver_
               ->execute(
                   "const v = document.querySelector('video.coop-video');"
                   "return JSON.stringify(v && {paused: v.paused, ready: v.readyState, error: "
                   "v.error?.code});")
               .as_string();
    // What the element was when it left the page, noted as it is taken out.
    driver_->execute(
        "const v = document.querySelector('video.coop-video'); window.__video_at_leave = null;"
        "new MutationObserver((_, o) => { if (v.isConnected) return; o.disconnect();"
        "  window.__video_at_leave = JSON.stringify({paused: v.paused, src: v.getAttribute('src'), ready: "
        "v.readyState}); })"
        "  .observe(document.body, {childList: true, subtree: true});"
        "return true;");
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return window.__video_at_leave !== null;"));
    EXPECT_EQ(driver_->execute("return window.__video_at_leave;").as_string(),
              R"({"paused":true,"src":null,"ready":0})");
}

}  // namespace
