#pragma once

// What the start is busy with, for the page that waits for it: each step is
// kept and announced ("launcher:start_step") as it begins, so that a start
// held by a slow disk or a long recovery says what it waits for.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/json/codec.hpp"

namespace wrenfold::main {

enum class StartStep { Versions, Installations, Recovery, Store, Services, Window };

// The step's name as the page knows it ("installations").
std::string_view name(StartStep step);

// The step under way, numbered so that the page keeps the newest of an
// answer and an event that cross.
struct StartStepState {
    std::string step;
    std::uint64_t seq = 0;
    static constexpr std::string_view json_name = "StartStepState";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&StartStepState::step>("step"), json::field<&StartStepState::seq>("seq")};
    }
    bool operator==(const StartStepState&) const = default;
};

// Records the step that begins and tells the window, when there is one.
void begin_start_step(StartStep step);

StartStepState current_start_step();

}  // namespace wrenfold::main
