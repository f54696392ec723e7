// Launches from the play button to the end of the game: a fixture version
// served by a loopback server, an offline account and the scripted fake game
// on the machine's Java.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "api/version_list_repository/version_list_repository.hpp"
#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "game/bootstrap/error.hpp"
#include "game/commands.hpp"
#include "game/manager.hpp"
#include "game/quick_start.hpp"
#include "game/sessions.hpp"
#include "game/util/paths.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "installation/removal.hpp"
#include "installation/snapshot/pending.hpp"
#include "installation/snapshot/session_note.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "profile/profiles_manager.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game {
namespace {

namespace fs = std::filesystem;
namespace vlr = api::version_list_repository;
using namespace std::chrono_literals;
using installation::model::Installation;
using wrenfold::testing::read_file;
using wrenfold::testing::http::DirectEnv;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// Limit for block_on and the default for eventually. A passing run returns as soon as its
// condition holds, so the length costs time only when something hangs.
constexpr auto kBound = 120s;

// Runs a coroutine on the runtime while the test thread blocks. The timeout turns a hang into a
// failure, and an exception thrown by the body comes out of wait(), which the JFR test below
// relies on.
template <class T>
T block_on(boost::asio::awaitable<T> body) {
    return runtime::spawn(runtime::with_timeout(std::move(body), kBound)).wait();
}

// Polls from the test thread. The condition is tested before the clock, so it runs at least once,
// and a condition that becomes true during the last sleep still counts even when the deadline has
// passed by then.
template <class F>
bool eventually(F done, std::chrono::seconds bound = kBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Whether a process whose command line holds `marker` is alive.
bool process_with(const std::string& marker) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        // Process directories in /proc are named by their number; entries such as "self" or
        // "meminfo" are passed over.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::string cmdline = read_file(entry.path() / "cmdline");
        // The kernel separates the arguments in cmdline with NUL bytes. Turned into spaces, they
        // let a marker that spans several arguments match too.
        for (auto& c : cmdline)
            if (c == '\0') c = ' ';
        if (cmdline.find(marker) != std::string::npos) {
            // A zombie has ended already.
            const std::string stat = read_file(entry.path() / "stat");
            // The command name stands in parentheses and may itself hold spaces or a ')', so the
            // last ')' is the one that ends it. The state letter follows one space later: in "42
            // (java) Z 1" the parenthesis is at 8 and the letter at 10.
            const auto close = stat.rfind(')');
            if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') continue;
            return true;
        }
    }
    return false;
}

