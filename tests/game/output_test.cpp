/*
 * Exercises the store that keeps the output of launched games and announces it to the window. A
 * run is opened with begin_run, marked by game_started, filled through add_line by installation id
 * and closed with end_run, while snapshot reads back what is kept. That store is shared by the
 * whole process, so the fixture resets it before and after each test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/output.hpp"
#include "platform/json/codec.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::game::output {
namespace {

class GameOutput : public ::testing::Test {
  protected:
    void SetUp() override { reset_for_tests(); }
    void TearDown() override { reset_for_tests(); }
};

std::vector<std::string> texts(const Run& run) {
    std::vector<std::string> out;
    for (const auto& l : run.lines) out.push_back(l.text);
    return out;
}

TEST_F(GameOutput, EachLaunchKeepsItsOwnLinesAndSaysWhoseTheyAre) {
    // Has to exist before the first run begins, or the events checked below would not be recorded.
    testing::ScopedRecordingWindow window;
    const auto first = begin_run("long", "Long Game", 1000);
    game_started("long");
    add_line("long", "Setting user: Player");
    const auto second = begin_run("shaky", "Shaky Game", 1000);
    add_line("shaky", "Loading Fabric");
    add_line("long", "Done");
    // A line nobody's launch wrote (an installer's) goes out bare.
    add_line("other", "installing");

    const auto s = snapshot();
    ASSERT_EQ(s.runs.size(), 2u);
    EXPECT_EQ(s.runs[0].run, first);
    EXPECT_EQ(s.runs[0].name, "Long Game");
    EXPECT_EQ(texts(s.runs[0]), (std::vector<std::string>{"Setting user: Player", "Done"}));
    EXPECT_EQ(texts(s.runs[1]), (std::vector<std::string>{"Loading Fabric"}));
    // One counter numbers the lines of all runs: "Done" is the second line of its run but has
    // number 3. The line from "other" belongs to no run and takes no number.
    EXPECT_EQ(s.last_seq, 3u);
    EXPECT_EQ(window->payloads("game:log"),
              (std::vector<std::string>{line_payload(first, 1, "Setting user: Player"), line_payload(second, 2, "Loading Fabric"),
                                        line_payload(first, 3, "Done"), R"("installing")"}));
    ASSERT_EQ(window->payloads("game:run").size(), 2u);
    EXPECT_NE(window->payloads("game:run")[1].find(R"("name":"Shaky Game")"), std::string::npos);

    // Only a started game that has not ended runs.
    auto running = running_games();
    // "shaky" has begun a run and written a line, yet does not count because game_started was not
    // called for it.
    ASSERT_EQ(running.size(), 1u);
    EXPECT_EQ(running[0].installation_id, "long");
    end_run(first);
    EXPECT_TRUE(running_games().empty());
    // An ended launch keeps its lines for a console opened after it; the
    // next launch of the installation is a run of its own.
    add_line("long", "after the end");
    EXPECT_EQ(texts(snapshot().runs[0]), (std::vector<std::string>{"Setting user: Player", "Done"}));
}

TEST_F(GameOutput, KeepsTheNewestRowsOfARunAndTheNewestRuns) {
    const auto run = begin_run("a", "A", 1);  // raised to the smallest row limit
    for (int i = 0; i < 150; ++i) add_line("a", "line " + std::to_string(i));
    auto s = snapshot();
    ASSERT_EQ(s.runs[0].lines.size(), kMinRows);
    EXPECT_EQ(s.runs[0].lines.front().text, "line 50");
    EXPECT_EQ(s.runs[0].dropped, 50u);
    // A line longer than the bound is cut.
    add_line("a", std::string(kLineBytes * 2, 'x'));
    // The 64 spare bytes leave room for a short addition to the cut text.
    EXPECT_LT(snapshot().runs[0].lines.back().text.size(), kLineBytes + 64);
    end_run(run);

    // Three runs more than the limit push out the oldest ones, including the run of "a".
    for (std::size_t i = 0; i < kKeptRuns + 3; ++i) end_run(begin_run("b", "B", 100));
    s = snapshot();
    EXPECT_EQ(s.runs.size(), kKeptRuns);
    EXPECT_NE(s.runs.front().run, run);
}

TEST_F(GameOutput, TheSnapshotReadsAsThePageExpects) {
    begin_run("a", "A \"quoted\"", 100);
    add_line("a", "x");
    const auto text = json::to_text(snapshot());
    EXPECT_NE(text.find(R"("id":"a")"), std::string::npos) << text;
    // A line's `text` member is written under the key "line", which readers of the JSON depend on.
    EXPECT_NE(text.find(R"("lines":[{"seq":1,"line":"x"}])"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("last_seq":1)"), std::string::npos) << text;
}

}  // namespace
}  // namespace wrenfold::game::output
