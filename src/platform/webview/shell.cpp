/*
 * Runs the program as a single GTK application whose windows show pages from its compiled-in
 * resources, and carries commands and events between those pages and the C++ side. App::run
 * registers the asset scheme and enters the main loop; the first command line creates the main
 * window, and later ones are passed to this same process. A page's message is checked against the
 * view's address, then goes to a plugin or to the command handler, and the answer returns through
 * a reply that may be used from any thread. Windows, listeners and callbacks live in App::Impl
 * without a lock, so they belong to the main thread; other threads come in through App::post.
 * Plugins and handlers must be set before run, because a window collects its scripts when it is
 * built.
 */
#include "platform/webview/shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>

#include "platform/base64/base64.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/image/local_file.hpp"
#include "platform/json/codec.hpp"
#include "platform/log.hpp"

namespace wrenfold::webview {

namespace {

// Also spelled out in the signal name that build() connects to; the two must stay the same.
constexpr const char* kHandlerName = "wrenfold";

std::shared_ptr<spdlog::logger> logger() {
    return log::get("platform::webview");
}

// Strings handed over by GLib and WebKit must go back through g_free, not delete.
template <class T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

std::string scheme_of(std::string_view uri) {
    const auto colon = uri.find(':');
    if (colon == std::string_view::npos) return {};
    std::string s(uri.substr(0, colon));
    // The ASCII version does not depend on the user's locale.
    for (auto& c : s) c = static_cast<char>(g_ascii_tolower(c));
    return s;
}

gboolean run_posted(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    // An exception must not pass through GLib's C frames, so a failing task ends here with a line
    // in the log.
    try {
        (*f)();
    } catch (const std::exception& e) {
        logger()->error("main-loop task failed: {}", e.what());
    }
    delete f;
    // The function is deleted by now; asking to continue would run it again.
    return G_SOURCE_REMOVE;
}

// One answer to one script message, delivered on the main thread.
class ScriptReply final : public Reply {
  public:
    // Takes its own references, because the command may answer long after WebKit's signal handler
    // has returned.
    ScriptReply(WebKitScriptMessageReply* reply, JSCContext* context)
        : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
    ~ScriptReply() override {
        // A command that drops its reply unanswered still sends an error, so the page's call does
        // not wait for good.
        if (!answered_.exchange(true)) send(R"({"err":"the command gave no answer"})");
        auto* reply = reply_;
        auto* context = context_;
        // The last holder may be on any thread, while these objects belong to the main one, so
        // their release is posted. The pointers are copied out because this object is gone by the
        // time the task runs.
        App::post([reply, context] {
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }
    // The text is spliced in as it is, so it must already be valid JSON: "null" gives {"ok":null},
    // while a bare word would break the envelope.
    void ok_json(std::string json) override { answer("{\"ok\":" + json + "}"); }
    void err_json(std::string json, ErrorClass kind, std::string_view subject) override {
        // The helpers' text follows the value directly, so whatever they add must bring its own
        // leading comma.
        answer("{\"err\":" + json + kind_fields_json(kind) + subject_fields_json(subject) + "}");
    }
    void ok_bytes(std::vector<std::uint8_t> bytes) override {
        // JSON has no form for raw bytes, so they travel as base64, four characters for each three
        // bytes.
        answer("{\"bytes\":\"" + base64::encode(bytes) + "\"}");
    }

  private:
    void answer(std::string envelope) {
        // The first answer wins. The atomic exchange lets two threads race here with only one of
        // them sending; a later answer, such as an error after a success, is dropped.
        if (answered_.exchange(true)) return;
        send(std::move(envelope));
    }
    void send(std::string envelope) {
        // The posted task holds references of its own, so it stays valid even if this reply is
        // destroyed before it runs.
        auto* reply = webkit_script_message_reply_ref(reply_);
        auto* context = JSC_CONTEXT(g_object_ref(context_));
        App::post([reply, context, envelope = std::move(envelope)] {
            // The page receives the whole envelope as one string and has to parse it.
            JSCValue* v = jsc_value_new_string(context, envelope.c_str());
            webkit_script_message_reply_return_value(reply, v);
            g_object_unref(v);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
    std::atomic<bool> answered_{false};
};

}  // namespace

void Reply::err_text(std::string_view text, ErrorClass kind) {
    // Error texts may quote a page message's own bytes, valid UTF-8 or not.
    err_json(json::Writer::quote(text), kind, {});
}

// ---- windows -----------------------------------------------------------------

class GtkWebWindow final : public Window, public std::enable_shared_from_this<GtkWebWindow> {
  public:
    // Only stores its arguments. The widgets are made in build(), once a shared_ptr owns the
    // object, because the signal handlers call shared_from_this().
    GtkWebWindow(App::Impl& app, WindowConfig config);
    ~GtkWebWindow() override = default;

    std::string label() const override { return config_.label; }
    WebKitWebView* web_view() const { return view_; }
    void emit(std::string_view event, std::string payload_json) override;
    void eval(std::string_view script) override;
    void set_shadow(bool) override {}  // GTK 3 leaves shadows to the window manager
    void set_size(PhysicalSize size) override;
    PhysicalSize size() const override;
    bool can_position() const override;
    void set_position(PhysicalPosition position) override;
    void center() override;
    std::vector<Monitor> monitors() const override;
    // Throws through state() when the window is gone or not realized, as is_maximized does,
    // instead of answering false.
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
    // A null gtk_ is the one mark of a closed window; callers holding a shared_ptr can outlive the
    // widget.
    bool destroyed() const { return gtk_ == nullptr; }

  private:
    // At least 1, so it can be divided by. GTK measures in logical units and the public interface
    // in physical pixels; this factor converts between them.
    int scale() const { return gtk_ ? std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(gtk_))) : 1; }
    GdkWindowState state() const;
    // Called first by the operations that need the widget, so a late call gives an error with the
    // label instead of passing null to GTK.
    void require() const {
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

    // A plain reference: the Impl must outlive its windows, which is why ~App clears them first.
    App::Impl& app_;
    WindowConfig config_;
    GtkWindow* gtk_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Not owned after build(); the view keeps it alive.
    WebKitUserContentManager* content_ = nullptr;
    PhysicalSize last_size_{};
    // A position no window really has, so the first configure event reports a move even for a
    // window at 0,0.
    PhysicalPosition last_position_{INT32_MIN, INT32_MIN};
    bool loaded_ = false;
    // Lets exactly one navigation past on_decide_policy, set by load_foreign.
    bool bypass_policy_once_ = false;
    // Scripts given to eval() before the page finished loading, run in the order they came.
    std::vector<std::string> pending_scripts_;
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
    // The list keeps each window alive until on_destroy removes it; the raw pointers in the GTK
    // signals rely on that.
    std::vector<std::shared_ptr<GtkWebWindow>> windows;
    // Several listeners may share an event; a multimap keeps them in the order they were added.
    std::multimap<std::string, std::function<void(const std::string&)>> listeners;
    std::vector<std::string> startup_links;
    // Tells the process's own first command line from those of later starts.
    bool started = false;
    // True while the application is held open, so that exit() releases the hold once.
    bool holding = false;
    // Set when a WebDriver started the program: only then may a driver take
    // over the views.
    bool automation = false;
    // Set by exit() and returned by run() when GTK itself reports success.
    int exit_status = 0;

    explicit Impl(App& a, AppConfig c) : app(a), config(std::move(c)) {}

    // The bridge comes first, then the plugins' scripts in the order they were added; build()
    // injects them in this order.
    std::vector<std::string> user_scripts() const {
        std::vector<std::string> out;
        GBytes* bridge =
            g_resources_lookup_data(config.bridge_script.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
        // Without the bridge no page could send a command, so the window is not built at all.
        if (!bridge) throw Error("the page bridge " + config.bridge_script + " is not in the program");
        gsize n = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bridge, &n));
        // Copied by length, so the resource can be released below.
        out.emplace_back(data, n);
        g_bytes_unref(bridge);
        for (const auto& p : plugins)
            if (auto s = p->init_script(); !s.empty()) out.push_back(std::move(s));
        return out;
    }

    // Looks at the scheme alone, and scheme_of lowers its case, so asset_scheme must be configured
    // in lower case. The same holds for deep_link_scheme.
    bool is_own_page(const char* uri) const { return uri && scheme_of(uri) == config.asset_scheme; }

    // Picks the deep links out of a command line and drops the rest. The test for an empty scheme
    // matters: a plain argument has an empty scheme too and would otherwise match a program
    // without deep links.
    std::vector<std::string> links_of(const std::vector<std::string>& args) const {
        std::vector<std::string> out;
        for (const auto& a : args)
            if (!config.deep_link_scheme.empty() && scheme_of(a) == config.deep_link_scheme) out.push_back(a);
        return out;
    }

    // Called from within GTK signal handlers, which an exception must not cross.
    void dispatch_window_event(GtkWebWindow& w, const WindowEvent& e) {
        if (!window_event) return;
        try {
            window_event(w, e);
        } catch (const std::exception& ex) {
            logger()->error("window event handler failed: {}", ex.what());
        }
    }

    // May drop the last reference to the window, so the caller has to hold one if it goes on using
    // it.
    void remove_window(GtkWebWindow* w) {
        std::erase_if(windows, [w](const auto& p) { return p.get() == w; });
    }

    void handle_message(GtkWebWindow& w, const std::string& text, const std::shared_ptr<Reply>& reply);
    void handle_plugin(GtkWebWindow& w, std::string_view target, const std::string& args,
                       const std::shared_ptr<Reply>& reply);

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
};

GtkWebWindow::GtkWebWindow(App::Impl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

// Makes the content manager, the view and the GTK window in that order, since each is handed to
// the next, and loads nothing yet.
void GtkWebWindow::build() {
    content_ = webkit_user_content_manager_new();
    for (const auto& script : app_.user_scripts()) {
        // Injected into every frame and before the page's own scripts, so these find the bridge
        // already there.
        WebKitUserScript* s =
            webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content_, s);
        webkit_user_script_unref(s);
    }
    // Each window has its own content manager, so the handler knows which view
    // a message comes from and can check that view's page.
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kHandlerName, nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::wrenfold", G_CALLBACK(on_message), this);

    // Under a WebDriver every view is automatable, so the driver lists the
    // further windows beside the main one.
    const gboolean automated = app_.automation;
    // These three properties can be given only at construction, hence g_object_new instead of
    // setters afterwards.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context,
                                         "user-content-manager", content_, "is-controlled-by-automation",
                                         automated, nullptr));
    // The view holds its own reference now; content_ stays valid for as long as the view does.
    g_object_unref(content_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer) {
                         logger()->warn("Could not load {}: {}", uri ? uri : "", e ? e->message : "");
                         // FALSE leaves WebKit to show its own error page.
                         return FALSE;
                     }),
                     nullptr);