// Fixture for whole launches. A loopback server takes the place of three download origins, the
// config points at a Java found on this machine, and one offline account is selected. A test
// serves a version with a scripted game, adds an installation, starts it, and then reads the
// recorded window events together with the stored installation and account. Config and origins are
// shared by the whole process, so SetUp copies the config and TearDown puts both back.
class Launch : public wrenfold::testing::InstallationTest {
  protected:
    void SetUp() override {
        // Copied before the base SetUp and the changes below, so that TearDown can write back the
        // config as the test found it.
        saved_ = *config::common_config::COMMON_CONFIG->lock();
        InstallationTest::SetUp();
        // From here on, requests to these origins go to the loopback server. Its port is known
        // only at run time, so they are replaced for each test.
        for (const char* origin : {"mojang_meta", "mojang_resources", "mojang_libraries"})
            config::origins::replace(origin, server.origin());
        vlr::VersionsRepository repository = wrenfold::testing::small_catalogue();
        // The url leads to the path that serve_version answers, so a test must serve a version
        // before it launches this one.
        repository.minecraft_versions.versions.push_back(
            vlr::Version{.id = "1.20.1", .type = vlr::Type::Release, .url = server.url("/v1/packages/1.20.1.json")});
        vlr::set_version_repository(std::move(repository));
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->minecraft_settings.java_settings.java_path = util::locate_path("java").string();
            s->minecraft_settings.java_settings.xms = 64;
            // With "hide" the tests expect the window to be hidden once the game is up and
            // restored when it ends. The test for "close" overrides this value.
            s->after_launch_behavior = "hide";
        }
        offline_account();
        // The same bytes are served as the download and handed to scripted_version for the version
        // document. The two must agree, or the launch ends with the "damaged" error that a row
        // further down provokes on purpose.
        client_jar = read_file(wrenfold::testing::fake_game::jar());
        serve("/client.jar", Reply::text(client_jar));
        serve("/indexes/5.json", Reply::text(asset_index));
        click = tmp / "click";
    }
    void TearDown() override {
        // The origins are reset and the base fixture is torn down first; the config is written
        // back last, so that nothing done here can alter it afterwards.
        config::origins::reset();
        InstallationTest::TearDown();
        *config::common_config::COMMON_CONFIG->lock() = saved_;
    }

    // Replaces the whole account list with one account and selects it. The id is kept so that
    // stored_account can find the same account again after a launch has changed it.
    void offline_account() {
        auto doc = profile::PROFILES_CONFIG->lock();
        const auto p = profile::FreeProfile::named("Player");
        account = p.unique_id;
        doc->accounts = {p};
        doc->current_profile = p.unique_id;
    }

    // `path` answers `reply`. With `reset_once`, its first request is reset
    // before any answer, and every answer closes its connection, so that
    // each request goes out on a fresh one (libcurl itself tries a request
    // again that a reused connection dropped).
    void serve(std::string path, Reply reply) {
        if (!reset_once) {
            server.route(std::move(path), std::move(reply));
            return;
        }
        // The last reply in the list goes on answering: the reset test makes three requests for
        // the asset index against these two replies.
        server.route(std::move(path), {Reply::reset(), std::move(reply).header("Connection", "close")});
    }

    // The version 1.20.1 whose game follows `script` (the fake game's steps).
    void serve_version(const std::vector<std::string>& script) {
        // Builds the tail of a JSON array, with the steps as further game arguments. The script
        // {"exit:0"} gives "--username","${auth_player_name}","exit:0". Going through to_text
        // escapes quotes and backslashes inside a step, as the one that prints thread "main"
        // needs.
        std::string game = R"("--username","${auth_player_name}")";
        for (const auto& step : script) game += "," + json::to_text(step);
        serve("/v1/packages/1.20.1.json",
                     Reply::json(wrenfold::testing::fake_game::scripted_version(
                         "1.20.1", client_jar, server.url("/client.jar"), asset_index, server.url("/indexes/5.json"), game)));
    }
    // A game that announces itself loaded, runs until the test clicks, then stops in order.
    void serve_clickable_game() {
        serve_version({"out:Setting user: Player", "wait-file:" + click.string(), "out:Stopping!", "exit:0"});
    }

    std::string add_installation(std::string name = "Fold") {
        return installation::add_installation(Installation::make(std::move(name), "1.20.1")).id;
    }

    // The state words announced for `id`, in order.
    std::vector<std::string> states(const std::string& id) const {
        std::vector<std::string> out;
        // A payload is a pair of id and state word. Filtering by id keeps the events of other
        // sessions out, so that a test can compare the full list for its own.
        for (const auto& payload : window->payloads("game_manager:state")) {
            const auto pair = json::from_text<std::vector<std::string>>(payload);
            if (pair.size() == 2 && pair[0] == id) out.push_back(pair[1]);
        }
        return out;
    }
    bool has_event(std::string_view name) const { return !window->payloads(name).empty(); }
    // The texts of the "game:error" events, each the "message" beside its kind.
    std::vector<std::string> game_errors() const {
        std::vector<std::string> out;
        for (const auto& p : window->payloads("game:error")) {
            const json::Value error = json::parse(p);
            // Without a "message" the raw payload is returned, so that a failed comparison still
            // shows what was announced.
            out.push_back(error.find("message") ? error.find("message")->as_string() : p);
        }
        return out;
    }

    // Creates the file named in the wait-file step of serve_clickable_game, which lets the game go
    // on to its stop line and exit.
    void click_to_exit() const { wrenfold::testing::write_file(click, "x"); }

    // Reads the account afresh from the config, because a launch adds played time to the stored
    // copy and not to one the test holds. If the id is gone, the first account is returned; at()
    // throws on an empty list.
    profile::AnyProfile stored_account() const {
        auto doc = profile::PROFILES_CONFIG->lock();
        for (const auto& a : doc->accounts)
            if (a.unique_id() == account) return a;
        return doc->accounts.at(0);
    }
    static std::int64_t played(const profile::AnyProfile& a) {
        // The account is a variant of profile kinds. The generic lambda requires each kind to have
        // a played_time that converts to the same integer type.
        return std::visit([](const auto& p) { return p.played_time; }, a.base());
    }

    DirectEnv env;
    ScriptedServer server;
    std::string client_jar;
    // The text goes into both the route and the version document. A test that changes it has to
    // serve the index again and do so before serve_version.
    std::string asset_index = R"({"objects":{}})";
    // Read at the moment serve is called, so setting it affects later routes only; those from
    // SetUp stay as they were.
    bool reset_once = false;
    // A path under the temporary directory. No file is there until click_to_exit writes it.
    fs::path click;
    Uuid account;
    config::common_config::CommonConfiguration saved_;
};

