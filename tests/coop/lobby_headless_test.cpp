#include <gtest/gtest.h>

#include <chrono>

#include "installation/registry.hpp"
#include "platform/json/codec.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/headless.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::coop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::coop::CoopFake;
using testing::coop::create_response_json;
using testing::http::Reply;

// A launcher home with the installation "inst" and a signed-in backend account.
void prepare(const fs::path& home) {
    const fs::path launcher = home / "data" / ".wrenfold";
    installation::InstallationConfiguration registry;
    auto i = installation::Installation::make("inst", "1.21");
    i.id = "inst";
    registry.installations.push_back(i);
    testing::write_file(launcher / "installations.json", json::to_text(registry));
    testing::social::seed_backend_account("FAKETOKEN-coop-headless", launcher / "profiles.json");
}

std::vector<std::string> payloads(const testing::HeadlessRun& run, std::string_view event) {
    std::vector<std::string> out;
    for (const auto& l : run.lines)
        if (const auto* e = l.find("event"); e && e->is_string() && e->as_string() == event)
            out.push_back(json::to_text(*l.find("payload")));
    return out;
}

TEST(CoopHeadless, CreateRefuseAndASilentServiceAtExit) {
    testing::TempDir home("coop-headless");
    prepare(home.path());
    CoopFake coop;
    coop.route("/lobbies", Reply::json(create_response_json("sessiona0001")));
    // The service never answers the release at exit.
    coop.route("/lobbies/sessiona0001", Reply::status(204).after(30s));
    const auto services = testing::services_file(home.path(), {{"backend", coop.origin()}});

    testing::HeadlessSession s(home.path(), {"--services", services.string(), "--wait-started"});
    s.send(R"({"id":1,"cmd":"create_lobby","args":{"installationId":"inst"}})");
    ASSERT_TRUE(s.wait_for_answer(1));
    s.send(R"({"id":2,"cmd":"create_lobby","args":{"installationId":"inst"}})");
    ASSERT_TRUE(s.wait_for_answer(2));
    const auto ended = std::chrono::steady_clock::now();
    const auto run = s.finish();
    const auto took = std::chrono::steady_clock::now() - ended;
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const auto* first = run.answer(1)->find("ok");
    ASSERT_TRUE(first) << json::to_text(*run.answer(1));
    const std::string snapshot = json::to_text(*first);
    EXPECT_NE(snapshot.find(R"("role":"host","session_id":"sessiona0001")"), std::string::npos) << snapshot;
    EXPECT_NE(snapshot.find(R"("server_address":"relay.test")"), std::string::npos);
    EXPECT_NE(snapshot.find(R"("players":[{"name":"FoldUser","uuid":""}],"player_count":1)"), std::string::npos);
    EXPECT_EQ(testing::error_of(run.answer(2)), "lobby.join.alreadyInLobby");
    EXPECT_EQ(payloads(run, "lobby:state"), (std::vector<std::string>{snapshot, snapshot}));
    for (const auto& l : run.lines) EXPECT_EQ(json::to_text(l).find(testing::coop::kHostToken), std::string::npos);

    // The release was asked for, and the exit did not wait for its answer.
    EXPECT_EQ(coop.requests("/lobbies/sessiona0001").size(), 1u);
    EXPECT_LT(took, 10s);
}

}  // namespace
}  // namespace wrenfold::coop