    gtk_ = GTK_WINDOW(gtk_application_window_new(app_.gtk));
    gtk_window_set_title(gtk_, config_.title.c_str());
    // In logical units as GTK takes them, unlike the physical pixels of set_size.
    gtk_window_set_default_size(gtk_, config_.width, config_.height);
    // Either limit is enough to set the hint; a side left at 0 stays free. With 800 and 0 only the
    // width is bounded.
    if (config_.min_width > 0 || config_.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config_.min_width;
        hints.min_height = config_.min_height;
        gtk_window_set_geometry_hints(gtk_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_container_add(GTK_CONTAINER(gtk_), GTK_WIDGET(view_));
    g_signal_connect(gtk_, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(gtk_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(gtk_, "destroy", G_CALLBACK(on_destroy), this);
    // Creates the window's native side before it is shown. Setup runs while the main window is
    // still hidden, and state() throws without it.
    gtk_widget_realize(GTK_WIDGET(gtk_));
}

void GtkWebWindow::load_page() {
    // The host part is a fixed "app", so the page becomes the path: "index.html" asks
    // on_scheme_request for "/index.html".
    const auto uri = fmt::format("{}://app/{}", app_.config.asset_scheme, config_.page);
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebWindow::load_foreign(const std::string& html, const std::string& base_uri) {
    // Set before the load starts, because that load asks the navigation policy and its address is
    // not one of the launcher's own.
    bypass_policy_once_ = true;
    loaded_ = false;
    webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
}

void GtkWebWindow::emit(std::string_view event, std::string payload_json) {
    // Both parts travel as JSON string literals, so no payload can become code.
    auto script = fmt::format("window.__wrenfold_ipc && window.__wrenfold_ipc.dispatch({}, {});",
                              json::to_text(std::string(event)), json::to_text(payload_json));
    // A weak reference, so a waiting event does not keep a closed window alive. The view is
    // touched only inside the task, on the main thread.
    std::weak_ptr<GtkWebWindow> self = shared_from_this();
    App::post([self, script = std::move(script)] {
        auto w = self.lock();
        if (!w || w->destroyed()) return;
        webkit_web_view_evaluate_javascript(w->view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                            nullptr);
    });
}

void GtkWebWindow::eval(std::string_view script) {
    require();
    // A script given before the first page has loaded waits for it; run now it
    // would land in the empty document that the page replaces.
    if (!loaded_) {
        pending_scripts_.emplace_back(script);
        return;
    }
    // The length goes along because a string_view need not end in a NUL.
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Set before the waiting scripts run and not cleared by later navigations of the page; only
    // load_foreign resets it.
    self->loaded_ = true;
    // The list is emptied as it is taken, so a second finished load does not run the scripts
    // again.
    for (const auto& s : std::exchange(self->pending_scripts_, {}))
        webkit_web_view_evaluate_javascript(view, s.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::set_size(PhysicalSize size) {
    require();
    const int s = scale();
    // At scale 2, 1600x900 becomes 800x450 logical units. Division drops a remainder, and the
    // lower bound of 1 is there because GTK refuses a size of zero.
    gtk_window_resize(gtk_, std::max(1, static_cast<int>(size.width) / s),
                      std::max(1, static_cast<int>(size.height) / s));
}

PhysicalSize GtkWebWindow::size() const {
    require();
    int w = 0, h = 0;
    gtk_window_get_size(gtk_, &w, &h);
    const int s = scale();
    // Goes back to physical pixels, so an odd size does not survive the round trip: at scale 2,
    // 1601 is set as 800 and read as 1600.
    return {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

bool GtkWebWindow::can_position() const {
    GdkDisplay* d = gdk_display_get_default();
    // Wayland gives a client no say in where its window stands. Comparing the type's name avoids a
    // need for the Wayland headers; with no display the answer is false.
    return d && std::string_view(G_OBJECT_TYPE_NAME(d)) != "GdkWaylandDisplay";
}

void GtkWebWindow::set_position(PhysicalPosition p) {
    require();
    // Refused openly, so a caller can tell this from a move that worked.
    if (!can_position()) throw Error("this window system does not let windows choose their position");
    const int s = scale();
    gtk_window_move(gtk_, p.x / s, p.y / s);
}

void GtkWebWindow::center() {
    require();
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(gtk_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_));
    // The monitor the window is on, or the primary one if it is not realized. There may be no
    // primary, so the next line falls back to the first monitor.
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) throw Error("no monitor to center on");
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int w = 0, h = 0;
    gtk_window_get_size(gtk_, &w, &h);
    // All in logical units, so no scale is applied. On a monitor that starts at 1920 and is 1920
    // wide, a window of 1000 goes to 1920 + 460 = 2380. A window larger than the monitor starts at
    // its corner instead of before it.
    gtk_window_move(gtk_, r.x + std::max(0, (r.width - w) / 2), r.y + std::max(0, (r.height - h) / 2));
}

std::vector<Monitor> GtkWebWindow::monitors() const {
    // Needs no living window: with gtk_ gone it asks the default display.
    GdkDisplay* d = gtk_ ? gtk_widget_get_display(GTK_WIDGET(gtk_)) : gdk_display_get_default();
    if (!d) throw Error("no display");
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        // Each monitor is multiplied by its own factor, position included: one of 1920x1080 at x
        // 1920 with scale 2 is reported as 3840x2160 at x 3840.
        out.push_back({{r.x * s, r.y * s},
                       {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)}});
    }
    return out;
}

GdkWindowState GtkWebWindow::state() const {
    require();
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_));
    // The state belongs to the native window, which exists only between realizing and destroying
    // the widget.
    if (!gw) throw Error("the window is not realized");
    return gdk_window_get_state(gw);
}

void GtkWebWindow::show() {
    require();
    // Shows the web view inside as well; showing only the window would leave it empty.
    gtk_widget_show_all(GTK_WIDGET(gtk_));
    // A minimised window counts as shown already, so it has to be brought back separately.
    gtk_window_deiconify(gtk_);
}

void GtkWebWindow::hide() {
    require();
    // Only out of sight: the page stays loaded and show() brings it back.
    gtk_widget_hide(GTK_WIDGET(gtk_));
}

void GtkWebWindow::focus() {
    require();
    gtk_window_present_with_time(gtk_, GDK_CURRENT_TIME);
}

void GtkWebWindow::close() {
    require();
    // Takes the way of the title bar's close button, so on_delete reports CloseRequested before
    // the window goes.
    gtk_window_close(gtk_);
}

void GtkWebWindow::open_devtools() {
    require();
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    const int s = std::max(1, gtk_widget_get_scale_factor(widget));
    // The event gives logical units; the factor turns them into the physical pixels that listeners
    // get.
    const PhysicalSize size{static_cast<std::uint32_t>(e->width * s),
                            static_cast<std::uint32_t>(e->height * s)};
    const PhysicalPosition pos{e->x * s, e->y * s};
    // The handler may close the window and so drop the list's reference; this one keeps the object
    // whole until the function ends. The other callbacks do the same.
    auto keep = self->shared_from_this();
    // GTK sends one event for moves and resizes alike, so each part is compared with its last
    // value and reported only when it changed. The value is stored before the call, so a nested
    // event does not report it twice.
    if (size != self->last_size_) {
        self->last_size_ = size;
        self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Resized, size, {}});
    }
    // Where windows cannot be placed, the reported position means nothing, so no move is
    // announced.
    if (self->can_position() && pos != self->last_position_) {
        self->last_position_ = pos;
        self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Moved, {}, pos});
    }
    return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    auto keep = self->shared_from_this();
    // The last moment at which the window still works as usual; FALSE then lets GTK destroy it,
    // which leads to on_destroy.
    self->app_.dispatch_window_event(*self, {WindowEvent::Kind::CloseRequested, {}, {}});
    return FALSE;  // never vetoed
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    auto keep = self->shared_from_this();
    // Removed before the event goes out, so a Destroyed handler that asks App for its windows no
    // longer finds this one. The reference above keeps the object alive through the call.
    self->app_.remove_window(self);
    self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Destroyed, {}, {}});
    // From here on require() throws for anyone who still holds the window.
    self->gtk_ = nullptr;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // What to do with a response is left to WebKit; only navigations and new windows are decided
    // below.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        // The exchange comes first, so the one-time pass is used up by the next navigation
        // whatever its address. A request for a new window does not get here, not even for an own
        // page, and so never opens a view.
        if (std::exchange(self->bypass_policy_once_, false) || self->app_.is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    // Everything else leaves the application's pages: deep links go to the
    // deep-link path, web links to the desktop's browser, the rest nowhere.
    const std::string target = uri ? uri : "";
    const std::string scheme = scheme_of(target);
    // Whatever becomes of the address below, the view stays on the page it shows.
    webkit_policy_decision_ignore(decision);
    if (!self->app_.config.deep_link_scheme.empty() && scheme == self->app_.config.deep_link_scheme) {
        App* app = &self->app_.app;
        App::post([app, target] { app->deliver_links({target}); });
    } else if ((scheme == "http" || scheme == "https" || scheme == "mailto") &&
               webkit_navigation_action_is_user_gesture(nav)) {
        // Reached only after a click or key press: a script that navigates by itself ends in the
        // refusal below.
        GError* err = nullptr;
        if (!g_app_info_launch_default_for_uri(target.c_str(), nullptr, &err)) {
            logger()->warn("Could not open {} in the browser: {}", target, err->message);
            g_error_free(err);
        }
    } else {
        logger()->warn("Refused a navigation away from the launcher's pages: {}", target);
    }
    return TRUE;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    // Made before the checks, so that each way out has something to answer with; if one forgot to,
    // the reply's destructor would send an error.
    auto r = std::make_shared<ScriptReply>(reply, jsc_value_get_context(value));
    // Asks the view for its address now, instead of trusting anything in the message.
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!self->app_.is_own_page(uri)) {
        logger()->warn("Refused a command from a page that is not the launcher's own: {}", uri ? uri : "");
        r->err_text("commands answer only the launcher's own pages");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        r->err_text("a command message must be a JSON string");
        return TRUE;
    }
    GString_ text(jsc_value_to_string(value));
    self->app_.handle_message(*self, text.get(), r);
    // TRUE tells WebKit that the reply is taken care of; the answer itself may come later.
    return TRUE;
}

