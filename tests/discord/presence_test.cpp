/*
 * Drives the Discord presence worker through its public calls and its job queue, against a fake
 * Discord that listens on a socket in a temporary directory. A call offers a job to a bounded
 * queue, one worker takes the jobs in order, connects when it has to, and sends activities that
 * the fake records. Tests wait for the fake or the log to show a result, since the worker runs on
 * its own thread. The settings, timings, application id and queue are shared by the process, so
 * the fixture sets them before each test and lets the worker become idle afterwards.
 */
#include "discord/discord.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "config/commands.hpp"
#include "config/common_config.hpp"
#include "support/discord/fake_discord.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::discord {
namespace {

using testing::discord::FakeDiscord;
using namespace std::chrono_literals;

constexpr const char* kAppId = "1234567890123456789";

// Discord's sockets live in a runtime directory of the test's own.
class Presence : public ::testing::Test {
  protected:
    Presence() {
        // Both variables point to the test's directory, so the search for a socket does not reach
        // a Discord that runs on the machine.
        env.set("XDG_RUNTIME_DIR", runtime_dir.path().string()).set("TMPDIR", runtime_dir.path().string());
        replace_application_id(std::string(kAppId));
        replace_site_url("https://wrenfold.example/");
        // A 20 ms pause makes the five connection attempts quick. The 1500 ms I/O time-out is the
        // upper bound that the stalled-close test compares with.
        replace_timings({.retry_pause = 20ms, .io_timeout = 1500ms});
        auto settings = config::common_config::COMMON_CONFIG->lock();
        settings->show_discord = true;
        settings->language = "en-US";
    }

    // The worker finishes what it has (no fake is left to stall it), so it is
    // idle when the test's objects go.
    void TearDown() override {
        // Without a queue no worker was started, and offering a job here would start one.
        if (!jobs_created()) return;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            // Made anew on each pass, because the promise is moved into the job even when the
            // offer is refused.
            std::promise<void> ack;
            auto done = ack.get_future();
            // The offer fails while the queue is full, hence the retries until the deadline. Once
            // accepted, the job waits behind the earlier ones, so its acknowledgement means that
            // those are done too.
            if (offer(Job{Job::Clear{std::move(ack)}})) {
                done.wait_until(deadline);
                return;
            }
            std::this_thread::sleep_for(50ms);
        }
    }

    static void set_language(std::string language) {
        config::common_config::COMMON_CONFIG->lock()->language = std::move(language);
    }

    // The details of the activities the fake has seen.
    static std::vector<std::string> shown(const FakeDiscord& fake) {
        std::vector<std::string> out;
        // A null activity is how a clear arrives; it is shown as "<clear>" so that tests can check
        // its place in the sequence.
        for (const auto& a : fake.activities()) out.push_back(a.is_null() ? "<clear>" : a.value("details", ""));
        return out;
    }

    static bool shows(const FakeDiscord& fake, std::size_t count) { return fake.activities().size() >= count; }

    // Polls for up to 20 s, since the worker writes its lines from another thread and a test may
    // ask before they exist.
    bool logged(const std::string& text, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (logs.matching(text).size() < count) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }

    // Members are destroyed in reverse order, so the environment is restored before the directory
    // it pointed to is removed.
    testing::TempDir runtime_dir{"xdg"};
    testing::http::ScopedEnv env;
    testing::LogCapture logs;
};

TEST_F(Presence, ConnectShowsTheHomeStatusInTheInterfaceLanguage) {
    FakeDiscord fake(runtime_dir.path(), 3);
    // The pt-BR and empty entries check the fallback: a language without a translation of its own
    // gets the Russian text, not the English one.
    const std::pair<std::string, std::string> cases[] = {
        {"en-US", "In the main menu"}, {"pt-BR", "В главном меню"}, {"", "В главном меню"}, {"uk-UA", "У головному меню"}};
    std::size_t n = 0;
    for (const auto& [language, text] : cases) {
        set_language(language);
        const auto before = std::chrono::system_clock::now();
        ASSERT_TRUE(offer(Job{Job::Connect{}}));
        // The list of activities only grows here, so pass n waits for n + 1 entries and then reads
        // entry n: the first waits for one and reads index 0.
        ASSERT_TRUE(fake.wait_until([&](const FakeDiscord& f) { return shows(f, n + 1); })) << language;
        const auto activity = fake.activities()[n++];
        EXPECT_EQ(activity.value("details", ""), text) << language;
        EXPECT_EQ(activity["assets"], (nlohmann::json{{"large_image", "icon"}, {"large_text", "Wrenfold"}}));
        const auto start = activity["timestamps"]["start"].get<std::int64_t>();
        // The start is in whole seconds, as is the time taken before the offer; the extra second
        // leaves room for rounding.
        EXPECT_GE(start, std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count() - 1);
        // Just a start and no end, so Discord counts the time elapsed.
        EXPECT_EQ(activity["timestamps"].size(), 1u);
        ASSERT_EQ(activity["buttons"].size(), 1u);
        EXPECT_EQ(activity["buttons"][0]["url"], "https://wrenfold.example/");
        EXPECT_FALSE(activity.contains("state"));
    }
    EXPECT_EQ(fake.activities()[0]["buttons"][0]["label"], "Download Wrenfold");
    EXPECT_EQ(fake.activities()[1]["buttons"][0]["label"], "Скачать Wrenfold");
    // Index 3 is the uk-UA case. Index 2, the empty language, is left out because its label would
    // repeat the fallback checked at index 1.
    EXPECT_EQ(fake.activities()[3]["buttons"][0]["label"], "Завантажити Wrenfold");

    // One connection served every update; its handshake named the application.
    EXPECT_EQ(fake.connections(), 1u);
    const auto first = fake.frames().front();
    // Opcode 0 is the handshake of Discord's IPC protocol, and opcode 1, checked below, is an
    // ordinary command frame.
    EXPECT_EQ(first.opcode, 0u);
    EXPECT_EQ(first.body, (nlohmann::json{{"v", 1}, {"client_id", kAppId}}));
    for (const auto& f : fake.frames())
        if (f.opcode == 1) {
            EXPECT_EQ(f.body["args"]["pid"], ::getpid());
            // 36 characters is the length of a UUID in text form: 32 hexadecimal digits and four
            // hyphens.
            EXPECT_EQ(f.body["nonce"].get<std::string>().size(), 36u);
        }
    EXPECT_EQ(logs.matching("discord: connected to IPC").size(), 1u);
}

