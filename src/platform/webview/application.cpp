// The application: one GTK application with its windows, the command
// messages of their pages, and the program's second starts.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/json/codec.hpp"
#include "platform/webview/shell_parts.hpp"

namespace wrenfold::webview {

namespace {

// Runs a function queued by App::post and frees it. It owns the heap object behind `data`, and
// exceptions are caught here because they must not unwind through GLib's C frames. G_SOURCE_REMOVE
// keeps it from running a second time on the freed object.
gboolean run_posted(gpointer data) {
    auto* f = static_cast<std::function<void()>*>(data);
    try {
        (*f)();
    } catch (const std::exception& e) {
        logger()->error("main-loop task failed: {}", e.what());
    }
    delete f;
    return G_SOURCE_REMOVE;
}

// The thread that made the application, which runs its main loop.
std::atomic<std::thread::id> main_thread{};
#ifdef NDEBUG
// Release builds only log a call from the wrong thread; debug builds also abort, unless
// App::abort_on_wrong_thread says otherwise.
std::atomic<bool> abort_off_thread{false};
#else
std::atomic<bool> abort_off_thread{true};
#endif

}  // namespace

// Returns quietly on the owning thread, and also before an App exists, when the stored id is still
// the default one.
void require_main_thread(std::string_view what) {
    const auto owner = main_thread.load();
    if (owner == std::thread::id{} || owner == std::this_thread::get_id()) return;
    logger()->error("{} was called off the main thread; GTK and WebKit calls belong on the main loop", what);
    if (abort_off_thread.load()) {
        // std::abort does not flush open streams or run destructors, so the log and stderr are
        // flushed by hand first.
        log::flush();
        // A string_view need not end in a zero byte, hence the explicit precision.
        std::fprintf(stderr, "wrenfold: %.*s was called off the main thread\n", static_cast<int>(what.size()),
                     what.data());
        std::fflush(stderr);
        std::abort();
    }
}

void App::abort_on_wrong_thread(bool on) {
    abort_off_thread = on;
}

// ---- the application ---------------------------------------------------------

void App::Impl::handle_message(GtkWebWindow& w, const json::Value& msg, const std::shared_ptr<Reply>& reply) {
    // Unpacks a page's message into a command name and the JSON text of its arguments, then routes
    // it to a plugin or to the command handler. Absent or null arguments become an empty object,
    // so the receiver gets an object in every case.
    std::string name;
    std::string args = "{}";
    try {
        const auto* cmd = msg.find("cmd");
        if (!cmd || !cmd->is_string()) throw Error("a command message needs a \"cmd\" string", ErrorKind::Invalid);
        name = cmd->as_string();
        if (const auto* a = msg.find("args"); a && !a->is_null()) {
            if (!a->is_object()) throw Error("command arguments must be a JSON object", ErrorKind::Invalid);
            args = json::to_text(*a);
        }
    } catch (const std::exception& e) {
        reply->err_text(e.what());
        return;
    }
    // The prefix is seven characters long: "plugin:log|info" reaches handle_plugin as "log|info".
    if (name.starts_with("plugin:")) {
        handle_plugin(w, std::string_view(name).substr(7), args, reply);
        return;
    }
    Request req{name, std::move(args), w.shared_from_this(), reply};
    bool known = false;
    try {
        // A handler that returns true has taken charge of the reply, and nothing more is sent
        // here. With no handler set, the command counts as unknown.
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
    // The limit is in bytes and is applied first, so the loop below scans at most 2000 of them.
    if (message.size() > 2000) message.resize(2000);
    // Line breaks and other control characters become spaces, so a page cannot split its entry
    // into several log lines. The cast matters where char is signed: bytes of 0x80 and up would be
    // negative, and non-ASCII text would be blanked.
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

// Splits "plugin|operation" and answers the built-in operations before asking the registered
// plugins. A registered plugin named "deep-link" is therefore not reached, while one named "log"
// still gets operations other than info, warn and error. Whatever nobody takes ends at the error
// reply on the last line.
void App::Impl::handle_plugin(GtkWebWindow& w, std::string_view target, const std::string& args,
                              const std::shared_ptr<Reply>& reply) {
    const auto bar = target.find('|');
    const std::string_view plugin = target.substr(0, bar);
    // Without a bar the whole target is the plugin name and the operation is empty.
    const std::string_view op = bar == std::string_view::npos ? std::string_view{} : target.substr(bar + 1);
    try {
        if (plugin == "deep-link") {
            if (op == "get_current") {
                // The page gets null, not an empty array, when the program was started without
                // links.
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
                    // True means the plugin has taken charge of the reply. False ends the search,
                    // since the first plugin with the name decides, and falls through to the error
                    // below.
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

// A new session starts on the main window's own view; it never opens others.
void App::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->config.app_id.c_str());
    webkit_automation_session_set_application_info(session, info);
    // The session holds a reference of its own, so the local one is given up.
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                         auto* self = static_cast<Impl*>(p);
                         // The lookup happens when the driver asks for a view, not when the
                         // session starts, so a main window that is gone by then yields nullptr.
                         for (const auto& w : self->windows)
                             if (w->label() == self->config.main_window.label) return w->web_view();
                         return nullptr;
                     }),
                     self);
    logger()->info("A WebDriver session drives the main window");
}

// Runs in the primary process for its own start and for each later one, with `started` telling
// them apart. The return value becomes the exit status of the process whose command line it was.
int App::Impl::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer p) {
    auto* self = static_cast<Impl*>(p);
    int argc = 0;
    gchar** argv = g_application_command_line_get_arguments(cl, &argc);
    // Drops the program name; std::min keeps the range valid, and empty, when argc is 0. The
    // strings are copied because argv is freed on the next line.
    std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
    g_strfreev(argv);
    const char* cwd = g_application_command_line_get_cwd(cl);

    if (!self->started) {
        self->started = true;
        // Stored before the window is created, so the setup function and the page can already ask
        // for the links.
        self->startup_links = self->links_of(args);
        // Keeps the main loop alive independently of open windows. App::exit gives the hold back,
        // and `holding` records that there is one to give.
        g_application_hold(G_APPLICATION(self->gtk));
        self->holding = true;
        // The icon the desktop entry names, from the icon theme.
        gtk_window_set_default_icon_name(self->config.app_id.c_str());
        try {
            // The setup function runs between creating and showing, so it can find the main window
            // through App::window and adjust it while it is still hidden.
            auto main = self->app.create_window(self->config.main_window);
            if (self->setup) self->setup(self->app);
            main->show();
        } catch (const std::exception& e) {
            // The program cannot go on without its main window.
            std::fprintf(stderr, "%s\n", e.what());
            logger()->error("{}", e.what());
            std::fflush(stderr);
            // Ends the process without running static destructors or exit handlers and without
            // flushing stdio, which is why stderr is flushed just before.
            std::_Exit(1);
        }
        return 0;
    }
    // A later start of the program: its links become opened-URL events, then
    // the launcher decides what else to do.
    self->app.deliver_links(args);
    if (self->second_start) {
        try {
            // GLib may have no working directory for the caller, and a std::string must not be
            // built from a null pointer. An exception from the handler is only logged, so a failed
            // second start leaves the running program up.
            self->second_start(args, cwd ? cwd : "");
        } catch (const std::exception& e) {
            logger()->error("second-start handler failed: {}", e.what());
        }
    }
    return 0;
}

App::App(AppConfig config) : impl_(std::make_unique<Impl>(*this, std::move(config))) {
    // The constructing thread becomes the owner that require_main_thread compares against, so the
    // App must be made on the thread that later calls run.
    main_thread = std::this_thread::get_id();
    // The windows' class (the instance name of X11's WM_CLASS, from the
    // program name) is the application id, which the desktop entry names as
    // StartupWMClass, so docks match the window to its entry whatever the
    // program file is called.
    g_set_prgname(impl_->config.app_id.c_str());
    // This flag makes GApplication pass a later start's arguments to the primary process, where
    // they arrive at on_command_line.
    impl_->gtk = gtk_application_new(impl_->config.app_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
    g_signal_connect(impl_->gtk, "command-line", G_CALLBACK(Impl::on_command_line), impl_.get());
}

// The windows go first, while the GTK application still exists. impl_ is destroyed only after this
// body, so the pointer given to the signal handlers stays valid during the unref.
App::~App() {
    impl_->windows.clear();
    g_object_unref(impl_->gtk);
}

// Claims the application id on the session bus. True means this process is the primary one and
// should go on to run; false means another process holds the id and hand_over can pass it the
// command line.
bool App::register_instance() {
    GError* err = nullptr;
    if (!g_application_register(G_APPLICATION(impl_->gtk), nullptr, &err)) {
        const std::string why = err ? err->message : "unknown error";
        if (err) g_error_free(err);
        throw Error("Failed to register the application on the session bus: " + why);
    }
    return !g_application_get_is_remote(G_APPLICATION(impl_->gtk));
}

// For a process that is not the primary one: GApplication forwards the arguments, and the result
// is what on_command_line returned over there. It skips the WebKit preparation that run does, as
// no window opens here.
int App::hand_over(int argc, char** argv) {
    return g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
}

void App::add_plugin(std::unique_ptr<Plugin> plugin) {
    impl_->plugins.push_back(std::move(plugin));
}
void App::on_second_start(std::function<void(const std::vector<std::string>&, const std::string&)> f) {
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

int App::run(int argc, char** argv) {
    // The default context belongs to WebKit, so no reference is released. The scheme is set up
    // before the main loop starts because on_command_line creates the main window and loads its
    // page from inside that loop.
    impl_->context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(impl_->context, impl_->config.asset_scheme.c_str(),
                                           Impl::on_scheme_request, impl_.get(), nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(impl_->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, impl_->config.asset_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, impl_->config.asset_scheme.c_str());
    // WebKitWebDriver starts its browser with the address of its inspector
    // server in this variable; a program started any other way stays closed
    // to automation.
    if (const char* inspector = std::getenv("WEBKIT_INSPECTOR_SERVER"); inspector && *inspector) {
        impl_->automation = true;
        webkit_web_context_set_automation_allowed(impl_->context, TRUE);
        g_signal_connect(impl_->context, "automation-started", G_CALLBACK(Impl::on_automation_started), impl_.get());
    }
    const int status = g_application_run(G_APPLICATION(impl_->gtk), argc, argv);
    // A failure reported by GApplication wins; otherwise the status passed to App::exit is
    // returned.
    return status != 0 ? status : impl_->exit_status;
}

std::shared_ptr<Window> App::create_window(const WindowConfig& config) {
    require_main_thread("App::create_window");
    // Labels must be unique because App::window and the WebDriver lookup take the first match.
    if (window(config.label)) throw Error(fmt::format("a window labelled '{}' exists already", config.label));
    auto w = std::make_shared<GtkWebWindow>(*impl_, config);
    // Listed before it is built and loaded, so lookups by label already find it during those
    // steps.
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

// Calls the program's own listeners first and then passes the event to each window. A listener
// that throws is logged and does not keep the others, or the pages, from getting the event. The
// payload must already be JSON text.
void App::emit_app_event(const std::string& event, const std::string& payload_json) {
    require_main_thread("App::emit_app_event");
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
    require_main_thread("App::deliver_links");
    const auto links = impl_->links_of(args);
    // Arguments without links raise no event, so listeners never see an empty list.
    if (!links.empty()) emit_app_event("deep-link://new-url", json::to_text(links));
}

std::shared_ptr<Window> App::window(std::string_view label) {
    require_main_thread("App::window");
    for (const auto& w : impl_->windows)
        if (w->label() == label) return w;
    return nullptr;
}

std::vector<std::shared_ptr<Window>> App::windows() {
    require_main_thread("App::windows");
    // Returns a copy of the list, so the caller may open or close windows while going through it.
    return {impl_->windows.begin(), impl_->windows.end()};
}

void App::listen(std::string event, std::function<void(const std::string&)> handler) {
    require_main_thread("App::listen");
    impl_->listeners.emplace(std::move(event), std::move(handler));
}

// Holds the links of the first start only and is empty until that command line has been handled;
// links of later starts arrive as events through deliver_links.
std::vector<std::string> App::startup_urls() {
    require_main_thread("App::startup_urls");
    return impl_->startup_links;
}

void App::exit(int status) {
    require_main_thread("App::exit");
    impl_->exit_status = status;
    // The exchange makes the release happen at most once, even if exit is called again; a release
    // without a matching hold is an error in GApplication.
    if (std::exchange(impl_->holding, false)) g_application_release(G_APPLICATION(impl_->gtk));
    g_application_quit(G_APPLICATION(impl_->gtk));
}

// Has no thread check because it is the way onto the main loop from other threads. A caller that
// already owns the default main context, such as a callback of the running loop, gets `f` run
// inside this call, not later. The heap copy is freed by run_posted.
void App::post(std::function<void()> f) {
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted,
                               new std::function<void()>(std::move(f)), nullptr);
}

void App::load_foreign_page_for_test(Window& window, const std::string& html, const std::string& base_uri) {
    require_main_thread("App::load_foreign_page_for_test");
    // The cast relies on create_window, which makes each window a GtkWebWindow.
    static_cast<GtkWebWindow&>(window).load_foreign(html, base_uri);
}

}  // namespace wrenfold::webview

#if defined(__SANITIZE_ADDRESS__)
// Sanitizer builds: GTK and WebKit keep much of what they allocate until the
// process ends, so leak checks in a window program report only them.
extern "C" const char* __asan_default_options() {
    // Turns off only the leak report at exit; the sanitizer's other memory checks stay on.
    return "detect_leaks=0";
}
#endif