// ---- the application ---------------------------------------------------------

void App::Impl::handle_message(GtkWebWindow& w, const std::string& text,
                               const std::shared_ptr<Reply>& reply) {
    std::string name;
    // Arguments that are absent or null count as an empty object, so a command can always decode
    // an object.
    std::string args = "{}";
    try {
        const auto msg = json::parse(text);
        const auto* cmd = msg.find("cmd");
        if (!cmd || !cmd->is_string()) throw Error("a command message needs a \"cmd\" string");
        name = cmd->as_string();
        if (const auto* a = msg.find("args"); a && !a->is_null()) {
            if (!a->is_object()) throw Error("command arguments must be a JSON object");
            // Back to text, because each command and plugin decodes its arguments into a struct of
            // its own.
            args = json::to_text(*a);
        }
    } catch (const std::exception& e) {
        reply->err_text(e.what());
        return;
    }
    if (name.starts_with("plugin:")) {
        // The 7 is the length of "plugin:", so "plugin:zoom|step" goes on as "zoom|step".
        handle_plugin(w, std::string_view(name).substr(7), args, reply);
        return;
    }
    // The arguments are moved but the name is copied, as the message for an unknown command still
    // needs it.
    Request req{name, std::move(args), w.shared_from_this(), reply};
    bool known = false;
    try {
        // The handler returns whether it knows the command, not whether it has finished: it may
        // keep the reply and answer later from another thread. Without a handler every command is
        // unknown.
        known = handler && handler(req);
    } catch (const std::exception& e) {
        reply->err_text(e.what());
        return;
    }
    if (!known) reply->err_text(fmt::format("command {} not found", name), {ErrorKind::Unsupported, 0});
}