TEST_F(Launch, ClickToExitRunsTheWholeRoadAndCountsThePlayedTime) {
    serve_clickable_game();
    const std::string id = add_installation();
    const std::string other = add_installation("Other");
    // Another installation is made current first, so that the later check proves that the launch
    // itself switched the current one.
    installation::set_current_installation(other);
    const auto before = installation::model::now_millis();

    block_on(start_minecraft(id));
    // The command answers at once; the game then loads and waits for the click.
    ASSERT_TRUE(eventually([&] { return states(id).size() >= 5; })) << fmt::format("{}", fmt::join(states(id), ","));
    // The fifth state, Idle, comes when the game reports itself loaded, not when it ends: the
    // process is still waiting for the click here.
    EXPECT_EQ(states(id), (std::vector<std::string>{"Downloading", "Downloading", "Processing", "Running", "Idle"}));
    // Waited for on its own, since the test assumes no order between the hide and the fifth state.
    EXPECT_TRUE(eventually([&] { return !window->window_actions().empty(); }, 30s));
    EXPECT_EQ(window->window_actions(), std::vector<std::string>{"hide"});
    EXPECT_TRUE(block_on(get_game_state()).empty());  // a loaded game is Idle
    EXPECT_EQ(installation::get_current_installation().id, id);
    EXPECT_TRUE(has_event("downloader:progress"));
    // Played time is announced when the game ends, so nothing may have come while it still runs.
    EXPECT_FALSE(has_event("installation:played_time"));

    click_to_exit();
    // This is the last event of a launch, as the order check at the end confirms. Once it is here,
    // the events before it can be checked without more waiting.
    ASSERT_TRUE(eventually([&] { return has_event("profile:played_time"); }));
    EXPECT_EQ(states(id).back(), "Idle");
    EXPECT_EQ(window->window_actions(), (std::vector<std::string>{"hide", "restore"}));
    EXPECT_FALSE(has_event("game:error"));

    const auto stored = *installation::get_installation(id);
    EXPECT_GT(stored.played_time, 0u);
    EXPECT_GE(stored.last_launch_time, before);
    const auto installation_event = window->payloads("installation:played_time");
    ASSERT_EQ(installation_event.size(), 1u);
    // The event carries the new stored total. The cast gives fmt a plain integer, so the payload
    // looks like ["some-id",1234].
    EXPECT_EQ(installation_event[0], fmt::format("[{},{}]", json::to_text(id),
                                                 static_cast<std::uint64_t>(stored.played_time)));
    const auto account_after = stored_account();
    EXPECT_GT(played(account_after), 0);
    EXPECT_EQ(window->payloads("profile:played_time").at(0),
              fmt::format("[\"{}\",{}]", account.to_string(), played(account_after)));
    // The game's lines reached the page, each with the launch's run.
    const auto lines = window->payloads("game:log");
    const auto runs = window->payloads("game:run");
    ASSERT_EQ(runs.size(), 1u);
    // Compared as the number's text, so the test needs no assumption about the integer type or
    // size of a run.
    const auto run = json::parse(runs[0]).find("run")->number_text();
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& p) {
                               const auto v = json::parse(p);
                               // The type is tested first, so a payload of another shape is passed
                               // over instead of being searched for fields.
                               return v.is_object() && v.find("line")->as_string() == "Stopping!" &&
                                      v.find("run")->number_text() == run;
                           }),
              lines.end());

    // The event order of the whole launch.
    std::vector<std::string> order;
    // Frequent events are dropped and repeats in a row fold into one, except state changes, which
    // are all kept. The names state, state, run, run become state, state, run.
    for (const auto& name : window->names())
        if (name != "game:log" && name != "downloader:progress" && name != "installation:current" &&
            (order.empty() || order.back() != name || name == "game_manager:state"))
            order.push_back(name);
    // The final Idle comes before the played times, and the installation's time before the
    // account's. The comparison takes the last three names, whatever came earlier.
    const std::vector<std::string> tail{"game_manager:state", "installation:played_time", "profile:played_time"};
    ASSERT_GE(order.size(), tail.size());
    EXPECT_EQ(std::vector<std::string>(order.end() - 3, order.end()), tail);
}

