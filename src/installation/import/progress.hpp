#pragma once

// The "import:progress" event that launcher and archive imports send to the
// page while they run.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace wrenfold::installation::import::progress {

enum class Phase { Reading, Extracting, Copying, Done };

constexpr auto json_enum(Phase*) {
    return json::strict_enum<Phase>({{Phase::Reading, "reading"},
                                     {Phase::Extracting, "extracting"},
                                     {Phase::Copying, "copying"},
                                     {Phase::Done, "done"}});
}

struct ImportProgress {
    std::string id;
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    Phase phase = Phase::Reading;

    static constexpr std::string_view json_name = "ImportProgress";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ImportProgress::id>("id"), json::field<&ImportProgress::current>("current"),
                          json::field<&ImportProgress::total>("total"),
                          json::field<&ImportProgress::phase>("phase")};
    }
    bool operator==(const ImportProgress&) const = default;
};

// Sends one event to the main window when there is one; a failed send is
// logged, never reported. Safe from any thread.
void emit(std::string_view operation_id, std::uint32_t current, std::uint32_t total, Phase phase);

}  // namespace wrenfold::installation::import::progress