struct PageLogArgs {
    std::string message;
    static constexpr std::string_view json_name = "PageLogArgs";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&PageLogArgs::message>("message").required()};
    }
};

// A page's line in the process log: one line, of bounded length.
void page_log(GtkWebWindow& w, std::string_view level, const std::string& args) {
    auto message = json::from_text<PageLogArgs>(args).message;
    // Counted in bytes, not characters, and cut before the loop so that only what is kept gets
    // scanned.
    if (message.size() > 2000) message.resize(2000);
    // A line break in the message would otherwise start what looks like a separate log entry. The
    // cast matters where char is signed: the bytes of a non-ASCII letter would be negative and
    // turn into spaces.
    for (auto& c : message)
        if (static_cast<unsigned char>(c) < 0x20) c = ' ';
    auto page = log::get("page");
    if (level == "error")
        page->error("{}: {}", w.label(), message);
    else if (level == "warn")
        page->warn("{}: {}", w.label(), message);
    else
        page->info("{}: {}", w.label(), message);
}

void App::Impl::handle_plugin(GtkWebWindow& w, std::string_view target, const std::string& args,
                              const std::shared_ptr<Reply>& reply) {
    // "zoom|step" splits into plugin "zoom" and operation "step". Without a bar the whole target
    // is the plugin and the operation is empty, which ends in the error below unless a plugin
    // accepts it.
    const auto bar = target.find('|');
    const std::string_view plugin = target.substr(0, bar);
    const std::string_view op = bar == std::string_view::npos ? std::string_view{} : target.substr(bar + 1);
    try {
        // Two names are answered here without a plugin object: the links need the state kept in
        // Impl, and a log line needs the window's label.
        if (plugin == "deep-link") {
            if (op == "get_current") {
                // A start without links gives null, not an empty array.
                reply->ok_json(startup_links.empty() ? "null" : json::to_text(startup_links));
                return;
            }
        } else if (plugin == "log" && (op == "info" || op == "warn" || op == "error")) {
            page_log(w, op, args);
            reply->ok_json("null");
            return;
        } else {
            for (const auto& p : plugins)
                if (p->name() == plugin) {
                    // The first plugin of that name decides; if it does not know the operation,
                    // the search stops and the error is sent. One that returned true has answered
                    // or will.
                    if (p->handle(app, op, args, w.shared_from_this(), reply)) return;
                    break;
                }
        }
    } catch (const std::exception& e) {
        reply->err_text(e.what());
        return;
    }
    reply->err_text(fmt::format("plugin {} has no operation {}", plugin, op));
}

