// The launcher's windows: a GTK window around one web view, and the answers
// to the page's script messages.

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>

#include "platform/base64/base64.hpp"
#include "platform/desktop/open.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/codec.hpp"
#include "platform/webview/page_watch.hpp"
#include "platform/webview/shell_parts.hpp"

namespace wrenfold::webview {

namespace {

constexpr const char* kHandlerName = "wrenfold";

template <class T>
struct GFree {
    void operator()(T* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree<char>>;

// One answer to one command, heard by the page through the same road as the
// events: a script naming the command's document and number. No script value of WebKit's
// is kept past the message's own handler: WebKit replaces the script context
// its replies are made in once the page has been quiet for a while, and a
// value made in the context it let go tears its heap apart.
class ScriptReply final : public Reply {
  public:
    ScriptReply(std::weak_ptr<GtkWebWindow> window, std::uint64_t document, std::string token,
                std::uint64_t id)
        : window_(std::move(window)), document_(document), token_(std::move(token)), id_(id) {}
    ~ScriptReply() override {
        if (!answered_.exchange(true)) send(R"({"err":"the command gave no answer"})");
    }
    void ok_json(std::string json) override { answer("{\"ok\":" + json + "}"); }
    void err_json(std::string json, ErrorClass kind, std::string_view subject) override {
        answer("{\"err\":" + json + kind_fields_json(kind) + subject_fields_json(subject) + "}");
    }
    void ok_bytes(std::vector<std::uint8_t> bytes) override {
        // Encoded into the envelope itself: a picture's text is not copied again.
        answer(base64::encode_within("{\"bytes\":\"", bytes, "\"}"));
    }

  private:
    void answer(std::string envelope) {
        if (answered_.exchange(true)) return;
        send(std::move(envelope));
    }
    void send(const std::string& envelope) {
        // The envelope travels as a JSON string literal, so no answer can become
        // code. The page settles it only when the token is its own: the count
        // of documents below follows the page's commit late, and an answer run
        // in that gap lands in the next document.
        auto script = fmt::format("window.__wrenfold_ipc && window.__wrenfold_ipc.settle({}, {}, {});",
                                  json::to_text(token_), id_, json::to_text(envelope));
        App::post([window = window_, document = document_, script = std::move(script)] {
            auto w = window.lock();
            // A page loaded since the command was sent has other commands of the same numbers.
            if (!w || w->destroyed() || w->document() != document) return;
            w->run_script(script);
        });
    }

    std::weak_ptr<GtkWebWindow> window_;
    std::uint64_t document_;
    std::string token_;
    std::uint64_t id_;
    std::atomic<bool> answered_{false};
};

// The number the page gave its command: a positive integer it can hold exactly.
std::uint64_t command_number(const json::Value& message) {
    const auto* id = message.find("id");
    std::uint64_t n = 0;
    if (id && id->is_integral()) {
        const auto& t = id->number_text();
        const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
        if (ec == std::errc{} && end == t.data() + t.size() && n > 0 && n < (std::uint64_t{1} << 53)) return n;
    }
    throw Error("a command message needs an \"id\" number", ErrorKind::Invalid);
}

// The token the sending document chose for itself: a few hex digits.
std::string document_token(const json::Value& message) {
    if (const auto* doc = message.find("doc"); doc && doc->is_string()) {
        const auto& t = doc->as_string();
        const bool hex = std::all_of(t.begin(), t.end(), [](char c) { return g_ascii_isxdigit(c); });
        if (!t.empty() && t.size() <= 64 && hex) return t;
    }
    throw Error("a command message needs its document's \"doc\" token", ErrorKind::Invalid);
}

// The page's zoom steps, as in a browser.
constexpr double kZoomSteps[] = {0.5, 0.67, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0, 2.5, 3.0};

}  // namespace

void Reply::err_text(std::string_view text, ErrorClass kind) {
    // Error texts may quote a page message's own bytes, valid UTF-8 or not.
    err_json(json::Writer::quote(text), kind, {});
}

GtkWebWindow::GtkWebWindow(App::Impl& app, WindowConfig config) : app_(app), config_(std::move(config)) {}

GtkWebWindow::~GtkWebWindow() = default;

void GtkWebWindow::build() {
    require_main_thread("build");
    content_ = webkit_user_content_manager_new();
    for (const auto& script : app_.user_scripts()) {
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
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", app_.context,
                                         "user-content-manager", content_, "is-controlled-by-automation",
                                         automated, nullptr));
    g_object_unref(content_);
    WebKitSettings* settings = webkit_web_view_get_settings(view_);
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
    g_signal_connect(view_, "load-failed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* e, gpointer) {
                         logger()->warn("Could not load {}: {}", uri ? uri : "", e ? e->message : "");
                         return FALSE;
                     }),
                     nullptr);

