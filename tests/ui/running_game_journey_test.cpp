// A game followed from its start to its end in the real window: once it has
// loaded the launch state is Idle again, yet the card, the installation page
// and the main bar show it running with Stop, the sidebar keeps its mark, a
// second start asks first, and Stop ends the game's process. A crash started
// from a card is explained on that card in the game's own words, with its
// crash reports folder. A held download counts its sizes in units, and one
// that stalls after a burst of files counts every one of them. Pictures of
// the running, held and crashed games in the six languages.

#include "installation/model.hpp"
#include "platform/digest/digest.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/scripted_server.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace journey;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// A game that loads, then waits for `quit` and crashes the way a game does:
// an exception with its stack, then a crash report.
std::string loads_then_crashes(const fs::path& quit) {
    return R"("out:[12:00:00] [Render thread/INFO]: Setting user: Player","wait-file:)" + quit.string() +
           R"(","out:[12:00:05] [Render thread/ERROR]: Reported exception thrown!",)"
           R"("out:java.lang.IllegalStateException: Rendering overlay",)"
           R"x("out:\tat net.minecraft.client.gui.Gui.render(Gui.java:120)",)x"
           R"("out:---- Minecraft Crash Report ----","out:Description: Rendering overlay","exit:1")";
}

class RunningGame : public WindowJourney {
  protected:
    // The installations `ids` run the scripted game of `steps`; "Held" is of
    // the version "1.20.2", whose client jar (3 MiB) stops after half of it
    // and is held until the client gives up. Its first bytes come a moment
    // after the request, so that they are reported as a step of their own.
    void serve(const std::string& steps, const std::vector<std::string>& ids) {
        serve_scripted_game(server_, steps, ids);
        const std::string held(3 * 1024 * 1024, 'x');
        server_.route("/held.jar", Reply::text(held).after(std::chrono::milliseconds(300)).stall_after(held.size() / 2));
        server_.route("/1.20.2.json", Reply::json(wrenfold::testing::fake_game::scripted_version(
                                          "1.20.2", held, server_.url("/held.jar"), R"({"objects":{}})",
                                          server_.url("/indexes/5.json"), R"("exit:0")")));
        write_file(game_dir_ / "versions" / "version_manifest_v2.json",
                   R"({"latest": {"release": "1.20.2", "snapshot": "1.20.2"}, "versions": [)"
                   R"({"id": "1.20.2", "type": "release", "url": ")" + server_.url("/1.20.2.json") +
                       R"(", "releaseTime": "2023-09-20T09:02:57+00:00"},)"
                       R"({"id": "1.20.1", "type": "release", "url": ")" + server_.url("/1.20.1.json") +
                       R"(", "releaseTime": "2023-06-12T13:25:51+00:00"}]})");
        namespace model = wrenfold::installation::model;
        auto registry = wrenfold::json::from_text<model::InstallationConfiguration>(read_file(launcher_dir_ / "installations.json"));
        auto held_one = model::Installation::make("Held", "1.20.2");
        held_one.id = "Held";
        registry.installations.push_back(held_one);
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }

    // "Burst" is of the version "1.20.4": a small client, and an asset index
    // of `objects` small objects, 200 bytes each, that the server answers at
    // once, and one more whose answer stops after its head. Gives the bytes
    // that the download has once only the stalled one is left, and the total.
    std::pair<std::uint64_t, std::uint64_t> serve_burst(int objects) {
        const auto sha1 = [](const std::string& s) { return wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, s); };
        std::string index = R"({"objects":{)";
        std::uint64_t done = 0;
        const auto add = [&](const std::string& name, const std::string& bytes, Reply reply) {
            const auto hash = sha1(bytes);
            if (index.back() != '{') index += ',';
            index += fmt::format(R"("{}":{{"hash":"{}","size":{}}})", name, hash, bytes.size());
            server_.route("/" + hash.substr(0, 2) + "/" + hash, std::move(reply));
        };
        for (int i = 0; i < objects; ++i) {
            std::string bytes = fmt::format("object {:03}", i);
            bytes.resize(200, '.');
            add(fmt::format("burst/{:03}.txt", i), bytes, Reply::text(bytes));
            done += bytes.size();
        }
        const std::string stalled(64 * 1024, 's');
        add("burst/stalled.bin", stalled, Reply::text(stalled).stall_after(0));
        index += "}}";
        const std::string client(300, 'c');
        done += client.size() + index.size();
        server_.route("/burst-client.jar", Reply::text(client));
        server_.route("/burst-index.json", Reply::text(index));
        server_.route("/1.20.4.json", Reply::json(wrenfold::testing::fake_game::scripted_version(
                                          "1.20.4", client, server_.url("/burst-client.jar"), index,
                                          server_.url("/burst-index.json"), R"("exit:0")")));
        const auto list = game_dir_ / "versions" / "version_manifest_v2.json";
        auto text = read_file(list);
        const std::string at = R"("versions": [)";
        text.insert(text.find(at) + at.size(), R"({"id": "1.20.4", "type": "release", "url": ")" + server_.url("/1.20.4.json") +
                                                   R"(", "releaseTime": "2023-12-07T12:56:20+00:00"},)");
        write_file(list, text);
        namespace model = wrenfold::installation::model;
        auto registry = wrenfold::json::from_text<model::InstallationConfiguration>(read_file(launcher_dir_ / "installations.json"));
        auto burst = model::Installation::make("Burst", "1.20.4");
        burst.id = "Burst";
        registry.installations.push_back(burst);
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
        return {done, done + stalled.size()};
    }

    // "Retry" is of the version "1.20.3", whose client jar's first request
    // is reset and whose next one gets no answer until the client leaves:
    // the download stands at its second attempt.
    void serve_retry() {
        const std::string jar(4096, 'r');
        server_.route("/retry.jar", {Reply::reset(), Reply::text(jar).after(std::chrono::minutes(10))});
        server_.route("/1.20.3.json", Reply::json(wrenfold::testing::fake_game::scripted_version(
                                          "1.20.3", jar, server_.url("/retry.jar"), R"({"objects":{}})",
                                          server_.url("/indexes/5.json"), R"("exit:0")")));
        const auto list = game_dir_ / "versions" / "version_manifest_v2.json";
        auto text = read_file(list);
        const std::string at = R"("versions": [)";
        text.insert(text.find(at) + at.size(), R"({"id": "1.20.3", "type": "release", "url": ")" +
                                                   server_.url("/1.20.3.json") +
                                                   R"(", "releaseTime": "2023-12-05T12:56:20+00:00"},)");
        write_file(list, text);
        namespace model = wrenfold::installation::model;
        auto registry = wrenfold::json::from_text<model::InstallationConfiguration>(
            read_file(launcher_dir_ / "installations.json"));
        auto retry = model::Installation::make("Retry", "1.20.3");
        retry.id = "Retry";
        registry.installations.push_back(retry);
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }

    // A script expression for the card of `name`.
    static std::string card(const std::string& name) {
        return "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
               "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
    }
    // `what` inside the card of `name`, as a script expression.
    static std::string in_card(const std::string& name, const std::string& what) {
        return card(name) + "?.querySelector(" + quoted(what) + ")";
    }
    void click_in_card(const std::string& name, const std::string& what) {
        ASSERT_TRUE(driver_->wait_until("return !!" + in_card(name, what) + ";"));
        driver_->execute("return " + in_card(name, what) + ".click(), true;");
    }
    // The play control's state there: Idle, Downloading, …, "Running loaded".
    std::string shown(const std::string& where) {
        return driver_
            ->execute("const p = " + where + "; return p ? p.dataset.state + (p.dataset.game ? ' ' + p.dataset.game : '') : 'gone';")
            .as_string();
    }
    static std::string card_play(const std::string& name) { return in_card(name, "[data-testid=\"play-state\"]"); }
    static std::string main_play() { return "document.querySelector('.main-bar [data-testid=\"play-state\"]')"; }
    static std::string page_play() { return "document.querySelector('.detail-actions [data-testid=\"play-state\"]')"; }

    bool launcher_idle() {
        return driver_->execute("return window.wrenfold.invoke('get_game_state', {}).then(s => JSON.stringify(s));").as_string() == "{}";
    }
    bool sidebar_marked() { return driver_->execute("return !!document.querySelector('[data-testid=\"nav-main\"] .nav-dot');").as_bool(); }

    // Whether a game process waiting for `quit` runs.
    static bool game_runs(const fs::path& quit) {
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            const auto cmdline = read_file(proc.path() / "cmdline");
            if (cmdline.find("ScriptedGame") != std::string::npos && cmdline.find(quit.string()) != std::string::npos) {
                // A zombie has no command line left; a process being torn down has no state "Z" yet.
                const auto stat = read_file(proc.path() / "stat");
                const auto end = stat.rfind(')');
                if (end != std::string::npos && end + 2 < stat.size() && stat[end + 2] == 'Z') continue;
                return true;
            }
        }
        return false;
    }

    fs::path quit() const { return dir_.path() / "quit-the-game"; }

    ScriptedServer server_;
};