namespace {

constexpr std::string_view kLocalFilePrefix = "/local-file/";

void finish_not_found(WebKitURISchemeRequest* request, const std::string& what) {
    // Wrapped as a GError because WebKit ends a failed request with one; a page sees a failed
    // load.
    GError* err = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "%s", what.c_str());
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
}

// Answers with `data` of `type`, under `policy`; takes nothing over.
void finish_with(WebKitURISchemeRequest* request, GBytes* data, const char* type, const std::string& policy) {
    // The stream and the response hold references of their own, so the caller may release the
    // bytes as soon as this returns.
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(data)));
    webkit_uri_scheme_response_set_content_type(response, type);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // An empty policy sends no header at all.
    if (!policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_set_content_type(headers, type, nullptr);
    // Keeps WebKit from guessing a type from the content, so an unknown file stays what the type
    // says.
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

// The absolute path that a local-file address names (its percent-encoded
// path after the prefix), or nothing.
std::optional<std::string> local_file_path(const char* uri) {
    GError* err = nullptr;
    // The path is kept encoded here so that it is decoded exactly once, below; decoding twice
    // would turn "%2520" into a space instead of "%20".
    GUri* parsed = g_uri_parse(uri, static_cast<GUriFlags>(G_URI_FLAGS_ENCODED_PATH), &err);
    if (!parsed) {
        g_error_free(err);
        return std::nullopt;
    }
    // Points into the parsed address, so it must not be used after the unref.
    const std::string_view encoded = g_uri_get_path(parsed);
    std::optional<std::string> out;
    if (encoded.starts_with(kLocalFilePrefix)) {
        // Starts one character early to keep the prefix's last slash, which makes the path
        // absolute: "/local-file/home/a%20b.png" gives "/home/a%20b.png" and, decoded, "/home/a
        // b.png".
        const std::string rest(encoded.substr(kLocalFilePrefix.size() - 1));
        // Refuses an encoded NUL, so the name cannot be cut short.
        if (char* decoded = g_uri_unescape_segment(rest.c_str(), nullptr, nullptr)) {
            out = decoded;
            g_free(decoded);
        }
    }
    g_uri_unref(parsed);
    return out;
}

// One local image request, read on GLib's worker threads.
struct LocalImageJob {
    // The task owns the job. The worker thread writes it, and the main thread reads it only after
    // the worker is done, so it needs no lock.
    std::string path;
    // Called on the worker thread, so the function must be fit to run there; it may be empty.
    std::function<std::vector<std::filesystem::path>()> roots;
    std::optional<image::LocalImage> image;
    // Why the file was not given out; it counts only while image is empty.
    std::string refusal;
};

void read_local_job(GTask* task, gpointer, gpointer data, GCancellable*) {
    auto* job = static_cast<LocalImageJob*>(data);
    try {
        // Without a roots function the reader gets an empty list of folders.
        job->image = image::read_local_image(job->path, job->roots ? job->roots() : std::vector<std::filesystem::path>{});
    } catch (const std::exception& e) {
        job->refusal = e.what();
    }
    // Reports success even for a refusal: the outcome is in the job, and the callback reads it
    // there.
    g_task_return_boolean(task, TRUE);
}

// Runs back on the main thread, where the request was made and must be finished.
void answer_local_job(GObject* source, GAsyncResult* result, gpointer) {
    auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
    auto* job = static_cast<LocalImageJob*>(g_task_get_task_data(G_TASK(result)));
    if (!job->image) {
        // The reason goes to the log alone; the page gets one general text for every refusal.
        logger()->warn("Refused a local file to the page: {}", job->refusal);
        finish_not_found(request, "the launcher does not show that file");
        return;
    }
    // Copies the image, because the job and its bytes go when the task does.
    GBytes* data = g_bytes_new(job->image->bytes.data(), job->image->bytes.size());
    // Inert also when opened as a document: no scripts, nothing loaded.
    finish_with(request, data, job->image->content_type.c_str(), "default-src 'none'; style-src 'unsafe-inline'; sandbox");
    g_bytes_unref(data);
}

}  // namespace

