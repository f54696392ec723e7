#pragma once

// The insides of the GTK shell that its window, its application and its asset
// scheme share: the window class and the application's state. Only the
// shell's own files include this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"
#include "platform/json/value.hpp"
#include "platform/log.hpp"
#include "platform/webview/shell.hpp"

namespace wrenfold::webview {

inline std::shared_ptr<spdlog::logger> logger() {
    return log::get("platform::webview");
}

// The scheme of an address, lower-cased; empty without one.
inline std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

// GTK and WebKit are not thread-safe: every call into them belongs on the
// thread that runs the main loop, and the shell's entry points say so. A call
// from another thread is logged; in debug builds, and where a program asked
// for it (App::abort_on_wrong_thread), it ends the process with the caller's
// name, so the fault shows where it is made rather than as a rare crash.
void require_main_thread(std::string_view what);

class PageWatch;

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    GtkWebWindow(App::Impl& app, WindowConfig config);
    ~GtkWebWindow() override;

    std::string label() const override { return config_.label; }
    WebKitWebView* web_view() const { return view_; }
    void emit(std::string_view event, std::string payload_json) override;
    void eval(std::string_view script) override;
    void set_title(const std::string& title) override;
    void step_zoom(int direction) override;
    void set_shadow(bool) override {}  // GTK 3 leaves shadows to the window manager
    void set_size(PhysicalSize size) override;
    PhysicalSize size() const override;
    bool can_position() const override;
    void set_position(PhysicalPosition position) override;
    void center() override;
    std::vector<Monitor> monitors() const override;
    bool is_minimized() const override { return state() & GDK_WINDOW_STATE_ICONIFIED; }
    bool is_maximized() const override { return state() & GDK_WINDOW_STATE_MAXIMIZED; }
    void set_maximizable(bool) override {}  // every resizable GTK window can be maximised
    void show() override;
    void hide() override;
    void focus() override;
    void close() override;
    void open_devtools() override;

    void build();
    void load_page();
    void load_foreign(const std::string& html, const std::string& base_uri);
    WebKitWebView* view() const { return view_; }
    bool destroyed() const { return gtk_ == nullptr; }
    // Counts the documents the view has shown: a command's answer goes only
    // to the document that sent it.
    std::uint64_t document() const { return document_; }
    // Runs `script` in the page as it is now.
    void run_script(const std::string& script);

  private:
    int scale() const { return gtk_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(gtk_))) : 1; }
    GdkWindowState state() const;
    void require(std::string_view what) const {
        require_main_thread(what);
        if (!gtk_) throw Error(fmt::format("window '{}' is gone", config_.label));
    }

    static gboolean on_configure(GtkWidget*, GdkEventConfigure* e, gpointer self);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType,
                                     gpointer);
    static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*,
                               gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);

    App::Impl& app_;
    WindowConfig config_;
    GtkWindow* gtk_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    PhysicalSize last_size_{};
    PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
    bool loaded_ = false;
    std::uint64_t document_ = 0;
    bool bypass_policy_once_ = false;
    std::vector<std::string> pending_scripts_;
    std::unique_ptr<PageWatch> watch_;
};

struct App::Impl {
    App& app;
    AppConfig config;
    GtkApplication* gtk = nullptr;
    WebKitWebContext* context = nullptr;
    std::vector<std::unique_ptr<Plugin>> plugins;
    std::function<void(const std::vector<std::string>&, const std::string&)> second_start;
    std::function<void(App&)> setup;
    std::function<void(Window&, const WindowEvent&)> window_event;
    CommandHandler handler;
    std::vector<std::shared_ptr<GtkWebWindow>> windows;
    std::multimap<std::string, std::function<void(const std::string&)>> listeners;
    std::vector<std::string> startup_links;
    bool started = false;
    bool holding = false;
    // Set when a WebDriver started the program: only then may a driver take
    // over the views.
    bool automation = false;
    int exit_status = 0;

    explicit Impl(App& a, AppConfig c) : app(a), config(std::move(c)) {}

    std::vector<std::string> user_scripts() const {
        std::vector<std::string> out;
        GBytes* bridge =
            g_resources_lookup_data(config.bridge_script.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        if (!bridge) throw Error("the page bridge " + config.bridge_script + " is not in the program");
        gsize n = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bridge, &n));
        out.emplace_back(data, n);
        g_bytes_unref(bridge);
        for (const auto& p : plugins)
            if (auto s = p->init_script(); !s.empty()) out.push_back(std::move(s));
        return out;
    }

    bool is_own_page(const char* uri) const { return uri && scheme_of(uri) == config.asset_scheme; }

    std::vector<std::string> links_of(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        for (const auto& a : args)
            if (!config.deep_link_scheme.empty() && scheme_of(a) == config.deep_link_scheme) out.push_back(a);
        return out;
    }

    void dispatch_window_event(GtkWebWindow& w, const WindowEvent& e) {
        if (!window_event) return;
        try {
            window_event(w, e);
        } catch (const std::exception& ex) {
            logger()->error("window event handler failed: {}", ex.what());
        }
    }

    void remove_window(GtkWebWindow* w) {
        std::erase_if(windows, [w](const auto& p) { return p.get() == w; });
    }

    void handle_message(GtkWebWindow& w, const json::Value& message, const std::shared_ptr<Reply>& reply);
    void handle_plugin(GtkWebWindow& w, std::string_view target, const std::string& args,
                       const std::shared_ptr<Reply>& reply);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
};


}  // namespace wrenfold::webview