// A first launch whose every request is reset once before its answer: each
// is tried again, every file arrives and the game starts.
TEST_F(Launch, AFirstLaunchWhoseRequestsAreEachResetOnceStarts) {
    // SetUp has already routed the jar and the index without a reset, so both are served again
    // below now that the flag is set.
    reset_once = true;
    std::vector<std::string> paths{"/v1/packages/1.20.1.json", "/indexes/5.json", "/client.jar"};
    std::string objects;
    for (const std::string name : {"pack.mcmeta", "sounds/a.ogg", "textures/b.png"}) {
        const std::string body = "the bytes of " + name;
        const std::string h = digest::hash_hex(digest::Algorithm::Sha1, body);
        objects += fmt::format(R"({}"{}":{{"hash":"{}","size":{}}})", objects.empty() ? "" : ",", name, h, body.size());
        // An asset is stored under the first two hex digits of its hash and then the whole hash:
        // one that begins with ab12 is requested as /ab/ab12 and so on.
        paths.push_back("/" + h.substr(0, 2) + "/" + h);
        serve(paths.back(), Reply::text(body));
    }
    // Has to be complete before serve_clickable_game, because the version document is built from
    // this text and must match what the index route serves.
    asset_index = R"({"objects":{)" + objects + "}}";
    serve("/client.jar", Reply::text(client_jar));
    serve("/indexes/5.json", Reply::text(asset_index));
    serve_clickable_game();
    const std::string id = add_installation();

    block_on(start_minecraft(id));
    // Looks for Running anywhere in the list, since Idle may already have followed by the time of
    // the check.
    const auto running = [&] {
        const auto s = states(id);
        return std::find(s.begin(), s.end(), "Running") != s.end();
    };
    // An error event ends the wait too, so that a failed launch is reported at once with its text
    // and not after the full time limit.
    ASSERT_TRUE(eventually([&] { return running() || has_event("game:error"); }));
    EXPECT_TRUE(running()) << fmt::format("{}", fmt::join(game_errors(), "\n"));
    // The asset index is read as a document and then fetched again as a file of the batch.
    for (const auto& path : paths)
        EXPECT_EQ(server.requests(path).size(), path == "/indexes/5.json" ? 3u : 2u) << path;
    click_to_exit();
    EXPECT_TRUE(eventually([&] { return has_event("profile:played_time"); }));
    EXPECT_FALSE(has_event("game:error"));
}

TEST_F(Launch, AGameThatFailsToStartIsExplainedAndOffersTheModpackRollback) {
    // The game prints neither a loaded nor a stop line, and it leaves with a non-zero code. That
    // combination counts as a failed start.
    serve_version({"err:Exception in thread \"main\" java.lang.NoClassDefFoundError: foo/Bar", "exit:3"});
    const std::string id = add_installation();
    installation::snapshot::PendingRollback pending{.installation_id = id,
                                                    .installation_name = "Fold",
                                                    .snapshot_id = "s1",
                                                    .modpack_name = "Pack",
                                                    .applied_at = installation::snapshot::now_ms()};
    // Written before the launch, so that the end of the game finds an update awaiting its verdict
    // for this installation.
    installation::snapshot::write_pending_blocking(pending);

    block_on(start_minecraft(id));
    // Played time is announced after a crash as well, so its last event also marks the end of a
    // failed run.
    ASSERT_TRUE(eventually([&] { return has_event("profile:played_time"); }));
    const auto errors = game_errors();
    ASSERT_EQ(errors.size(), 1u);
    // The announced text joins the exit code 3 with the line that the game wrote to its error
    // stream.
    EXPECT_EQ(errors[0],
              "Игра не смогла запуститься (код выхода: 3):\n\nException in thread \"main\" "
              "java.lang.NoClassDefFoundError: foo/Bar");
    const auto marked = installation::snapshot::read_pending_blocking(id);
    ASSERT_TRUE(marked);
    // The crash does not remove the record. It gains a crash time and the error line, and one
    // event tells the page about the failed update.
    EXPECT_TRUE(marked->crashed_at);
    EXPECT_EQ(marked->failure, "Exception in thread \"main\" java.lang.NoClassDefFoundError: foo/Bar");
    EXPECT_EQ(window->payloads("modpack:update_failed").size(), 1u);
    EXPECT_EQ(window->window_actions(), (std::vector<std::string>{"hide", "restore"}));
}

TEST_F(Launch, ACleanEndConfirmsThePendingUpdate) {
    serve_version({"out:Stopping!", "exit:1"});  // non-zero after the orderly stop line: no crash
    const std::string id = add_installation();
    installation::snapshot::write_pending_blocking({.installation_id = id,
                                                    .installation_name = "Fold",
                                                    .snapshot_id = "s1",
                                                    .modpack_name = "Pack",
                                                    .applied_at = installation::snapshot::now_ms()});
    block_on(start_minecraft(id));
    ASSERT_TRUE(eventually([&] { return has_event("profile:played_time"); }));
    EXPECT_FALSE(has_event("game:error"));
    // An orderly end removes the record, whereas the crash above keeps it and marks it.
    EXPECT_FALSE(installation::snapshot::read_pending_blocking(id));
    EXPECT_FALSE(has_event("modpack:update_failed"));
}