// Serves two kinds of address: local images, read on a worker thread, and everything else from the
// program's resources, answered at once.
void App::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.starts_with(kLocalFilePrefix)) {
        // Takes the full address, not the path above, since decoding has to start from the encoded
        // form.
        auto file = local_file_path(webkit_uri_scheme_request_get_uri(request));
        if (!file) {
            finish_not_found(request, "not a file address");
            return;
        }
        auto* job = new LocalImageJob{std::move(*file), self->config.local_image_roots, {}, {}};
        GTask* task = g_task_new(request, nullptr, answer_local_job, nullptr);
        // The task deletes the job when it is freed, after the answer has been sent.
        g_task_set_task_data(task, job, [](gpointer j) { delete static_cast<LocalImageJob*>(j); });
        g_task_run_in_thread(task, read_local_job);
        // The running thread keeps its own reference to the task, and the task keeps the request,
        // so both last until the answer.
        g_object_unref(task);
        return;
    }
    if (path.empty() || path == "/") path = "/index.html";
    const std::string resource = self->config.resource_root + path;
    GBytes* data = g_resources_lookup_data(resource.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!data) {
        finish_not_found(request, path + " is not part of the launcher");
        return;
    }
    static const std::map<std::string, const char*> types{
        {".html", "text/html"},    {".js", "text/javascript"}, {".css", "text/css"},
        {".svg", "image/svg+xml"}, {".png", "image/png"},      {".json", "application/json"},
        {".mp4", "video/mp4"},     {".woff2", "font/woff2"}};
    // Takes the text from the last dot: "/js/app.min.js" gives ".js". A dot in a folder name only,
    // as in "/a.b/c", gives ".b/c", matches nothing and is sent as plain bytes. Letter case
    // counts.
    const auto dot = path.rfind('.');
    const auto it = dot == std::string::npos ? types.end() : types.find(path.substr(dot));
    const char* type = it == types.end() ? "application/octet-stream" : it->second;
    finish_with(request, data, type, self->config.content_security_policy);
    g_bytes_unref(data);
}

