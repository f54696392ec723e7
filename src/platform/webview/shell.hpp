#pragma once

// A small desktop webview shell on GTK 3 and WebKitGTK 4.1: one application
// registered on the session bus (a second start hands over its arguments),
// webview windows serving embedded pages from a URI scheme of their own, a
// command bridge from the page to one native handler, events from native code
// to the page, user scripts in every page and frame, and plugins reached as
// "plugin:<name>|<operation>". GTK stays out of this header.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/webview/window.hpp"

namespace wrenfold::webview {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string page = "index.html";  // under the asset root
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
};

struct AppConfig {
    std::string app_id;
    std::string asset_scheme;             // pages are <asset_scheme>://app/<page>
    std::string resource_root;            // GResource folder of the pages
    std::string bridge_script;            // resource path of the page-side bridge
    std::string deep_link_scheme;         // links handed to the running instance
    std::string content_security_policy;  // sent with every page
    // The folders whose image files the pages may show, as
    // <asset_scheme>://app/local-file/<absolute path, percent-encoded>, read
    // by image::read_local_image (its limits apply). Asked on every request,
    // off the main thread; none: no local file is served.
    std::function<std::vector<std::filesystem::path>()> local_image_roots;
    // The shell's own words by key ("window.stalled.title" and the like: the
    // question a window asks when its page stops) in the window's language;
    // asked on the main thread. None: the keys themselves.
    std::function<std::string(std::string_view key)> shell_text;
    WindowConfig main_window;
};

// Where one answer goes back to the page. Callable from any thread, once.
class Reply {
  public:
    virtual ~Reply() = default;
    virtual void ok_json(std::string json) = 0;
    virtual void ok_bytes(std::vector<std::uint8_t> bytes) = 0;
    // The error text as a JSON string, and its kind and the file it names
    // (empty: none) beside it.
    virtual void err_json(std::string json, ErrorClass kind, std::string_view subject) = 0;
    void err_text(std::string_view text, ErrorClass kind = {});
};

struct Request {
    std::string name;
    std::string args_json;  // a JSON object
    std::shared_ptr<Window> window;
    std::shared_ptr<Reply> reply;
};

// The native command handler: false when it knows no command of that name
// (the reply is then unused and the shell answers).
using CommandHandler = std::function<bool(Request&)>;

class App;

class Plugin {
  public:
    virtual ~Plugin() = default;
    virtual std::string_view name() const = 0;
    // Run at document start in every page and frame of every window.
    virtual std::string init_script() const { return {}; }
    // False when the plugin has no such operation. Runs on the main thread.
    virtual bool handle(App&, std::string_view /*operation*/, const std::string& /*args_json*/,
                        const std::shared_ptr<Window>& /*caller*/, const std::shared_ptr<Reply>&) {
        return false;
    }
};

class App final : public Shell {
  public:
    explicit App(AppConfig config);
    ~App() override;
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Registers on the session bus. False when another instance already runs;
    // hand_over() then passes it the arguments.
    bool register_instance();
    int hand_over(int argc, char** argv);

    void add_plugin(std::unique_ptr<Plugin> plugin);
    void on_second_start(std::function<void(const std::vector<std::string>& args, const std::string& cwd)> f);
    // Runs once the main window exists, before it is shown; throwing ends the
    // program with the error's text.
    void on_setup(std::function<void(App&)> f);
    void on_window_event(std::function<void(Window&, const WindowEvent&)> f);
    void set_command_handler(CommandHandler handler);

    // Runs the event loop until exit(); returns the exit status.
    int run(int argc, char** argv);

    // A window (main thread). A further window, one not labelled as the
    // main window, is shown and brought to the front at once.
    std::shared_ptr<Window> create_window(const WindowConfig& config);
    // An application event: native listeners, then the page of every window.
    void emit_app_event(const std::string& event, const std::string& payload_json);
    // Hands deep links of the configured scheme to "deep-link://new-url".
    void deliver_links(const std::vector<std::string>& args);

    // Shell
    std::shared_ptr<Window> window(std::string_view label) override;
    std::vector<std::shared_ptr<Window>> windows() override;
    void listen(std::string event, std::function<void(const std::string&)> handler) override;
    std::vector<std::string> startup_urls() override;
    void exit(int status) override;

    const AppConfig& config() const;

    // Runs f on the main loop; from any thread.
    static void post(std::function<void()> f);

    // Makes a GTK or WebKit call from a thread other than the main loop's end
    // the process in any build (it always does in debug builds). For the
    // programs that tests run.
    static void abort_on_wrong_thread(bool on);

    // Tests only: loads `html` as if it came from `base_uri`, past the
    // navigation policy, to show what the bridge does with a foreign page.
    void load_foreign_page_for_test(Window& window, const std::string& html, const std::string& base_uri);

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

// The plugins, in the order the launcher registers them.
std::unique_ptr<Plugin> clipboard_plugin();
std::unique_ptr<Plugin> dialog_plugin();
std::unique_ptr<Plugin> os_plugin();
std::unique_ptr<Plugin> process_plugin(std::string main_window_label);
std::unique_ptr<Plugin> opener_plugin();
// File access limited to `root` and what lies below it.
std::unique_ptr<Plugin> fs_plugin(std::string root);
// Cancels the browser shortcuts that would reload the page or move the focus
// backwards: Shift+Tab, F5, Ctrl+F5, Shift+F5, Ctrl+R, Ctrl+Shift+R.
std::unique_ptr<Plugin> prevent_default();
// Ctrl with +, − and 0 zoom the page in steps and back.
std::unique_ptr<Plugin> zoom_plugin();

// The page script of prevent_default (for tests).
std::string prevent_default_script();

}  // namespace wrenfold::webview