TEST_F(Launch, CloseAfterLaunchRecordsThePlayedTimeThenClosesTheWindow) {
    config::common_config::COMMON_CONFIG->lock()->after_launch_behavior = "close";
    serve_version({"out:Setting user: Player", "exit:0"});
    const std::string id = add_installation();
    block_on(start_minecraft(id));
    // The close comes after the played times are recorded, so once the second action is seen both
    // events must already be there and are checked without waiting.
    ASSERT_TRUE(eventually([&] { return window->window_actions().size() >= 2; }));
    EXPECT_EQ(window->window_actions(), (std::vector<std::string>{"hide", "close"}));
    EXPECT_TRUE(has_event("installation:played_time"));
    EXPECT_TRUE(has_event("profile:played_time"));
}

// A game ended by Stop ran all the same: its time counts, saved before
// the stop answers.
TEST_F(Launch, StopMidRunEndsTheGameAndCountsItsTime) {
    // This file is never created, so nothing but the stop can end the game. The path is also an
    // argument of the game's command line, which is how process_with finds the process.
    const std::string marker = (tmp / "never-clicked").string();
    serve_version({"out:Setting user: Player", "wait-file:" + marker, "exit:0"});
    const std::string id = add_installation();
    block_on(start_minecraft(id));
    // The fifth state means that the game has loaded, so the stop below hits a running game and
    // not a download.
    ASSERT_TRUE(eventually([&] { return states(id).size() >= 5; }));
    ASSERT_TRUE(process_with(marker));

    block_on(stop_minecraft(id));
    // Polled, because the process may leave /proc slightly after the stop has answered.
    EXPECT_TRUE(eventually([&] { return !process_with(marker); }, 30s));
    EXPECT_EQ(states(id).back(), "Idle");
    // A null payload clears the progress shown on the page.
    EXPECT_EQ(window->payloads("downloader:progress").back(), "null");
    EXPECT_EQ(window->window_actions(), (std::vector<std::string>{"hide", "restore"}));
    EXPECT_TRUE(has_event("installation:played_time"));
    EXPECT_TRUE(has_event("profile:played_time"));
    EXPECT_FALSE(has_event("game:error"));
    const auto stored = installation::get_installation(id);
    EXPECT_GT(stored->played_time, 0u);
    EXPECT_GT(stored->last_launch_time, 0u);
    EXPECT_GT(played(stored_account()), 0);
}

TEST_F(Launch, StopMidDownloadEndsCleanly) {
    serve_clickable_game();
    // Replaces the jar route with one that stops partway, so the launch stays in Downloading until
    // it is stopped.
    server.route("/client.jar", Reply::text(client_jar).stall_after(100));
    const std::string id = add_installation();
    block_on(start_minecraft(id));
    // A request for the jar proves that the download is under way before the state is read.
    ASSERT_TRUE(eventually([&] { return !server.requests("/client.jar").empty(); }));
    EXPECT_EQ(block_on(get_game_state()).at(id), GameState::Downloading);

    block_on(stop_minecraft(id));
    EXPECT_TRUE(block_on(get_game_state()).empty());
    EXPECT_EQ(states(id).back(), "Idle");
    EXPECT_EQ(window->payloads("downloader:progress").back(), "null");
    // The stop answers once the launch task has unwound: nothing of it comes later.
    EXPECT_EQ(states(id).back(), "Idle");
    EXPECT_FALSE(has_event("game:error"));
    // No game process was started, so there is no time to count and the window was neither hidden
    // nor restored.
    EXPECT_FALSE(has_event("installation:played_time"));
    EXPECT_TRUE(window->window_actions().empty());
}

