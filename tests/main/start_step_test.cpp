// What the start is busy with: kept for a page that asks, told to the one
// that listens, numbered so that the newest of the two wins.

#include "main/start_step.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/json/codec.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::main {
namespace {

TEST(StartStep, EachStepIsKeptAndToldInOrder) {
    testing::ScopedRecordingWindow window;
    const auto before = current_start_step();
    std::vector<std::string> told;
    const StartStep steps[] = {StartStep::Versions, StartStep::Installations, StartStep::Recovery,
                               StartStep::Store,    StartStep::Services,      StartStep::Window};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        begin_start_step(steps[i]);
        const StartStepState expected{std::string(name(steps[i])), before.seq + i + 1};
        EXPECT_EQ(current_start_step(), expected);
        told.push_back(json::to_text(expected));
    }
    EXPECT_EQ(window->payloads("launcher:start_step"), told);
    EXPECT_EQ(told[1], R"({"step":"installations","seq":)" + std::to_string(before.seq + 2) + "}");
}

}  // namespace
}  // namespace wrenfold::main