// The game has loaded and plays on while the launcher says Idle: every
// control of it says so and offers Stop, a start asks first, Stop ends it.
TEST_F(RunningGame, StopEndsALoadedGameThatKeepsRunning) {
    serve(loads_then_crashes(quit()), {"Alive"});
    use_english();
    open_window();
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
    driver_->click(".main-bar " + testid("play"));
    ASSERT_TRUE(desk::wait_for([&] { return shown(main_play()) == "Running loaded"; }, std::chrono::seconds(180)));
    // Loaded: the launcher's state is Idle, the game runs on.
    EXPECT_TRUE(launcher_idle());
    EXPECT_TRUE(game_runs(quit()));
    EXPECT_TRUE(driver_->execute("return document.querySelector('.main-bar [data-testid=\"play-running\"]').textContent === 'In game';").as_bool());
    EXPECT_TRUE(sidebar_marked());

    go("installations");
    EXPECT_EQ(shown(card_play("Alive")), "Running loaded");
    EXPECT_TRUE(driver_->execute("return " + in_card("Alive", "[data-testid=\"inst-state\"]") + "?.textContent === 'Running';").as_bool());
    EXPECT_FALSE(driver_->execute("return !!" + in_card("Alive", "[data-testid=\"play\"]") + ";").as_bool());

    // Another start of it, from its page, asks first; kept to one game, nothing starts.
    open_installation("Alive");
    EXPECT_EQ(shown(page_play()), "Running loaded");
    driver_->click(testid("play-more"));
    driver_->click(testid("play-fast"));
    ASSERT_TRUE(page_shows("The game of \"Alive\" is running."));
    driver_->click(".dialog-foot .btn-secondary");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    EXPECT_TRUE(launcher_idle());
    EXPECT_EQ(shown(page_play()), "Running loaded");

    driver_->click(".detail-actions " + testid("stop"));
    ASSERT_TRUE(desk::wait_for([&] { return shown(page_play()) == "Idle"; }, std::chrono::seconds(60)));
    EXPECT_TRUE(desk::wait_for([&] { return !game_runs(quit()); }, std::chrono::seconds(30)));
    EXPECT_FALSE(sidebar_marked());
    // A stop is no failure.
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error\"]');").as_bool());
    go("main");
    EXPECT_EQ(shown(main_play()), "Idle");
}