TEST_F(Launch, AQuickStartWhoseGameEndsBeforeItLoadsEndsIdle) {
    // No loaded marker, and gone long before the loaded timer could fire.
    serve_version({"out:Booting", "exit:0"});
    const std::string id = add_installation("Quick");
    block_on(start_fast_minecraft(*installation::get_installation(id), std::nullopt));
    // The test waits for the launch task itself. Once that has finished no further state can
    // arrive, which makes the exact list below reliable.
    auto task = take_join_handle(id);
    ASSERT_TRUE(task);
    // The bounded poll comes first, so that the wait() after it cannot block forever.
    ASSERT_TRUE(eventually([&] { return task->is_finished(); }));
    task->wait();
    // The game's end is told with a second Idle, as an installation's launch tells it.
    EXPECT_EQ(states(id), (std::vector<std::string>{"Downloading", "Downloading", "Processing", "Running", "Idle", "Idle"}));
    EXPECT_TRUE(block_on(get_game_state()).empty());
    // Removal comes last, to show that the ended launch no longer holds the installation.
    EXPECT_NO_THROW(block_on(installation::remove_installation(id)));
}

TEST_F(Launch, RefusedLaunchesEndIdle) {
    serve_clickable_game();
    const std::string id = add_installation();

    // Not in the registry: the state event alone.
    block_on(launch_minecraft_task("missing", std::nullopt, std::nullopt));
    // launch_minecraft_task is awaited to its end, unlike start_minecraft, which answers early.
    // The events are therefore complete here and need no polling.
    EXPECT_EQ(states("missing"), std::vector<std::string>{"Idle"});

    // No account selected: Idle, no error event.
    {
        auto doc = profile::PROFILES_CONFIG->lock();
        // The inner scope gives up the lock before the launch, which has to read the accounts
        // itself.
        doc->accounts.clear();
    }
    block_on(launch_minecraft_task(id, std::nullopt, std::nullopt));
    EXPECT_EQ(states(id), std::vector<std::string>{"Idle"});
    EXPECT_FALSE(has_event("game:error"));

    // An expired Microsoft sign-in.
    {
        profile::MicrosoftProfile ms;
        ms.username = "Steve";
        ms.unique_id = *Uuid::parse("069a79f4-44e9-4726-a5be-fca90e38aaf5");
        // Both expiry dates are set to the far future, so the refusal can come only from this
        // flag.
        ms.invalid_token = true;
        ms.minecraft_token.expires_at = DateTime::max();
        ms.microsoft_token.expires_at = DateTime::max();
        auto doc = profile::PROFILES_CONFIG->lock();
        doc->accounts = {ms};
        doc->current_profile = ms.unique_id;
    }
    block_on(launch_minecraft_task(id, std::nullopt, std::nullopt));
    EXPECT_EQ(game_errors(), std::vector<std::string>{"Сессия аккаунта Steve истекла — войдите в него заново"});
    // Covers the three refusals above together: none of them got as far as a download.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Launch, AGameFolderThatCannotBeMadeIsNamedWithItsKind) {
    serve_clickable_game();
    const std::string id = add_installation();
    const fs::path game_dir = installation::get_installation(id)->game_directory_path();
    fs::remove_all(game_dir / "mods");
    // With a regular file at this path, the folder cannot be created. Whatever was there is
    // removed first, and the assertion below confirms the setup.
    wrenfold::testing::write_file(game_dir / "mods", "a file where the folder goes");
    ASSERT_TRUE(fs::is_regular_file(game_dir / "mods"));

    block_on(launch_minecraft_task(id, std::nullopt, std::nullopt));
    const auto payloads = window->payloads("game:error");
    ASSERT_EQ(payloads.size(), 1u);
    const json::Value error = json::parse(payloads[0]);
    ASSERT_TRUE(error.find("kind") && error.find("subject")) << payloads[0];
    EXPECT_EQ(error.find("kind")->as_string(), "file");
    EXPECT_EQ(fs::path(error.find("subject")->as_string()), game_dir / "mods");
    EXPECT_EQ(states(id).back(), "Idle");
    // The game folders are made before anything is requested, so this failure costs no download.
    EXPECT_TRUE(server.requests().empty());
}