    gtk_ = GTK_WINDOW(gtk_application_window_new(app_.gtk));
    gtk_window_set_title(gtk_, config_.title.c_str());
    gtk_window_set_default_size(gtk_, config_.width, config_.height);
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
    gtk_widget_realize(GTK_WIDGET(gtk_));
    watch_ = std::make_unique<PageWatch>(view_, gtk_, app_.config.shell_text);
}

void GtkWebWindow::step_zoom(int direction) {
    require_main_thread("step_zoom");
    const double now = webkit_web_view_get_zoom_level(view_);
    double next = 1.0;
    if (direction > 0) {
        next = kZoomSteps[std::size(kZoomSteps) - 1];
        for (const double s : kZoomSteps)
            if (s > now + 0.001) {
                next = s;
                break;
            }
    } else if (direction < 0) {
        next = kZoomSteps[0];
        for (const double s : kZoomSteps)
            if (s < now - 0.001) next = s;
    }
    webkit_web_view_set_zoom_level(view_, next);
}

void GtkWebWindow::set_title(const std::string& title) {
    require_main_thread("set_title");
    gtk_window_set_title(gtk_, title.c_str());
}

void GtkWebWindow::load_page() {
    require_main_thread("load_page");
    const auto uri = fmt::format("{}://app/{}", app_.config.asset_scheme, config_.page);
    webkit_web_view_load_uri(view_, uri.c_str());
}

void GtkWebWindow::load_foreign(const std::string& html, const std::string& base_uri) {
    require_main_thread("load_foreign");
    bypass_policy_once_ = true;
    loaded_ = false;
    webkit_web_view_load_html(view_, html.c_str(), base_uri.c_str());
}

void GtkWebWindow::emit(std::string_view event, std::string payload_json) {
    // Both parts travel as JSON string literals, so no payload can become code.
    auto script = fmt::format("window.__wrenfold_ipc && window.__wrenfold_ipc.dispatch({}, {});",
                              json::to_text(std::string(event)), json::to_text(payload_json));
    std::weak_ptr<GtkWebWindow> self = shared_from_this();
    App::post([self, script = std::move(script)] {
        auto w = self.lock();
        if (!w || w->destroyed()) return;
        w->run_script(script);
    });
}

void GtkWebWindow::eval(std::string_view script) {
    require("eval");
    // A script given before the first page has loaded waits for it; run now it
    // would land in the empty document that the page replaces.
    if (!loaded_) {
        pending_scripts_.emplace_back(script);
        return;
    }
    run_script(std::string(script));
}

void GtkWebWindow::run_script(const std::string& script) {
    require_main_thread("run_script");
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

void GtkWebWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    if (event == WEBKIT_LOAD_COMMITTED) ++self->document_;
    if (event != WEBKIT_LOAD_FINISHED) return;
    self->loaded_ = true;
    if (self->watch_) self->watch_->start();
    for (const auto& s : std::exchange(self->pending_scripts_, {})) self->run_script(s);
}

void GtkWebWindow::set_size(PhysicalSize size) {
    require("set_size");
    const int s = scale();
    gtk_window_resize(gtk_, std::max(1, static_cast<int>(size.width) / s),
                      std::max(1, static_cast<int>(size.height) / s));
}

PhysicalSize GtkWebWindow::size() const {
    require("size");
    int w = 0, h = 0;
    gtk_window_get_size(gtk_, &w, &h);
    const int s = scale();
    return {static_cast<std::uint32_t>(w * s), static_cast<std::uint32_t>(h * s)};
}

bool GtkWebWindow::can_position() const {
    require_main_thread("can_position");
    GdkDisplay* d = gdk_display_get_default();
    return d && std::string_view(G_OBJECT_TYPE_NAME(d)) != "GdkWaylandDisplay";
}

void GtkWebWindow::set_position(PhysicalPosition p) {
    require("set_position");
    if (!can_position()) throw Error("this window system does not let windows choose their position");
    const int s = scale();
    gtk_window_move(gtk_, p.x / s, p.y / s);
}

void GtkWebWindow::center() {
    require("center");
    GdkDisplay* d = gtk_widget_get_display(GTK_WIDGET(gtk_));
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_));
    GdkMonitor* m = gw ? gdk_display_get_monitor_at_window(d, gw) : gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    if (!m) throw Error("no monitor to center on");
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int w = 0, h = 0;
    gtk_window_get_size(gtk_, &w, &h);
    gtk_window_move(gtk_, r.x + std::max(0, (r.width - w) / 2), r.y + std::max(0, (r.height - h) / 2));
}

std::vector<Monitor> GtkWebWindow::monitors() const {
    require_main_thread("monitors");
    GdkDisplay* d = gtk_ ? gtk_widget_get_display(GTK_WIDGET(gtk_)) : gdk_display_get_default();
    if (!d) throw Error("no display");
    std::vector<Monitor> out;
    for (int i = 0, n = gdk_display_get_n_monitors(d); i < n; ++i) {
        GdkMonitor* m = gdk_display_get_monitor(d, i);
        GdkRectangle r;
        gdk_monitor_get_geometry(m, &r);
        const int s = std::max(1, gdk_monitor_get_scale_factor(m));
        out.push_back({{r.x * s, r.y * s},
                       {static_cast<std::uint32_t>(r.width * s), static_cast<std::uint32_t>(r.height * s)}});
    }
    return out;
}