TEST_F(Presence, SavedSettingsWithDiscordOnConnect) {
    FakeDiscord fake(runtime_dir.path());
    auto settings = config::common_config::COMMON_CONFIG->copy();
    settings.show_discord = true;
    // No job is offered here: saving the settings with the presence turned on has to queue the
    // connection itself.
    testing::http::run(config::save_common_config(std::move(settings)));
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 1); }));
    EXPECT_EQ(shown(fake), std::vector<std::string>{"In the main menu"});
}

TEST_F(Presence, PageKeysAreTranslatedAndUnknownKeysShownAsTheyAre) {
    FakeDiscord fake(runtime_dir.path());
    replace_site_url(std::nullopt);
    testing::http::run(discord_set_activity("discord.status.settings"));
    // Not a known key, as the full form would be "discord.status.home", so it is shown unchanged
    // instead of being dropped.
    testing::http::run(discord_set_activity("home"));
    discord_ipc_set_activity("Играет в Survival");
    // Three activities and no home status before them: an update makes the worker connect by
    // itself, without a Connect job.
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 3); }));
    EXPECT_EQ(shown(fake), (std::vector<std::string>{"In settings", "home", "Играет в Survival"}));
    EXPECT_FALSE(fake.activities()[0].contains("buttons"));  // no site, no button
}

TEST_F(Presence, WithShowDiscordOffNothingIsQueuedAndNoWorkerStarts) {
    config::common_config::COMMON_CONFIG->lock()->show_discord = false;
    discord_ipc_set_activity("Запускает X");
    testing::http::run(discord_set_activity("discord.status.home"));
    // The setting is checked before the queue is created, so neither call leaves a trace.
    EXPECT_FALSE(jobs_created());

    // The close request still clears: the worker, not connected, answers at once.
    const auto t0 = std::chrono::steady_clock::now();
    discord_ipc_disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kClearBudget);
    EXPECT_TRUE(jobs_created());
    // A worker that is not connected clears without trying to connect, so not even a failed
    // attempt is logged.
    for (const auto& r : logs.records()) EXPECT_NE(r.target, "discord") << r.message;
}

TEST_F(Presence, TheCloseClearsAndSaysGoodbyeWithinTheBudget) {
    FakeDiscord fake(runtime_dir.path());
    offer(Job{Job::Connect{}});
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 1); }));
    const auto t0 = std::chrono::steady_clock::now();
    discord_ipc_disconnect();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kClearBudget);
    // Needs no wait: the disconnect returns after the worker has acknowledged the clear, and by
    // then the fake has seen it.
    EXPECT_EQ(shown(fake), (std::vector<std::string>{"In the main menu", "<clear>"}));
    // Opcode 2 is the closing frame. The worker sends it after the acknowledgement, so unlike the
    // clear it may arrive a little later.
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return f.frames().back().opcode == 2; }));
    EXPECT_TRUE(logs.matching("shutdown budget").empty());

    // The next update connects again.
    discord_ipc_set_activity("В главном меню");
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 3); }));
    EXPECT_EQ(fake.connections(), 2u);
}