// The "game:error" of a launch that failed says what kind of failure it was
// and which file or folder, through the download and launch layers.
TEST_F(Launch, AFailedLaunchAnnouncesItsKindAndWhatItIsAbout) {
    wrenfold::testing::SmallDisk read_only(1, "ro-libraries");
    // Not every machine lets a test mount a disk. Where it fails, the whole test is skipped,
    // including the rows that need no disk.
    if (!read_only.mounted()) GTEST_SKIP() << read_only.skip_reason();
    ASSERT_TRUE(read_only.set_read_only(true));
    // Each row prepares one failure and returns the file or folder that the event should name.
    // This is done by a function because the paths depend on an installation that the loop adds
    // first. The lambdas refer to read_only, which outlives the table.
    const struct {
        const char* name;
        // Provokes the failure for installation `id`; the subject expected.
        std::function<std::string(const std::string& id)> provoke;
        std::string kind;
        // A part of the text that Details shows.
        std::string says;
    } rows[] = {
        {"a shared libraries folder on a read-only disk",
         [this, &read_only](const std::string& id) {
             // The hash and size in the document match these bytes, so the library itself is sound
             // and the read-only disk is the one thing that can fail.
             const std::string library = "ok";
             server.route("/lib.jar", Reply::text(library));
             std::string version = wrenfold::testing::fake_game::scripted_version(
                 "1.20.1", client_jar, server.url("/client.jar"), asset_index, server.url("/indexes/5.json"),
                 R"("--username","${auth_player_name}","exit:0")");
             const std::string entry = fmt::format(
                 R"("libraries":[{{"name":"org.example:lib:1.0","downloads":{{"artifact":{{"path":"org/example/lib/1.0/lib-1.0.jar","sha1":"{}","size":{},"url":"{}"}}}}}}])",
                 digest::hash_hex(digest::Algorithm::Sha1, library), library.size(), server.url("/lib.jar"));
             // 14 is the length of the text being replaced, "libraries":[] with its quotes. If the
             // document did not contain it, find would return npos and replace would throw.
             version.replace(version.find(R"("libraries":[])"), 14, entry);
             server.route("/v1/packages/1.20.1.json", Reply::json(version));
             const fs::path libraries = installation::get_installation(id)->launch_directory_path() / "libraries";
             // A link cannot be created where something already exists, so the folder has to go
             // first.
             fs::remove_all(libraries);
             fs::create_directory_symlink(read_only.path(), libraries);
             // The expected path runs through the link and is not resolved to the disk's own path.
             return (libraries / "org/example/lib/1.0").string();
         },
         "permission", "failed"},
        {"a Java that is not there",
         [this](const std::string&) {
             serve_version({"exit:0"});
             const fs::path java = tmp / "no-java" / "bin" / "java";
             config::common_config::COMMON_CONFIG->lock()->minecraft_settings.java_settings.java_path = java.string();
             return java.string();
         },
         "file", "Failed to initialize Java runtime"},
        {"a game jar that is not the one published",
         [this](const std::string& id) {
             serve_version({"exit:0"});
             // The version document still describes the unchanged jar, so the longer download does
             // not match it.
             server.route("/client.jar", Reply::text(client_jar + "changed"));
             // A jar already in place could be used as it is. Removing it forces the altered one
             // to be downloaded; remove() accepts a file that is not there.
             fs::remove(installation::get_installation(id)->launch_directory_path() / "versions/1.20.1/1.20.1.jar");
             return std::string();
         },
         "damaged", "1.20.1.jar"},
    };
    // Kept before any row runs, because one of them overwrites the shared config. The loop puts it
    // back after each row.
    const std::string java = config::common_config::COMMON_CONFIG->lock()->minecraft_settings.java_settings.java_path.value_or("");
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Earlier rows leave their events in the window, and the check below wants exactly one
        // error from this row.
        window->clear();
        const std::string id = add_installation(row.name);
        const std::string subject = row.provoke(id);
        block_on(launch_minecraft_task(id, std::nullopt, std::nullopt));
        const auto payloads = window->payloads("game:error");
        ASSERT_EQ(payloads.size(), 1u);
        const json::Value error = json::parse(payloads[0]);
        EXPECT_EQ(error.find("kind") ? error.find("kind")->as_string() : "", row.kind) << payloads[0];
        // A row that returns no path expects an event without a subject.
        EXPECT_EQ(error.find("subject") ? error.find("subject")->as_string() : "", subject) << payloads[0];
        EXPECT_NE(error.find("message")->as_string().find(row.says), std::string::npos) << payloads[0];
        EXPECT_EQ(states(id).back(), "Idle");
        // What the next row needs back: a Java and the published files.
        config::common_config::COMMON_CONFIG->lock()->minecraft_settings.java_settings.java_path = java;
        server.route("/client.jar", Reply::text(client_jar));
        const fs::path libraries = installation::get_installation(id)->launch_directory_path() / "libraries";
        // Removing the link leaves the disk behind it alone. Without this step the next row would
        // also try to write its libraries to the read-only disk.
        if (fs::is_symlink(libraries)) fs::remove(libraries);
    }
}

