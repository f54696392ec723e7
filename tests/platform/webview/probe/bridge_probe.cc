// A small window program for the window tests: it serves the embedded start
// page through the real shell, then loads a page of a foreign origin past
// the navigation policy and lets it call the bridge. Exit status 0 when the
// own page reached the command handler and the foreign page never did.

#include <glib.h>
#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/log.hpp"
#include "platform/webview/shell.hpp"

namespace {

using namespace wrenfold;

std::atomic<int> own_calls{0};
std::atomic<int> foreign_calls{0};
std::atomic<bool> refusal_logged{false};

class RefusalSink final : public spdlog::sinks::base_sink<std::mutex> {
  protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        if (text.find("Refused a command from a page that is not the launcher's own") !=
            std::string_view::npos)
            refusal_logged = true;
    }
    void flush_() override {}
};

}  // namespace

int main(int argc, char** argv) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    log::add_sink(std::make_shared<RefusalSink>());

    webview::AppConfig c;
    c.app_id = "com.ketlo.wrenfold.probe";
    c.asset_scheme = "wrenfold-app";
    c.resource_root = "/com/ketlo/wrenfold/assets";
    c.bridge_script = "/com/ketlo/wrenfold/assets/bridge.js";
    c.deep_link_scheme = "wrenfold";
    c.main_window = {.label = "Probe", .title = "Probe", .page = "index.html", .width = 400, .height = 300};
    webview::App app(c);
    if (!app.register_instance()) return 3;

    app.set_command_handler([&app](webview::Request& req) {
        if (req.name == "foreign_probe") {
            ++foreign_calls;
        } else if (own_calls++ == 0) {
            // The own page works; now a foreign page gets the same window.
            auto w = req.window;
            webview::App::post([&app, w] {
                app.load_foreign_page_for_test(
                    *w,
                    "<!doctype html><script>window.wrenfold.invoke('foreign_probe')"
                    ".catch(function () {});</script>",
                    "https://foreign.invalid/");
            });
        }
        req.reply->ok_json("null");
        return true;
    });

    // Done once the refusal is seen; a generous guard ends a hung run.
    g_timeout_add(
        100,
        [](gpointer p) -> gboolean {
            auto* a = static_cast<webview::App*>(p);
            if (refusal_logged) a->exit(0);
            return G_SOURCE_CONTINUE;
        },
        &app);
    g_timeout_add_seconds(
        90,
        [](gpointer p) -> gboolean {
            std::fprintf(stderr, "probe: no refusal within the guard\n");
            static_cast<webview::App*>(p)->exit(2);
            return G_SOURCE_REMOVE;
        },
        &app);

    const int status = app.run(argc, argv);
    std::printf("own_calls=%d foreign_calls=%d refused=%d\n", own_calls.load(), foreign_calls.load(),
                refusal_logged.load() ? 1 : 0);
    if (status != 0) return status;
    return own_calls > 0 && foreign_calls == 0 ? 0 : 1;
}