GdkWindowState GtkWebWindow::state() const {
    require("state");
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(gtk_));
    if (!gw) throw Error("the window is not realized");
    return gdk_window_get_state(gw);
}

void GtkWebWindow::show() {
    require("show");
    gtk_widget_show_all(GTK_WIDGET(gtk_));
    gtk_window_deiconify(gtk_);
}

void GtkWebWindow::hide() {
    require("hide");
    gtk_widget_hide(GTK_WIDGET(gtk_));
}

void GtkWebWindow::focus() {
    require("focus");
    gtk_window_present_with_time(gtk_, GDK_CURRENT_TIME);
}

void GtkWebWindow::close() {
    require("close");
    gtk_window_close(gtk_);
}

void GtkWebWindow::open_devtools() {
    require("open_devtools");
    webkit_web_inspector_show(webkit_web_view_get_inspector(view_));
}

gboolean GtkWebWindow::on_configure(GtkWidget* widget, GdkEventConfigure* e, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    const int s = std::max(1, gtk_widget_get_scale_factor(widget));
    const PhysicalSize size{static_cast<std::uint32_t>(e->width * s),
                            static_cast<std::uint32_t>(e->height * s)};
    const PhysicalPosition pos{e->x * s, e->y * s};
    auto keep = self->shared_from_this();
    if (size != self->last_size_) {
        self->last_size_ = size;
        self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Resized, size, {}});
    }
    if (self->can_position() && pos != self->last_position_) {
        self->last_position_ = pos;
        self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Moved, {}, pos});
    }
    return FALSE;
}

gboolean GtkWebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    auto keep = self->shared_from_this();
    bool keep_open = false;
    self->app_.dispatch_window_event(*self, {WindowEvent::Kind::CloseRequested, {}, {}, &keep_open});
    return keep_open ? TRUE : FALSE;
}

void GtkWebWindow::on_destroy(GtkWidget*, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    auto keep = self->shared_from_this();
    if (self->watch_) self->watch_->stop();
    self->app_.remove_window(self);
    self->app_.dispatch_window_event(*self, {WindowEvent::Kind::Destroyed, {}, {}});
    self->gtk_ = nullptr;
}

gboolean GtkWebWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                        WebKitPolicyDecisionType type, gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(nav));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        if (std::exchange(self->bypass_policy_once_, false) || self->app_.is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    // Everything else leaves the application's pages: deep links go to the
    // deep-link path, web links to the desktop's browser, the rest nowhere.
    const std::string target = uri ? uri : "";
    const std::string scheme = scheme_of(target);
    webkit_policy_decision_ignore(decision);
    if (!self->app_.config.deep_link_scheme.empty() && scheme == self->app_.config.deep_link_scheme) {
        App* app = &self->app_.app;
        App::post([app, target] { app->deliver_links({target}); });
    } else if ((scheme == "http" || scheme == "https" || scheme == "mailto") &&
               webkit_navigation_action_is_user_gesture(nav)) {
        try {
            desktop::open_url(target);
        } catch (const std::exception& e) {
            logger()->warn("Could not open {} in the browser: {}", target, e.what());
        }
    } else {
        logger()->warn("Refused a navigation away from the launcher's pages: {}", target);
    }
    return TRUE;
}

gboolean GtkWebWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                  gpointer p) {
    auto* self = static_cast<GtkWebWindow*>(p);
    const char* uri = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    if (!self->app_.is_own_page(uri)) {
        logger()->warn("Refused a command from a page that is not the launcher's own: {}", uri ? uri : "");
        webkit_script_message_reply_return_error_message(reply, "commands answer only the launcher's own pages");
        return TRUE;
    }
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "a command message must be a JSON string");
        return TRUE;
    }
    GString_ text(jsc_value_to_string(value));
    json::Value message;
    std::shared_ptr<Reply> r;
    try {
        message = json::parse(text.get());
        r = std::make_shared<ScriptReply>(self->weak_from_this(), self->document_, document_token(message),
                                          command_number(message));
    } catch (const std::exception& e) {
        webkit_script_message_reply_return_error_message(reply, e.what());
        return TRUE;
    }
    // Received: the message's own reply is given now, in the context WebKit
    // made the message in; the answer follows by the command's number.
    JSCValue* received = jsc_value_new_null(jsc_value_get_context(value));
    webkit_script_message_reply_return_value(reply, received);
    g_object_unref(received);
    self->app_.handle_message(*self, message, r);
    return TRUE;
}
}  // namespace wrenfold::webview