// Play pressed on a card, then a crash: the card shows why in the game's own
// words, with its crash reports folder (the installation's own).
TEST_F(RunningGame, ACrashShowsItsCauseBesideTheCardsPlay) {
    serve(loads_then_crashes(quit()), {"Crash", "Other"});
    write_file(quit(), "");
    use_english();
    open_window();
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !" + in_card("Crash", "[data-testid=\"play\"]") + "?.disabled;"));
    click_in_card("Crash", "[data-testid=\"play\"]");

    const std::string failure = in_card("Crash", "[data-testid=\"game-error\"]");
    ASSERT_TRUE(driver_->wait_until("return !!" + failure + "?.querySelector('[data-testid=\"game-cause\"]');", std::chrono::seconds(180)));
    EXPECT_EQ(driver_->execute("return " + failure + ".querySelector('[data-testid=\"game-cause\"]').textContent;").as_string(),
              "Description: Rendering overlay\njava.lang.IllegalStateException: Rendering overlay");
    EXPECT_EQ(driver_->execute("return " + failure + ".querySelector('[data-testid=\"error-text\"]').innerText;").as_string(),
              "The game crashed (exit code 1): its logs folder and crash reports tell why.");
    EXPECT_TRUE(driver_->execute("return " + failure + ".querySelector('.error-head strong').textContent === 'The game crashed';").as_bool());
    // Only the card that was pressed shows it.
    EXPECT_FALSE(driver_->execute("return !!" + in_card("Other", "[data-testid=\"game-error\"]") + ";").as_bool());
    // The game is over: Play again, no mark.
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Crash")) == "Idle"; }, std::chrono::seconds(30)));
    EXPECT_FALSE(sidebar_marked());

    driver_->execute("return " + failure + ".querySelector('[data-testid=\"game-error-crash-reports\"]').click(), true;");
    EXPECT_TRUE(desk::wait_for([&] { return fs::is_directory(installation_dir("Crash") / "crash-reports"); }));
    EXPECT_FALSE(fs::exists(game_dir_ / "crash-reports"));

    // Its own page shows it too.
    open_installation("Crash");
    EXPECT_TRUE(driver_->wait_until("return !!document.querySelector('.page-detail [data-testid=\"game-cause\"]');"));
}

