#include "installation/busy.hpp"

#include <atomic>
#include <latch>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "game/launch_state.hpp"
#include "installation/commands.hpp"
#include "installation/fixture.hpp"
#include "ipc/invoke.hpp"

namespace wrenfold::installation {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// The answer key of a refusal, or "" when the call went through.
template <class F>
std::string refusal_of(F&& call) {
    try {
        call();
    } catch (const Error& e) {
        return e.what();
    }
    return "";
}

// What stands on the installation while another operation asks.
enum class Standing { Nothing, Install, Change, Copy, Launch };

struct Ask {
    const char* name;
    Standing standing;
    // An update, a reinstall or a restore; a copy; a removal; a launch.
    std::string change, copy, removal, launch;
};

void PrintTo(const Ask& ask, std::ostream* os) {
    *os << ask.name;
}

class BusyInstallations : public testing::InstallationTest, public ::testing::WithParamInterface<Ask> {
  protected:
    void TearDown() override {
        game::set_game_state("Held", std::nullopt);
        InstallationTest::TearDown();
    }
};

INSTANTIATE_TEST_SUITE_P(
    Holders, BusyInstallations,
    ::testing::Values(Ask{"nothing", Standing::Nothing, "", "", "", ""},
                      Ask{"install", Standing::Install, "inst.busy.installing", "inst.busy.installing",
                          "inst.busy.installing", "inst.busy.installing"},
                      Ask{"change", Standing::Change, "inst.busy.changing", "inst.busy.changing",
                          "inst.busy.changing", "inst.busy.changing"},
                      // A copy only reads: copies and launches go beside it, nothing that changes the files.
                      Ask{"copy", Standing::Copy, "inst.busy.copying", "", "inst.busy.copying", ""},
                      Ask{"launch", Standing::Launch, "inst.busy.launching", "", "inst.busy.launching", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(BusyInstallations, EachOperationStandsBackForWhatHoldsTheInstallation) {
    const Ask& ask = GetParam();
    const std::string id = add_installation(Installation::make("Held", "1.21")).id;
    ASSERT_EQ(id, "Held");
    write_file(installs / id / "mods" / "a.jar", "a jar");
    std::optional<Hold> holding;
    switch (ask.standing) {
        case Standing::Nothing:
            break;
        case Standing::Install:
            holding.emplace(id, Busy::Installing);
            break;
        case Standing::Change:
            holding.emplace(id, Busy::Changing, Hold::UnlessBusy{});
            break;
        case Standing::Copy:
            holding.emplace(id, Busy::Copying, Hold::UnlessBusy{});
            break;
        case Standing::Launch:
            game::set_game_state(id, game::GameState::Downloading);
            break;
    }
    const auto args = R"({"id":")" + id + R"(","snapshotId":"none"})";

    EXPECT_EQ(refusal_of([&] { Hold(id, Busy::Changing, Hold::UnlessBusy{}); }), ask.change);
    // The restore command holds the same way: a launch or an update under way refuses it.
    if (!ask.change.empty()) {
        const auto restore = ipc::invoke("restore_installation_snapshot", args);
        EXPECT_FALSE(restore.ok());
        EXPECT_EQ(restore.error_text(), ask.change);
    }
    const auto copy = ipc::invoke("copy_installation", R"({"id":")" + id + R"("})");
    EXPECT_EQ(copy.ok() ? "" : copy.error_text(), ask.copy) << copy.json;
    EXPECT_EQ(refusal_of([&] { refuse_if_busy(id, Asking::Launch); }), ask.launch);
    EXPECT_EQ(refusal_of([&] { refuse_if_busy(id, Asking::Removal); }), ask.removal);
    const auto removal = ipc::invoke("remove_installation", R"({"id":")" + id + R"("})");
    EXPECT_EQ(removal.ok() ? "" : removal.error_text(), ask.removal) << removal.json;

    // What was refused left the installation as it was, and a copy made is whole.
    if (!ask.removal.empty()) {
        ASSERT_TRUE(get_installation(id));
        EXPECT_EQ(testing::read_file(installs / id / "mods" / "a.jar"), "a jar");
    }
    if (copy.ok()) {
        const auto made = json::read<Installation>(json::parse(copy.json));
        EXPECT_EQ(testing::read_file(made.game_directory_path() / "mods" / "a.jar"), "a jar");
    }
    // Once the holder has gone, the copy's hold is gone with its copy.
    holding.reset();
    game::set_game_state(id, std::nullopt);
    if (get_installation(id)) {
        EXPECT_EQ(refusal_of([&] { Hold(id, Busy::Changing, Hold::UnlessBusy{}); }), "");
    }
}

// Two operations that ask at the same moment: one holds, the other is
// refused, however their steps interleave.
TEST(BusyHolds, OfTwoArrivingTogetherOneHoldsAndTheOtherIsRefused) {
    struct Pair {
        const char* name;
        Busy first, second;
        int holders;  // how many may hold at once
    };
    const Pair pairs[] = {
        {"update and restore", Busy::Changing, Busy::Changing, 1},
        {"copy and update", Busy::Copying, Busy::Changing, 1},
        {"two copies", Busy::Copying, Busy::Copying, 2},
    };
    for (const Pair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        constexpr int kRounds = 2000;
        int wrong = 0;
        for (int round = 0; round < kRounds && wrong == 0; ++round) {
            std::latch start(2);
            std::latch asked(2);
            std::atomic<int> holding{0};
            const auto ask = [&](Busy what) {
                start.arrive_and_wait();
                std::optional<Hold> hold;
                try {
                    hold.emplace("Together", what, Hold::UnlessBusy{});
                    ++holding;
                } catch (const Error&) {
                }
                // Both hold what they got until both have asked.
                asked.arrive_and_wait();
            };
            std::thread a(ask, pair.first);
            std::thread b(ask, pair.second);
            a.join();
            b.join();
            if (holding.load() != pair.holders) ++wrong;
        }
        EXPECT_EQ(wrong, 0);
        EXPECT_FALSE(held("Together"));
    }
}

}  // namespace
}  // namespace wrenfold::installation
