// wrenfold: the launcher with its window.

#include <gio/gio.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "ipc/command.hpp"
#include "main/main_routine.hpp"
#include "main/page_policy.hpp"
#include "main/termination_signals.hpp"
#include "main/window_desktop_entry.hpp"
#include "main/window_events.hpp"
#include "main/window_setup.hpp"
#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/webview/shell.hpp"
#include "translation/translation.hpp"
#include "util/window/window.hpp"

#ifdef WRENFOLD_JOURNEY_WINDOW
#include "discord/discord.hpp"
#include "updater_support/updater_support.hpp"
#endif

namespace {

using namespace wrenfold;

constexpr const char* kAssetRoot = "/com/ketlo/wrenfold/assets";

#ifndef WRENFOLD_SOURCE_ICON
#define WRENFOLD_SOURCE_ICON ""
#endif

// The shell's windows by label; runs on the main thread only.
class ShellWindows final : public util::window::WindowHost {
  public:
    explicit ShellWindows(webview::App& app) : app_(app) {}
    bool has_window(std::string_view label) override { return app_.window(label) != nullptr; }
    void show(std::string_view label) override { get(label)->show(); }
    // show() also lifts a minimized GTK window.
    void unminimize(std::string_view label) override { get(label)->show(); }
    void focus(std::string_view label) override { get(label)->focus(); }
    void set_title(std::string_view label, const std::string& title) override { get(label)->set_title(title); }
    void close(std::string_view label) override { get(label)->close(); }
    void create(const util::window::WindowSpec& spec) override {
        webview::WindowConfig config;
        config.label = spec.label;
        config.title = spec.title;
        config.page = spec.page;
        config.width = spec.width;
        config.height = spec.height;
        app_.create_window(config);
    }

  private:
    std::shared_ptr<webview::Window> get(std::string_view label) {
        auto w = app_.window(label);
        if (!w) throw wrenfold::Error(fmt::format("webview window '{}' not found", label));
        return w;
    }
    webview::App& app_;
};


// The shell's description of the application.
webview::AppConfig app_config() {
    webview::AppConfig c;
    c.app_id = std::string(main::kApplicationId);
    // Not the deep-link scheme: a "wrenfold:" link must never reach the pages.
    c.asset_scheme = "wrenfold-app";
    c.resource_root = kAssetRoot;
    c.bridge_script = std::string(kAssetRoot) + "/bridge.js";
    c.deep_link_scheme = "wrenfold";
    c.content_security_policy = main::page_content_security_policy();
    c.local_image_roots = main::page_image_folders;
    c.shell_text = [](std::string_view key) {
        const std::string language = config::common_config::COMMON_CONFIG->lock()->language;
        return std::string(translation::try_translate(language, key).value_or(key));
    };
    c.main_window = {.label = std::string(main::kMainWindowLabel),
                     .title = "Wrenfold",
                     .page = "index.html",
                     .width = 1100,
                     .height = 700,
                     // Room for a 1280 × 720 screen's panels and title bar.
                     .min_width = 960,
                     .min_height = 600};
    return c;
}

// The context is the description plus the embedded pages it names; without
// them there is nothing to show.
void check_context(const webview::AppConfig& c) {
    for (const auto& path : {c.resource_root + "/" + c.main_window.page, c.bridge_script}) {
        GBytes* data = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!data) throw std::runtime_error(path + " is not embedded in the program");
        g_bytes_unref(data);
    }
}

class BridgeResponder final : public ipc::Responder {
  public:
    explicit BridgeResponder(std::shared_ptr<webview::Reply> r) : reply_(std::move(r)) {}
    void ok_json(std::string json) override { reply_->ok_json(std::move(json)); }
    void ok_bytes(std::vector<std::uint8_t> bytes) override { reply_->ok_bytes(std::move(bytes)); }
    void err_json(std::string json, ErrorClass kind, std::string subject) override {
        reply_->err_json(std::move(json), kind, subject);
    }

  private:
    std::shared_ptr<webview::Reply> reply_;
};

bool dispatch_from_page(webview::Request& req) {
    ipc::Invocation inv;
    inv.name = req.name;
    try {
        inv.args = json::parse(req.args_json);
    } catch (const std::exception& e) {
        req.reply->err_text(e.what(), {ErrorKind::Invalid, 0});
        return true;
    }
    inv.window = main::as_event_window(req.window);
    inv.responder = std::make_shared<BridgeResponder>(req.reply);
    if (!ipc::dispatch_command(std::move(inv)))
        req.reply->err_text(ipc::no_such_command(req.name), {ErrorKind::Unsupported, 0});
    return true;
}

std::filesystem::path data_folder(const std::string& app_id) {
    return std::filesystem::path(g_get_user_data_dir()) / app_id;
}

