#pragma once

// How the co-op modules tell the page what changed: an event that cannot be
// sent (no window yet, or gone) is logged, never a failure of the lobby work.

#include <string_view>

#include "platform/log.hpp"
#include "util/window/window.hpp"

namespace wrenfold::coop {

// Sends a co-op event to the main window; dropped while there is none.
template <class T>
void emit_event(std::string_view event, const T& payload) {
    try {
        util::window::emit(event, payload);
    } catch (const std::exception& e) {
        log::get("coop")->warn("Failed to emit {}: {}", event, e.what());
    }
}

}  // namespace wrenfold::coop