// A cause too long for the card's width, in words no line breaks by itself:
// the card shows all of it, wrapped, in English and in German.
TEST_F(RunningGame, ALongCauseWrapsInsideTheCard) {
    const std::string model(180, 'x');
    serve(R"("out:java.lang.IllegalStateException: Unable to bake model minecraft:block/)" + model +
              R"(","out:Description: Baking the model minecraft:block/)" + model + R"(","exit:1")",
          {"Crash"});
    const auto registry = read_file(launcher_dir_ / "installations.json");
    const auto settings = read_file(launcher_dir_ / "common.json");
    for (const std::string tag : {"en-US", "de-DE"}) {
        SCOPED_TRACE(tag);
        write_file(launcher_dir_ / "installations.json", registry);
        write_file(launcher_dir_ / "common.json", settings);
        use_language(tag);
        open_window();
        go("installations");
        ASSERT_TRUE(driver_->wait_until("return !" + in_card("Crash", "[data-testid=\"play\"]") + "?.disabled;"));
        click_in_card("Crash", "[data-testid=\"play\"]");
        const std::string cause = in_card("Crash", "[data-testid=\"game-cause\"]");
        ASSERT_TRUE(driver_->wait_until("return (" + cause + "?.textContent ?? '').includes('Unable to bake model');", std::chrono::seconds(180)));
        // Nothing of it is cut or scrolled away, and it stays inside its card.
        EXPECT_EQ(driver_->execute("const c = " + cause + "; const k = " + card("Crash") + ".getBoundingClientRect();"
                                   "const r = c.getBoundingClientRect(); return [c.scrollWidth > c.clientWidth + 1 ? 'cut across' : '',"
                                   "  c.scrollHeight > c.clientHeight + 1 ? 'cut below' : '', r.right > k.right + 0.5 ? 'out of the card' : '']"
                                   "  .filter(Boolean).join(', ');")
                      .as_string(),
                  "");
        EXPECT_TRUE(driver_->execute("return " + cause + ".textContent.includes(" + quoted(model) + ");").as_bool());
        shot("running_game_long_cause_" + tag.substr(0, 2));
        EXPECT_EQ(axe_violations(), "") << "a card with a crash's cause";
        driver_.reset();
        ASSERT_TRUE(window_ended());
    }
}