TEST_F(Presence, AStalledDiscordGivesTheShutdownBudgetWarning) {
    FakeDiscord fake(runtime_dir.path());
    offer(Job{Job::Connect{}});
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 1); }));
    // Set after the first activity has arrived, so the connection is healthy and the clear is the
    // request that gets no answer.
    fake.set_mode(FakeDiscord::Mode::Stall);
    const auto t0 = std::chrono::steady_clock::now();
    discord_ipc_disconnect();
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The lower bound shows that the call waited the whole budget before it gave up.
    EXPECT_GE(waited, kClearBudget);
    EXPECT_LT(waited, 1500ms);  // bounded by the budget, not by the stalled read
    EXPECT_EQ(logs.matching("discord: presence was not cleared within the shutdown budget").size(), 1u);
    // The worker gives up on its read after the I/O time-out and still closes.
    EXPECT_TRUE(logged("discord: failed to read clear_activity response: timed out waiting for Discord"));
}

TEST_F(Presence, EightJobsWaitAndTheNinthIsDropped) {
    FakeDiscord fake(runtime_dir.path());
    fake.set_mode(FakeDiscord::Mode::Stall);
    // A longer time-out than the fixture's keeps the worker in the handshake while the nine offers
    // below are made; if it gave up early, it would take jobs and free places.
    replace_timings({.retry_pause = 20ms, .io_timeout = 3000ms});
    ASSERT_TRUE(offer(Job{Job::Connect{}}));
    // The worker is inside the handshake, waiting on the stalled fake.
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return !f.frames().empty(); }));
    // The Connect job has already left the queue, so all eight places are free: t0 to t7 fit and
    // the next one does not.
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(offer(Job{Job::SetActivity{"t" + std::to_string(i)}})) << i;
    EXPECT_FALSE(offer(Job{Job::SetActivity{"dropped"}}));
    const auto busy = logs.matching("discord: IPC worker is busy, dropping the request");
    ASSERT_EQ(busy.size(), 1u);
    EXPECT_EQ(busy[0].level, spdlog::level::warn);
    EXPECT_EQ(busy[0].target, "discord");
}

TEST_F(Presence, ARestartedDiscordGetsOneReconnectAndTheText) {
    FakeDiscord fake(runtime_dir.path());
    offer(Job{Job::Connect{}});
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 1); }));
    // The restart breaks the connection without telling the worker, which finds out when it sends
    // the next update. It then reconnects once and sends the same text again.
    fake.stop();
    fake.start();
    discord_ipc_set_activity("Играет в Survival");
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 2); }));
    EXPECT_EQ(shown(fake), (std::vector<std::string>{"In the main menu", "Играет в Survival"}));
    EXPECT_EQ(fake.connections(), 2u);
    EXPECT_EQ(logs.matching("discord: failed to set activity, attempting reconnect: ").size(), 1u);
    EXPECT_EQ(logs.matching("discord: connected to IPC").size(), 2u);
    // This text belongs to a failure of the second try, which must not happen here.
    EXPECT_TRUE(logs.matching("after reconnect").empty());
}

TEST_F(Presence, WithoutDiscordFiveAttemptsFourRetryLinesAndTheFailure) {
    offer(Job{Job::Connect{}});
    ASSERT_TRUE(logged("discord: failed to connect after 5 attempts"));
    std::vector<std::string> retries;
    for (const auto& r : logs.matching("discord: retrying connection")) {
        retries.push_back(r.message);
        EXPECT_EQ(r.level, spdlog::level::info);
    }
    // A retry line is written between two attempts, so five attempts give four lines, while the
    // failure below appears five times, once per attempt.
    EXPECT_EQ(retries, (std::vector<std::string>{
                           "discord: retrying connection (1/5)", "discord: retrying connection (2/5)",
                           "discord: retrying connection (3/5)", "discord: retrying connection (4/5)"}));
    EXPECT_EQ(logs.matching("discord: failed to connect: no Discord IPC socket found").size(), 5u);

    // A Discord started later is found by the next page change, in one attempt.
    FakeDiscord fake(runtime_dir.path(), 9);
    testing::http::run(discord_set_activity("discord.status.news"));
    ASSERT_TRUE(fake.wait_until([](const FakeDiscord& f) { return shows(f, 1); }));
    EXPECT_EQ(shown(fake), (std::vector<std::string>{"Reading the news"}));
}

TEST_F(Presence, ASocketOfAnotherUserIsNotDiscord) {
    FakeDiscord fake(runtime_dir.path());
    // Giving a file to another user needs root rights on Linux, so without them the test stops
    // here. The fake still listens, and the owner is the one thing that rules it out.
    ASSERT_EQ(::chown(fake.socket_path().c_str(), 65534, 65534), 0);
    discord_ipc_set_activity("x");
    ASSERT_TRUE(logged("discord: failed to connect: no Discord IPC socket found"));
    EXPECT_EQ(fake.connections(), 0u);
}

TEST_F(Presence, ABuildWithoutApplicationIdCannotCreateTheClient) {
    // Discord is present and reachable, so the missing id is the sole reason why no connection is
    // made.
    FakeDiscord fake(runtime_dir.path());
    replace_application_id(std::nullopt);
    discord_ipc_set_activity("x");
    ASSERT_TRUE(logged("discord: failed to create IPC client: no Discord application id in this build"));
    EXPECT_EQ(fake.connections(), 0u);
}

}  // namespace
}  // namespace wrenfold::discord