// A new session starts on the main window's own view; it never opens others.
void App::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config.app_id.c_str());
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // Handing back the existing view lets the driver work on the real main window; null, when it
    // is not there, means no view.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                         auto* self = static_cast<Impl*>(p);
                         for (const auto& w : self->windows)
                             if (w->label() == self->config.main_window.label) return w->web_view();
                         return nullptr;
                     }),
                     self);
    logger()->info("A WebDriver session drives the main window");
}

// Runs in the one main process, for its own start and for each later start that GTK passes on.
int App::Impl::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    // Leaves out the program's name; the minimum keeps the range valid when there are no arguments
    // at all.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(cl);

    if (!self->started) {
        self->started = true;
        // Kept before the page exists, because the page asks for them itself once it is ready; an
        // event sent now would reach nobody.
        self->startup_links = self->links_of(args);
        // The hold keeps the main loop running even with no window open; exit() gives it back.
        g_application_hold(G_APPLICATION(self->gtk));
        self->holding = true;
        try {
            // Setup runs between creating and showing, so that size and position are settled
            // before the window is seen.
            auto main = self->app.create_window(self->config.main_window);
            if (self->setup) self->setup(self->app);
            main->show();
        } catch (const std::exception& e) {
            // The program cannot go on without its main window.
            std::fprintf(stderr, "%s\n", e.what());
            logger()->error("{}", e.what());
            std::fflush(stderr);
            // Ends at once without destructors or exit handlers, which is why stderr is flushed by
            // hand just before.
            std::_Exit(1);
        }
        return 0;
    }
    // A later start of the program: its links become opened-URL events, then
    // the launcher decides what else to do.
    self->app.deliver_links(args);
    // Given the whole command line; whatever is not a deep link is dropped there.
    if (self->second_start) {
        try {
            self->second_start(args, cwd ? cwd : "");
        } catch (const std::exception& e) {
            logger()->error("second-start handler failed: {}", e.what());
        }
    }
    return 0;
}

// The Impl keeps a reference to this App and GTK a pointer to the Impl, so neither may change its
// address.
App::App(AppConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {
    // With this flag a second start sends its command line to the first process instead of running
    // on its own.
    impl_->gtk = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(impl_->gtk, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
}

App::~App() {
    // Windows refer to the Impl, so they go while it is still whole. The web context is WebKit's
    // default one and is not released here.
    impl_->windows.clear();
    g_object_unref(impl_->gtk);
}

// Claims the application's id. True means that this process is the main one; false means another
// already is, and the caller should use hand_over.
bool App::register_instance() {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &err)) {
        const std::string why = err ? err->message : "unknown error";
        // GLib need not have set an error, so both the text and the free check for one.
        if (err) g_error_free(err);
        throw Error("Failed to register the application on the session bus: " + why);
    }
    return !g_application_get_is_remote(G_APPLICATION(impl_->gtk));
}

int App::hand_over(int argc, char** argv) {
    // In a process that is not the main one this only sends the command line over and returns the
    // status that on_command_line gave, so none of run()'s set-up is needed.
    return g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
}