// A download held halfway counts bytes in units, not as files, and keeps its
// sizes when it tells the stall.
TEST_F(RunningGame, AHeldDownloadCountsItsSizes) {
    serve(R"("exit:0")", {});
    use_english();
    open_window();
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !" + in_card("Held", "[data-testid=\"play\"]") + "?.disabled;"));
    click_in_card("Held", "[data-testid=\"play\"]");
    ASSERT_TRUE(desk::wait_for([&] { return server_.stalls() >= 1; }, std::chrono::seconds(90)));
    const std::string amount = in_card("Held", "[data-testid=\"play-amount\"]");
    ASSERT_TRUE(driver_->wait_until("return /^\\d+(\\.\\d)?( (B|KiB|MiB))? of 3\\.0 MiB$/.test(" + amount + "?.textContent ?? '') && " +
                                    amount + ".textContent !== '0 B of 3.0 MiB';"));
    EXPECT_EQ(driver_->execute("return " + amount + ".dataset.counts;").as_string(), "bytes");
    ASSERT_TRUE(driver_->wait_until("return " + in_card("Held", "[data-testid=\"play-note\"]") + "?.textContent.startsWith('No answer from the network for');", std::chrono::seconds(30)));
    EXPECT_TRUE(driver_->execute("return / of 3\\.0 MiB$/.test(" + amount + ".textContent);").as_bool());
    click_in_card("Held", "[data-testid=\"play-cancel\"]");
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Held")) == "Idle"; }, std::chrono::seconds(30)));
}

// The page loaded again while the download stands still shows where it
// stands, not an empty bar, in English and in German.
TEST_F(RunningGame, AReloadDuringAHeldDownloadShowsWhereItStands) {
    serve(R"("exit:0")", {});
    const auto settings = read_file(launcher_dir_ / "common.json");
    for (const std::string tag : {"en-US", "de-DE"}) {
        SCOPED_TRACE(tag);
        write_file(launcher_dir_ / "common.json", settings);
        use_language(tag);
        const auto stalled = server_.stalls();
        open_window();
        go("installations");
        ASSERT_TRUE(driver_->wait_until("return !" + in_card("Held", "[data-testid=\"play\"]") + "?.disabled;"));
        click_in_card("Held", "[data-testid=\"play\"]");
        ASSERT_TRUE(desk::wait_for([&] { return server_.stalls() > stalled; }, std::chrono::seconds(90)));
        const std::string percent = in_card("Held", "[data-testid=\"play-percent\"]");
        const std::string amount = in_card("Held", "[data-testid=\"play-amount\"]");
        ASSERT_TRUE(driver_->wait_until("return !!" + percent + " && " + percent + ".textContent !== '0 %';"));
        const auto before = driver_->execute("return " + percent + ".textContent + ' | ' + " + amount + ".textContent;").as_string();
        driver_->refresh();
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/installations' && !!" + percent + ";"));
        ASSERT_TRUE(driver_->wait_until("return " + percent + ".textContent + ' | ' + " + amount + ".textContent === " + quoted(before) + ";"))
            << driver_->execute("return " + percent + ".textContent + ' | ' + " + amount + ".textContent;").as_string() << " before: " << before;
        shot("running_game_reloaded_held_" + tag.substr(0, 2));
        EXPECT_EQ(axe_violations(), "") << "a card whose download is held";
        click_in_card("Held", "[data-testid=\"play-cancel\"]");
        ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Held")) == "Idle"; }, std::chrono::seconds(30)));
        driver_.reset();
        ASSERT_TRUE(window_ended());
    }
}

