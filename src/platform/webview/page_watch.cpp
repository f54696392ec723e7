// Notices a page that stops running scripts, or whose web process ends, and
// asks the player whether to reload it.

#include "platform/webview/page_watch.hpp"

namespace wrenfold::webview {

namespace {

// A probe is sent every kTick while the window is shown; one left unanswered
// for kStalled means the page's main thread does no work at all. A busy page
// (a long list drawn, a picture decoded) answers within a second or two even on
// a loaded two-core machine; a player who clicks and sees nothing for ten
// seconds wants to be told.
constexpr guint kTickSeconds = 2;
constexpr gint64 kStalledMicroseconds = 10 * G_USEC_PER_SEC;

// One probe in flight: which watch sent it, and which of its probes it is.
struct Probe {
    PageWatch* watch;
    std::uint64_t number;
};

}  // namespace

PageWatch::PageWatch(WebKitWebView* view, GtkWindow* window, std::function<std::string(std::string_view)> text)
    : view_(view), window_(window), text_(std::move(text)), cancel_(g_cancellable_new()) {
    terminated_ = g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_terminated), this);
}

PageWatch::~PageWatch() {
    stop();
    g_object_unref(cancel_);
}

void PageWatch::start() {
    require_main_thread("PageWatch::start");
    if (!timer_) timer_ = g_timeout_add_seconds(kTickSeconds, on_tick, this);
}

void PageWatch::stop() {
    if (timer_) g_source_remove(std::exchange(timer_, 0));
    if (terminated_ && view_) g_signal_handler_disconnect(view_, std::exchange(terminated_, 0));
    // A probe still out answers to nobody.
    g_cancellable_cancel(cancel_);
    withdraw();
    view_ = nullptr;
    window_ = nullptr;
}

std::string PageWatch::text(std::string_view key) const {
    return text_ ? text_(key) : std::string(key);
}

gboolean PageWatch::on_tick(gpointer p) {
    static_cast<PageWatch*>(p)->tick();
    return G_SOURCE_CONTINUE;
}

void PageWatch::tick() {
    // A hidden window asks nothing: its question would come from nowhere.
    if (!view_ || !gtk_widget_get_mapped(GTK_WIDGET(window_)) || ended_) return;
    if (probe_sent_ == 0) {
        probe_sent_ = g_get_monotonic_time();
        webkit_web_view_evaluate_javascript(view_, "0", 1, nullptr, nullptr, cancel_, on_answer,
                                            new Probe{this, probe_});
        return;
    }
    if (!dialog_ && g_get_monotonic_time() - probe_sent_ >= kStalledMicroseconds) offer(false);
}

void PageWatch::on_answer(GObject* source, GAsyncResult* result, gpointer p) {
    const std::unique_ptr<Probe> probe(static_cast<Probe*>(p));
    GError* error = nullptr;
    if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
        g_object_unref(v);
    const bool cancelled = error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error) g_error_free(error);
    // Cancelled: the watch is gone or going, and the probe with it.
    if (cancelled) return;
    probe->watch->answered(probe->number);
}

void PageWatch::answered(std::uint64_t number) {
    // An answer from before a reload says nothing of the page now.
    if (number != probe_) return;
    ++probe_;
    probe_sent_ = 0;
    // The page has come back by itself.
    if (!ended_) withdraw();
}

void PageWatch::on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer p) {
    auto* self = static_cast<PageWatch*>(p);
    // Ended by the watch itself, to reload.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    logger()->error("The window's web process ended ({})",
                    reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "over its memory limit" : "crashed");
    self->ended_ = true;
    self->withdraw();
    self->offer(true);
}

void PageWatch::offer(bool ended) {
    if (!window_) return;
    if (!ended) logger()->warn("The window's page has not answered for {} s", kStalledMicroseconds / G_USEC_PER_SEC);
    const std::string title = text(ended ? "window.ended.title" : "window.stalled.title");
    GtkWidget* d = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING,
                                          GTK_BUTTONS_NONE, "%s", title.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", text("window.stalled.text").c_str());
    // A dead page has nothing to wait for.
    if (!ended) gtk_dialog_add_button(GTK_DIALOG(d), text("window.stalled.wait").c_str(), GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(d), text("window.stalled.reload").c_str(), GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_modal(GTK_WINDOW(d), TRUE);
    g_signal_connect(d, "response", G_CALLBACK(on_response), this);
    // Its parent's end takes it too.
    g_signal_connect(d, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                         static_cast<PageWatch*>(p)->dialog_ = nullptr;
                     }),
                     this);
    dialog_ = d;
    gtk_widget_show_all(d);
    gtk_widget_grab_focus(gtk_dialog_get_widget_for_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT));
    gtk_window_present(GTK_WINDOW(d));
}

void PageWatch::withdraw() {
    if (dialog_) gtk_widget_destroy(std::exchange(dialog_, nullptr));
}

void PageWatch::on_response(GtkDialog*, gint response, gpointer p) {
    auto* self = static_cast<PageWatch*>(p);
    self->withdraw();
    if (response == GTK_RESPONSE_ACCEPT) {
        self->reload();
    } else {
        // Asked again once the page has been still as long again.
        if (self->probe_sent_) self->probe_sent_ = g_get_monotonic_time();
    }
}

void PageWatch::reload() {
    if (!view_) return;
    // The address holds the page the player was on; the page keeps its unsaved
    // work where a new web process finds it (session storage).
    const char* at = webkit_web_view_get_uri(view_);
    const std::string uri = at ? at : "";
    logger()->warn("Reloading the window's page at {}", uri);
    if (!ended_) webkit_web_view_terminate_web_process(view_);
    ended_ = false;
    ++probe_;
    probe_sent_ = 0;
    if (!uri.empty())
        webkit_web_view_load_uri(view_, uri.c_str());
    else
        webkit_web_view_reload(view_);
}

}  // namespace wrenfold::webview