TEST_F(Launch, ALoaderWithoutBuildIsRefusedBeforeAnyRequest) {
    serve_clickable_game();
    for (const std::optional<std::string>& build : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        // Both rounds share one window, so it is cleared to leave just this round's error to
        // compare.
        window->clear();
        auto record = Installation::make("Loader", "1.20.1");
        record.modloader = installation::model::Modloader{installation::model::LoaderType::Fabric, build};
        const std::string id = installation::add_installation(record).id;
        block_on(launch_minecraft_task(id, std::nullopt, std::nullopt));
        EXPECT_EQ(game_errors(), std::vector<std::string>{"Required data is missing: the Fabric build to install"});
        EXPECT_EQ(states(id).back(), "Idle");
        EXPECT_FALSE(has_event("installation:played_time"));
    }
    // Counted after both rounds: the missing build is noticed before the version document is even
    // requested.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Launch, ConnectedLaunchLeavesTheStoredServerAlone) {
    serve_version({"out:Setting user: Player", "exit:0"});
    const std::string id = add_installation();
    block_on(start_minecraft_connected(id, "play.example.org"));
    ASSERT_TRUE(eventually([&] { return has_event("profile:played_time"); }));
    // The address belongs to this one launch. Had it been written to the stored record, later
    // ordinary launches would join that server too.
    EXPECT_FALSE(installation::get_installation(id)->other_settings.server);
}

TEST_F(Launch, JfrOptionsFollowTheInstallationsOwnJvmArguments) {
    // A Java that is not there stops the launch right after the options are set.
    config::common_config::COMMON_CONFIG->lock()->minecraft_settings.java_settings.java_path =
        (tmp / "no-java").string();
    serve_clickable_game();
    for (const std::optional<std::string>& own : {std::optional<std::string>{}, std::optional<std::string>{"-Xss2M"}}) {
        auto record = Installation::make("With blanks", "1.20.1");
        // The blank in the folder name gets into the options that carry this path, which brings
        // the quoting under test.
        record.game_directory = (tmp / "game dir").string();
        record.java_settings.java_args = own;
        // The manager is built directly, because the test has to look at its own copy of the
        // installation after the run.
        GameManager manager(record, stored_account(), ProfilerKind::Jfr);
        // The settings are copied and the lock is released at the end of this statement, so it is
        // not held while run() works.
        const auto settings = *config::common_config::COMMON_CONFIG->lock();
        // The failure is expected. By the time it is thrown, the arguments checked below have been
        // set.
        EXPECT_THROW(block_on(manager.run(settings)), bootstrap::error::ClientBootstrapError);
        const auto options = profiler::jfr_args(tmp / "game dir");
        std::string expected = own ? *own + " " : "";
        for (std::size_t i = 0; i < options.size(); ++i) {
            const bool blank = options[i].find(' ') != std::string::npos;
            // The installation's own arguments come first, then the options, separated by single
            // spaces, with single quotes around any that hold a blank. With -Xss2M and the options
            // a and b c, the result is -Xss2M a 'b c'.
            expected += (i ? " " : "") + (blank ? "'" + options[i] + "'" : options[i]);
        }
        EXPECT_EQ(manager.installation.java_settings.java_args, expected);
    }
}

TEST(RollbackWindow, SeventyTwoHoursAfterTheUpdateIsTheLastMomentOfTheOffer) {
    using installation::snapshot::kRollbackWindowMs;
    using installation::snapshot::within_rollback_window;
    // The limit itself is included: a difference of exactly the window still passes, and one
    // millisecond more does not.
    EXPECT_TRUE(within_rollback_window(1000 + kRollbackWindowMs, 1000));
    EXPECT_FALSE(within_rollback_window(1001 + kRollbackWindowMs, 1000));
    EXPECT_TRUE(within_rollback_window(1000, 5000));  // applied in the future counts as now
}

TEST(PlayedTime, AClockSetBackCountsNothing) {
    EXPECT_EQ(elapsed_ms(5000, 7500), 2500u);
    // 4000 minus 5000 would wrap around to a huge number in unsigned arithmetic, so an end before
    // the start has to give 0.
    EXPECT_EQ(elapsed_ms(5000, 4000), 0u);
}

TEST(GameStateCommand, StopWithoutALaunchStillAnnouncesIdleAndClearsTheProgress) {
    wrenfold::testing::ScopedRecordingWindow window;
    // Uses no fixture, so this confirms that earlier tests have left no session behind.
    EXPECT_TRUE(block_on(get_game_state()).empty());
    block_on(stop_minecraft("nothing-running"));
    EXPECT_EQ(window->payloads("game_manager:state"), std::vector<std::string>{R"(["nothing-running","Idle"])"});
    // The stop announces both events without checking for a launch, so a page with stale state is
    // put right as well.
    EXPECT_EQ(window->payloads("downloader:progress"), std::vector<std::string>{"null"});
}

}  // namespace
}  // namespace wrenfold::game