// A burst of small files, then a stall: while it stalls, the count reads
// every file the burst brought, not the one sent before its last changes.
TEST_F(RunningGame, AStalledDownloadCountsEveryFileTheBurstBrought) {
    serve(R"("exit:0")", {});
    const auto [done, total] = serve_burst(40);
    use_english();
    open_window({{"mojang_resources", server_.origin()}});
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !" + in_card("Burst", "[data-testid=\"play\"]") + "?.disabled;"));
    click_in_card("Burst", "[data-testid=\"play\"]");
    ASSERT_TRUE(desk::wait_for([&] { return server_.stalls() >= 1; }, std::chrono::seconds(90)));
    // The page's own way of writing the two sizes ("8.6 of 74.2 KiB").
    const std::string expected =
        driver_->execute(fmt::format("const kib = n => (n / 1024).toLocaleString('en-US', {{minimumFractionDigits: 1, "
                                     "maximumFractionDigits: 1, useGrouping: false}});"
                                     "return kib({}) + ' of ' + kib({}) + ' KiB';",
                                     done, total))
            .as_string();
    const std::string amount = in_card("Burst", "[data-testid=\"play-amount\"]");
    EXPECT_TRUE(driver_->wait_until("return (" + amount + "?.textContent ?? '') === " + quoted(expected) + ";", 20s))
        << driver_->execute("return " + amount + "?.textContent ?? 'gone';").as_string() << " instead of " << expected;
    // Nothing moves any more: the page tells the stall with that count.
    ASSERT_TRUE(driver_->wait_until("return !!" + in_card("Burst", "[data-testid=\"play-note\"]") + ";", 30s));
    EXPECT_EQ(driver_->execute("return " + amount + ".textContent;").as_string(), expected);
    click_in_card("Burst", "[data-testid=\"play-cancel\"]");
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Burst")) == "Idle"; }, std::chrono::seconds(30)));
}

struct Language {
    std::string tag, suffix;
    std::string sizes;     // the held download's sizes, as a pattern
    std::string refused;   // the title of a launch that failed before its game ran
    std::string waiting;   // the note of game files the server holds
    std::string retrying;  // the note of game files about to be tried a second time
};
const Language kLanguages[] = {
    {"ru-RU", "ru", "^\\d+(,\\d)?( (Б|КиБ|МиБ))? из 3,0 МиБ$", "Запуск не удался: игра не стартовала",
     "Ждём ответа сервера…", "Повторная попытка: 2 из 5"},
    {"en-US", "en", "^\\d+(\\.\\d)?( (B|KiB|MiB))? of 3\\.0 MiB$", "The launch failed before the game started",
     "Waiting for the server…", "Trying again, attempt 2 of 5"},
    {"es-ES", "es", "^\\d+(,\\d)?( (B|KiB|MiB))? de 3,0 MiB$", "El inicio falló antes de que el juego arrancara",
     "Esperando al servidor…", "Reintentando, intento 2 de 5"},
    {"de-DE", "de", "^\\d+(,\\d)?( (B|KiB|MiB))? von 3,0 MiB$", "Der Start schlug fehl, bevor das Spiel lief",
     "Warten auf den Server…", "Neuer Versuch, 2 von 5"},
    {"fr-FR", "fr", "^\\d+(,\\d)?( (o|Kio|Mio))? sur 3,0 Mio$", "Le lancement a échoué avant le démarrage du jeu",
     "En attente du serveur…", "Nouvelle tentative, 2 sur 5"},
    {"uk-UA", "uk", "^\\d+(,\\d)?( (Б|КіБ|МіБ))? з 3,0 МіБ$", "Запуск не вдався: гра не стартувала",
     "Чекаємо на відповідь сервера…", "Повторна спроба: 2 з 5"},
};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