// Takes "--services FILE" out of the arguments and points the outside-origin
// entries it names elsewhere (tests and diagnosis, as the headless runner
// does); the rest, deep links among them, go on to the shell.
bool take_services_option(std::vector<char*>& args) {
    for (auto it = args.begin(); it != args.end(); ++it) {
        if (std::string_view(*it) != "--services") continue;
        if (std::next(it) == args.end()) {
            std::fprintf(stderr, "wrenfold: --services needs a file\n");
            return false;
        }
        try {
            config::origins::replace_from_file(*std::next(it));
        } catch (const std::exception& e) {
            std::fprintf(stderr, "wrenfold: %s\n", e.what());
            return false;
        }
        args.erase(it, it + 2);
        return true;
    }
    return true;
}

}  // namespace

int main(int argc_in, char** argv_in) {
    // Before any thread exists, so that no other thread reads the environment
    // while it changes, and every thread has the termination signals blocked.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    main::block_termination_signals();
#ifdef WRENFOLD_JOURNEY_WINDOW
    // The window journeys' own build of the program: their update fake signs
    // with the test's key and their Discord fake takes any application id.
    if (const char* key = std::getenv("WRENFOLD_JOURNEY_UPDATE_KEY"))
        wrenfold::updater_support::replace_update_public_key(std::string(key));
    if (const char* id = std::getenv("WRENFOLD_JOURNEY_DISCORD_APP_ID"))
        wrenfold::discord::replace_application_id(std::string(id));
#endif

    std::vector<char*> args(argv_in, argv_in + argc_in);
    if (!take_services_option(args)) return 2;
    int argc = static_cast<int>(args.size());
    args.push_back(nullptr);
    char** argv = args.data();

    const auto config = app_config();
    webview::App app(config);
#ifdef WRENFOLD_JOURNEY_WINDOW
    // A GTK call off the main loop fails the journey where it is made.
    webview::App::abort_on_wrong_thread(true);
#endif
    // A termination signal ends the launcher as a close of the main window
    // does, after the running operations are cancelled and settled.
    main::attach_window_end(app, [](std::function<void()> f) { webview::App::post(std::move(f)); });
    main::take_termination_signals("wrenfold", [&app](int signal) {
        webview::App::post(
            [&app, signal] { main::end_in_order(app, std::string(main::termination_signal_name(signal))); });
    });
    // Single instance before anything else: a second start hands over its
    // arguments and leaves without touching the launcher's files.
    try {
        if (!app.register_instance()) return app.hand_over(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrenfold: %s\n", e.what());
        return 1;
    }
    // A headless runner on the same data folder is not on the session bus.
    if (!main::hold_launcher_lock("wrenfold")) return 3;
    try {
        check_context(config);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wrenfold: the shell context could not be built: %s\n", e.what());
        return 101;
    }

    auto guard = main::start_launcher();

    app.add_plugin(webview::clipboard_plugin());
    app.add_plugin(webview::dialog_plugin());
    app.add_plugin(webview::os_plugin());
    app.add_plugin(webview::process_plugin(std::string(main::kMainWindowLabel)));
    app.add_plugin(webview::opener_plugin());
    app.add_plugin(webview::fs_plugin(data_folder(config.app_id).string()));
    app.add_plugin(webview::prevent_default());
    app.add_plugin(webview::zoom_plugin());

    // Code on runtime threads reaches the windows through the main loop.
    util::window::set_all_windows_sender([&app](std::string_view event, std::string payload) {
        webview::App::post([&app, event = std::string(event), payload = std::move(payload)] {
            app.emit_app_event(event, payload);
        });
    });

    app.on_second_start([&app](const std::vector<std::string>& args, const std::string& cwd) {
        main::handle_second_start(app, args, cwd);
    });
    app.on_setup([](webview::App& a) {
        main::setup_main_window(a, [&a](std::function<void(util::window::WindowHost&)> f) {
            webview::App::post([&a, f = std::move(f)] {
                ShellWindows host(a);
                f(host);
            });
            return true;
        });
    });
    app.on_window_event(
        [&app](webview::Window& w, const webview::WindowEvent& e) { main::handle_window_event(app, w, e); });
    app.set_command_handler(dispatch_from_page);

    // The desktop entry is disk work that the window need not wait for.
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        if (auto program = main::own_entry_program(exe, std::getenv("APPIMAGE"), std::getenv("APPDIR"),
                                                     main::desktop_data_dirs())) {
            auto icon = main::bundled_icon(exe, WRENFOLD_SOURCE_ICON);
            std::thread([program = std::move(*program), icon = std::move(icon)] {
                main::install_desktop_entry(main::user_data_home(), program, icon);
            }).detach();
        }
    }

    const int status = app.run(argc, argv);
    util::window::set_all_windows_sender(nullptr);
    log::flush();
    return status;
}