void App::add_plugin(std::unique_ptr<Plugin> plugin) {
    // Add plugins before windows are created: a window collects the scripts once, in build(), and
    // gets none from a later plugin.
    impl_->plugins.push_back(std::move(plugin));
}
void App::on_second_start(std::function<void(const std::vector<std::string>&, const std::string&)> f) {
    // One handler at a time, as with the setters below: a second call replaces the first.
    impl_->second_start = std::move(f);
}
void App::on_setup(std::function<void(App&)> f) {
    impl_->setup = std::move(f);
}
void App::on_window_event(std::function<void(Window&, const WindowEvent&)> f) {
    impl_->window_event = std::move(f);
}
void App::set_command_handler(CommandHandler handler) {
    impl_->handler = std::move(handler);
}
const AppConfig& App::config() const {
    return impl_->config;
}

// Sets up the web context before the loop starts, because the first window loads its page from
// within the loop.
int App::run(int argc, char** argv) {
    impl_->context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(impl_->context, impl_->config.asset_scheme.c_str(),
                                           Impl::on_scheme_request, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    // Marks the pages as a secure origin, as https is, so they are not held to the limits of an
    // insecure one; the next line lets the scheme answer cross-origin requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, impl_->config.asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl_->config.asset_scheme.c_str());
    // WebKitWebDriver starts its browser with the address of its inspector
    // server in this variable; a program started any other way stays closed
    // to automation.
    if (const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER"); inspector && *inspector) {
        // Recorded before any window exists, since a view can be made automatable only while it is
        // constructed.
        impl_->automation = true;
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
    }
    const int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
    // A failure reported by GTK wins; otherwise the value given to exit() is the process's status.
    return status != 0 ? status : impl_->exit_status;
}

std::shared_ptr<Window> App::create_window(const WindowConfig& config) {
    // Labels must be unique, because window() returns the first match and plugins look windows up
    // by label.
    if (window(config.label)) throw Error(fmt::format("a window labelled '{}' exists already", config.label));
    auto w = std::make_shared<GtkWebWindow>(*impl_, config);
    // Listed before it is built, so window events raised during the build already find it there.
    impl_->windows.push_back(w);
    w->build();
    w->load_page();
    // The main window waits for its setup (size, position) before it shows;
    // a further window appears at once, in front.
    if (config.label != impl_->config.main_window.label) {
        w->show();
        w->focus();
    }
    return w;
}

// The program's own listeners run first, then every window gets the event. One failing listener is
// logged and does not keep it from the others. Call it on the main thread, as neither list is
// locked.
void App::emit_app_event(const std::string& event, const std::string& payload_json) {
    auto [first, last] = impl_->listeners.equal_range(event);
    for (auto it = first; it != last; ++it) {
        try {
            it->second(payload_json);
        } catch (const std::exception& e) {
            logger()->error("listener of {} failed: {}", event, e.what());
        }
    }
    for (const auto& w : impl_->windows) w->emit(event, payload_json);
}

void App::deliver_links(const std::vector<std::string>& args) {
    const auto links = impl_->links_of(args);
    // No event goes out when the arguments hold no deep link, so a plain second start stays silent
    // for the pages.
    if (!links.empty()) emit_app_event("deep-link://new-url", json::to_text(links));
}

// Null for an unknown label and for a window that was destroyed, since on_destroy takes it off the
// list.
std::shared_ptr<Window> App::window(std::string_view label) {
    for (const auto& w : impl_->windows)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() {
    // A copy, so the caller may close windows while going through it; each stays valid as an
    // object until the copy goes.
    return {impl_->windows.begin(), impl_->windows.end()};
}

void App::listen(std::string event, std::function<void(const std::string&)> handler) {
    // Nothing takes a listener out again, so whatever the handler captures must last as long as
    // the App.
    impl_->listeners.emplace(std::move(event), std::move(handler));
}

std::vector<std::string> App::startup_urls() {
    // The links of the first start only; those of later starts arrive as events.
    return impl_->startup_links;
}

void App::exit(int status) {
    impl_->exit_status = status;
    // Only the first call releases the hold, so calling exit() twice does not unbalance GTK's
    // count.
    if (std::exchange(impl_->holding, false)) g_application_release(G_APPLICATION(impl_->gtk));
    // Ends the loop without asking the windows, so no CloseRequested is sent; code that saves on
    // closing needs close() instead.
    g_application_quit(G_APPLICATION(impl_->gtk));
}

void App::post(std::function<void()> f) {
    // Called on the main thread while the loop runs, this executes f before it returns; from
    // another thread f is queued for the loop. A caller must therefore not count on a delay, nor
    // hold a lock that f takes. The heap copy of f is deleted by run_posted.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(f)), nullptr);
}

void App::load_foreign_page_for_test(Window& window, const std::string& html, const std::string& base_uri) {
    // The cast holds because create_window makes every window a GtkWebWindow.
    static_cast<GtkWebWindow&>(window).load_foreign(html, base_uri);
}

}  // namespace wrenfold::webview

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: GTK and WebKit keep much of what they allocate until the
// process ends, so leak checks in a window program report only them.
extern "C" const char* __asan_default_options() {
    // The sanitizer's runtime looks this function up by name at start and reads the text as its
    // options.
    return "detect_leaks=0";
}
#endif