class RunningGamePictures : public RunningGame, public ::testing::WithParamInterface<Language> {
  protected:
    // "Offline", of a version whose document lies where nothing answers.
    void add_unreachable() {
        const auto list = game_dir_ / "versions" / "version_manifest_v2.json";
        auto text = read_file(list);
        const std::string at = R"("versions": [)";
        text.insert(text.find(at) + at.size(), R"({"id": "1.19.4", "type": "release", "url": "http://127.0.0.1:9/1.19.4.json",)"
                                               R"( "releaseTime": "2023-03-14T12:56:18+00:00"},)");
        write_file(list, text);
        namespace model = wrenfold::installation::model;
        auto registry = wrenfold::json::from_text<model::InstallationConfiguration>(read_file(launcher_dir_ / "installations.json"));
        auto offline = model::Installation::make("Offline", "1.19.4");
        offline.id = "Offline";
        registry.installations.push_back(offline);
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }
};

// One window per language: the loaded game on its card, the main bar and its
// page, the question before a second start, the held download beside it,
// the crash on the card, and a launch that failed before its game ran.
TEST_P(RunningGamePictures, RunningHeldAndCrashed) {
    const auto& lang = GetParam();
    serve(loads_then_crashes(quit()), {"Alive"});
    add_unreachable();
    use_language(lang.tag);
    open_window();
    go("installations");
    ASSERT_TRUE(driver_->wait_until("return !" + in_card("Alive", "[data-testid=\"play\"]") + "?.disabled;"));
    click_in_card("Alive", "[data-testid=\"play\"]");
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Alive")) == "Running loaded"; }, std::chrono::seconds(180)));
    EXPECT_TRUE(launcher_idle());
    shot("running_card_" + lang.suffix);

    go("main");
    EXPECT_EQ(shown(main_play()), "Running loaded");
    EXPECT_TRUE(sidebar_marked());
    shot("running_main_" + lang.suffix);

    open_installation("Alive");
    EXPECT_EQ(shown(page_play()), "Running loaded");
    shot("running_page_" + lang.suffix);
    driver_->click(testid("play-more"));
    driver_->click(testid("play-jfr"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"] [data-testid=\"confirm-yes\"]');"));
    shot("running_again_" + lang.suffix);
    const auto same_folder = driver_->text_of("[role=\"dialog\"] .dialog-body");
    driver_->click(".dialog-foot .btn-secondary");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    // The quick start plays in the shared folder: its question says so.
    driver_->click(testid("play-more"));
    driver_->click(testid("play-fast"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"] [data-testid=\"confirm-yes\"]');"));
    EXPECT_NE(driver_->text_of("[role=\"dialog\"] .dialog-body"), same_folder);
    shot("running_again_fast_" + lang.suffix);
    driver_->click(".dialog-foot .btn-secondary");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

    // The held download beside the running game.
    go("installations");
    click_in_card("Held", "[data-testid=\"play\"]");
    ASSERT_TRUE(desk::wait_for([&] { return server_.stalls() >= 1; }, std::chrono::seconds(90)));
    const std::string amount = in_card("Held", "[data-testid=\"play-amount\"]");
    ASSERT_TRUE(driver_->wait_until("return new RegExp(" + quoted(lang.sizes) + ").test(" + amount + "?.textContent ?? '');"));
    ASSERT_TRUE(driver_->wait_until("return !!" + in_card("Held", "[data-testid=\"play-note\"]") + ";", std::chrono::seconds(30)));
    EXPECT_TRUE(driver_->execute("return new RegExp(" + quoted(lang.sizes) + ").test(" + amount + ".textContent);").as_bool());
    shot("held_download_" + lang.suffix);
    click_in_card("Held", "[data-testid=\"play-cancel\"]");
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Held")) == "Idle"; }, std::chrono::seconds(30)));
    // Cancelling the other launch leaves the game alone.
    EXPECT_EQ(shown(card_play("Alive")), "Running loaded");

    // The game crashes: the card it was started from says why.
    write_file(quit(), "");
    const std::string failure = in_card("Alive", "[data-testid=\"game-error\"]");
    ASSERT_TRUE(driver_->wait_until("return (" + failure + "?.querySelector('[data-testid=\"game-cause\"]')?.textContent ?? '').includes('Rendering overlay');",
                                    std::chrono::seconds(60)));
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Alive")) == "Idle"; }, std::chrono::seconds(30)));
    EXPECT_TRUE(driver_->execute("return !!" + failure + ".querySelector('[data-testid=\"game-error-crash-reports\"]');").as_bool());
    shot("crash_card_" + lang.suffix);

    // No game ran: the failure says so, with no console settings.
    click_in_card("Offline", "[data-testid=\"play\"]");
    const std::string refused = in_card("Offline", "[data-testid=\"game-error\"]");
    ASSERT_TRUE(driver_->wait_until("return (" + refused + "?.querySelector('.error-head strong')?.textContent ?? '') === " +
                                        quoted(lang.refused) + ";",
                                    std::chrono::seconds(60)));
    EXPECT_FALSE(driver_->execute("return !!" + refused + ".querySelector('[data-testid=\"game-error-console\"]');").as_bool());
    shot("launch_failed_card_" + lang.suffix);
}

