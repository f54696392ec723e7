/*
 * Opens, reuses and closes the one console window, which is known by a fixed label. Its
 * description is built in the caller and then handed to the window thread, where the window is
 * looked up and either created or brought to the front. Both opening and closing do nothing when
 * there is no main window.
 */
#include "game/console.hpp"

#include <fmt/format.h>

#include "platform/log.hpp"
#include "platform/text.hpp"
#include "translation/translation.hpp"

namespace wrenfold::game {

util::window::WindowSpec console_window_spec(std::string_view installation_id, std::string_view installation_name,
                                             std::string_view language) {
    // Without a translation the title is "{}", which formats to the bare installation name.
    const auto title = translation::try_translate(language, "console.title").value_or("{}");
    return {
        .label = std::string(kConsoleLabel),
        .page = fmt::format("console.html?name={}&id={}", text::percent_encode(installation_name),
                            text::percent_encode(installation_id)),
        .title = fmt::format(fmt::runtime(title), installation_name),
        .width = 1080,
        .height = 608,
    };
}

void open_console_window(std::string installation_id, std::string installation_name, std::string_view language) {
    const auto window = util::window::main_window();
    if (!window) return;
    // Built before the hand-over because `language` is only a view; the lambda takes the finished
    // description with it and needs no view.
    auto spec = console_window_spec(installation_id, installation_name, language);
    // Looked up on the window thread, so two quick openings make one window.
    window->with_windows([spec = std::move(spec)](util::window::WindowHost& host) {
        // Each step is guarded on its own, so a title that cannot be set does not keep the window
        // from being shown and focused.
        const auto ignoring = [](auto&& f) {
            try {
                f();
            } catch (const std::exception&) {
            }
        };
        if (host.has_window(spec.label)) {
            // The window follows the game that opened it last.
            ignoring([&] { host.set_title(spec.label, spec.title); });
            ignoring([&] { host.show(spec.label); });
            ignoring([&] { host.unminimize(spec.label); });
            ignoring([&] { host.focus(spec.label); });
            return;
        }
        try {
            host.create(spec);
            log::get("game")->info("Console window opened");
        } catch (const std::exception& e) {
            // A console that cannot be created is only logged; the caller is not told.
            log::get("game")->error("Failed to open console window: {}", e.what());
        }
    });
}

void close_console_window() {
    const auto window = util::window::main_window();
    if (!window) return;
    window->with_windows([](util::window::WindowHost& host) {
        try {
            // An absent window is not an error, so closing twice is harmless.
            if (host.has_window(kConsoleLabel)) host.close(kConsoleLabel);
        } catch (const std::exception&) {
        }
    });
}

}  // namespace wrenfold::game
