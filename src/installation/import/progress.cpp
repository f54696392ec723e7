/*
 * Sends the state of a running import to the page as JSON, one event per call, and does nothing
 * without a main window.
 */
#include "installation/import/progress.hpp"

#include "platform/log.hpp"
#include "util/window/window.hpp"

namespace wrenfold::installation::import::progress {

void emit(std::string_view operation_id, std::uint32_t current, std::uint32_t total, Phase phase) {
    util::window::with_main_window([&](util::window::Window* window) {
        if (!window) return;
        // Caught here so that a page that cannot be reached does not end the import reporting to
        // it.
        try {
            window->emit("import:progress",
                         json::to_text(ImportProgress{std::string(operation_id), current, total, phase}));
        } catch (const std::exception& e) {
            static const auto log = log::get("installation::import::progress");
            log->warn("Failed to emit import progress for {}: {}", operation_id, e.what());
        }
    });
}

}  // namespace wrenfold::installation::import::progress
