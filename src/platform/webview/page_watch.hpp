#pragma once

// The watch over one window's page: a page whose scripts stop running (its
// main thread stuck) or whose web process ends is noticed, and the player is
// asked whether to reload it. Reloading keeps the page's address and so the
// page the player was on; the launcher's own work (games, downloads) goes on
// in this process meanwhile. Main thread only.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/webview/shell_parts.hpp"

namespace wrenfold::webview {

class PageWatch {
  public:
    // `text` gives the question's words by key ("window.stalled.title" and the
    // like) in the window's language.
    PageWatch(WebKitWebView* view, GtkWindow* window, std::function<std::string(std::string_view)> text);
    ~PageWatch();
    PageWatch(const PageWatch&) = delete;
    PageWatch& operator=(const PageWatch&) = delete;

    // Starts probing once the page has loaded.
    void start();
    // For good: the window is going.
    void stop();

  private:
    std::string text(std::string_view key) const;
    void tick();
    void answered(std::uint64_t number);
    void offer(bool ended);
    void withdraw();
    void reload();

    static gboolean on_tick(gpointer self);
    static void on_answer(GObject* source, GAsyncResult* result, gpointer probe);
    static void on_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self);
    static void on_response(GtkDialog*, gint response, gpointer self);

    WebKitWebView* view_;
    GtkWindow* window_;
    std::function<std::string(std::string_view)> text_;
    GCancellable* cancel_;
    guint timer_ = 0;
    gulong terminated_ = 0;
    // The probe out now (by number) and when it went; 0: none out.
    std::uint64_t probe_ = 0;
    gint64 probe_sent_ = 0;
    bool ended_ = false;
    GtkWidget* dialog_ = nullptr;
};

}  // namespace wrenfold::webview