INSTANTIATE_TEST_SUITE_P(SixLanguages, RunningGamePictures, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

class GameFilesHeld : public RunningGamePictures {};

// Game files the server holds say so as a pack's do, in the window's
// language: waiting for the server once nothing has come for a while, and
// the attempt about to be made once one failed.
TEST_P(GameFilesHeld, SayWaitingAndTryingAgain) {
    const auto& lang = GetParam();
    serve(R"("exit:0")", {});
    serve_retry();
    use_language(lang.tag);
    open_window();
    go("installations");
    const std::string held = in_card("Held", "[data-testid=\"play-held\"]");
    ASSERT_TRUE(driver_->wait_until("return !" + in_card("Held", "[data-testid=\"play\"]") + "?.disabled;"));
    click_in_card("Held", "[data-testid=\"play\"]");
    ASSERT_TRUE(desk::wait_for([&] { return server_.stalls() >= 1; }, std::chrono::seconds(90)));
    ASSERT_TRUE(
        driver_->wait_until("return (" + held + "?.textContent ?? '') === " + quoted(lang.waiting) + ";",
                            std::chrono::seconds(30)))
        << driver_->execute("return " + held + "?.textContent ?? 'none';").as_string();
    shot("game_files_waiting_" + lang.suffix);
    click_in_card("Held", "[data-testid=\"play-cancel\"]");
    ASSERT_TRUE(desk::wait_for([&] { return shown(card_play("Held")) == "Idle"; }, std::chrono::seconds(30)));

    const std::string retry = in_card("Retry", "[data-testid=\"play-held\"]");
    click_in_card("Retry", "[data-testid=\"play\"]");
    ASSERT_TRUE(
        driver_->wait_until("return (" + retry + "?.textContent ?? '') === " + quoted(lang.retrying) + ";",
                            std::chrono::seconds(60)))
        << driver_->execute("return " + retry + "?.textContent ?? 'none';").as_string();
    shot("game_files_retrying_" + lang.suffix);
    EXPECT_EQ(axe_violations(), "") << "game files tried again";
    click_in_card("Retry", "[data-testid=\"play-cancel\"]");
    ASSERT_TRUE(
        desk::wait_for([&] { return shown(card_play("Retry")) == "Idle"; }, std::chrono::seconds(30)));
}

INSTANTIATE_TEST_SUITE_P(SixLanguages, GameFilesHeld, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
