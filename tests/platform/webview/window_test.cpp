// The real window program under Xvfb with a session bus of its own: start,
// second start, a co-op link handed over, geometry kept across starts, the
// orderly close; and the bridge refusing a foreign page.

// Our headers and gtest before Xlib's, whose macros (Bool, None, Status) would bend them.
#include "test_paths.hpp"
#include <gtest/gtest.h>

#include "platform/desktop/instance.hpp"
#include "platform/json/value.hpp"
#include "support/desktop/desktop.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

using wrenfold::testing::desktop::capture_screen;
using wrenfold::testing::desktop::Child;
using wrenfold::testing::desktop::Desktop;
using wrenfold::testing::desktop::on_path;
using wrenfold::testing::desktop::spawn;
using wrenfold::testing::desktop::wait_for;

// The geometry is in screen coordinates, since find_window looks at direct children of the root
// window only.
struct Found {
    Window window = 0;
    int x = 0, y = 0;
    unsigned width = 0, height = 0;
};

// The mapped top-level window titled `title`.
std::optional<Found> find_window(Display* d, const std::string& title) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    std::optional<Found> found;
    // A zero return means there is no child list to walk or free.
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        char* name = nullptr;
        // Unmapped windows are passed over. A window destroyed since the listing makes the call
        // return zero, and the error handler installed in SetUp keeps Xlib's default one from
        // ending the test process.
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        // Xlib allocates the name, so it is freed whether or not the title matches.
        if (XFetchName(d, children[i], &name) && name) {
            if (title == name)
                found = Found{children[i], a.x, a.y, static_cast<unsigned>(a.width),
                              static_cast<unsigned>(a.height)};
            XFree(name);
        }
    }
    if (children) XFree(children);
    return found;
}

// Asks the program to close as a window manager does when the user clicks the close button. The
// program gets to run its own shutdown, which destroying the window or killing the process would
// bypass.
void send_delete(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    // Format 32 makes the receiver read the data as longs, which is how the protocol atom and the
    // timestamp are stored below.
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    // No reply is awaited, so without the flush the event could stay in Xlib's output buffer.
    XFlush(d);
}

// A file that does not exist yet counts as not containing the text, so a wait can poll a log
// before the child has created it.
bool contains(const fs::path& file, const std::string& text) {
    return fs::exists(file) && read_file(file).find(text) != std::string::npos;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa"
// occurs twice in "aaa".
std::size_t count(const fs::path& file, const std::string& text) {
    if (!fs::exists(file)) return 0;
    const auto all = read_file(file);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

// Gives a test its own temporary folder, X server, session bus and home. Programs launched through
// start() share them, which is what lets a second start find the first one and a later start find
// the settings an earlier one left.
class WindowProgram : public ::testing::Test {
  protected:
    // The desktop comes first because both the children's environment and the test's own X
    // connection are derived from it. A skip or a failed assertion leaves the later members empty,
    // and TearDown still runs then.
    void SetUp() override {
        if (!on_path("Xvfb") || !on_path("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
        desktop_ = std::make_unique<Desktop>(dir_.path());
        ASSERT_TRUE(desktop_->ready());
        home_ = dir_.path() / "home";
        env_ = wrenfold::testing::desktop::window_environment(home_, *desktop_);
        // A window that goes between listing and asking is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(desktop_->display().c_str());
        ASSERT_NE(display_, nullptr);
    }
    // Takes things down from the users to the server: the test's own connection, then the
    // children, then the desktop they draw on. The display is null when SetUp stopped early.
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        for (auto& c : children_) c.kill_now();
        desktop_.reset();
    }

    // Runs the window program with `args`, its output going to `out`. The reference points into
    // children_, so a later start that makes the vector grow leaves it dangling; a test that keeps
    // several must reserve room first.
    Child& start(const std::vector<std::string>& args, const fs::path& out) {
        std::vector<std::string> argv{::wrenfold::testing::window_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        children_.push_back(spawn(argv, env_, out));
        return children_.back();
    }

    TempDir dir_{"window"};
    std::unique_ptr<Desktop> desktop_;
    fs::path home_;
    std::vector<std::string> env_;
    Display* display_ = nullptr;
    std::vector<Child> children_;
};

TEST_F(WindowProgram, StartsHandsOverKeepsGeometryAndClosesInOrder) {
    // No test reaches the internet: every request of the launcher goes to a
    // proxy on a loopback port where nothing listens.
    const auto launcher_dir = home_ / "data" / ".wrenfold";
    // The settings must be in place before the first start, which would otherwise run without the
    // dead proxy.
    fs::create_directories(launcher_dir);
    write_file(launcher_dir / "common.json",
               R"({"show_discord":false,"enable_telemetry":false,"network_settings":{"proxy_settings":)"
               R"({"proxy_type":"http","ip":"127.0.0.1","port":9}}})");

    const auto log1 = dir_.path() / "first.log";
    // `first` is still used after four more children have been added. Room for eight keeps the
    // vector from moving the five this test starts.
    children_.reserve(8);
    Child& first = start({}, log1);
    ASSERT_TRUE(wait_for([&] { return contains(log1, "Launcher load done!"); })) << read_file(log1);
    ASSERT_TRUE(wait_for([&] { return contains(log1, "start page: launcher started"); })) << read_file(log1);

    std::optional<Found> w;
    // The lambda stores what it finds in `w`, so the handle stays at hand for the resize and the
    // close further down.
    ASSERT_TRUE(wait_for([&] { return (w = find_window(display_, "Wrenfold")).has_value(); }));
    // The settings written above hold no window_size, so this is the size of a start with nothing
    // remembered.
    EXPECT_EQ(w->width, 1100u);
    EXPECT_EQ(w->height, 700u);

    // A second start hands over and leaves at once.
    Child& second = start({}, dir_.path() / "second.log");
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_for([&] { return contains(log1, "asked this one to come to the front"); }));
    // The second process must leave before loading anything; reaching this line would mean two
    // launchers on one data folder.
    EXPECT_FALSE(contains(dir_.path() / "second.log", "Launcher load done!"));

    // The headless runner refuses to run beside a launcher of the same user.
    Child& headless = [&]() -> Child& {
        children_.push_back(spawn({::wrenfold::testing::headless_bin()}, env_, dir_.path() / "headless.log"));
        return children_.back();
    }();
    ASSERT_TRUE(headless.exited());
    EXPECT_EQ(headless.exit_code(), 3) << read_file(log1);
    EXPECT_TRUE(contains(dir_.path() / "headless.log", "already running")) << read_file(dir_.path() / "headless.log");

    // A co-op link reaches the running launcher; the page takes it once.
    Child& third = start({"wrenfold://join/ABCDEF12345"}, dir_.path() / "third.log");
    ASSERT_TRUE(third.exited());
    EXPECT_EQ(third.exit_code(), 0) << read_file(dir_.path() / "third.log");
    EXPECT_TRUE(wait_for([&] { return contains(log1, "start page: took a co-op link"); })) << read_file(log1);
    // Counted rather than searched for, as a link delivered twice would also pass a plain search.
    EXPECT_EQ(count(log1, "Received co-op join deep link"), 1u);

    capture_screen(desktop_->display(), fs::path(::wrenfold::testing::screenshot_dir()) / "window_start.png");

    // Resize and move as a window manager would, then close.
    XMoveResizeWindow(display_, w->window, 40, 30, 1200, 800);
    // The server handles the resize before the close message goes out, so the program learns of
    // the new geometry before it is told to end.
    XSync(display_, False);
    send_delete(display_, w->window);
    ASSERT_TRUE(first.exited());
    EXPECT_EQ(first.exit_code(), 0) << read_file(log1);
    EXPECT_TRUE(contains(log1, "Window closed: Wrenfold"));

    // Read only after the first process has exited, when the settings can no longer change under
    // the test.
    const auto settings = wrenfold::json::parse(read_file(launcher_dir / "common.json"));
    const auto* size = settings.find("window_size");
    ASSERT_NE(size, nullptr);
    // The numbers are compared as text, so "1200.0" would fail as well as a wrong width.
    EXPECT_EQ(size->find("width")->number_text(), "1200");
    EXPECT_EQ(size->find("height")->number_text(), "800");
    EXPECT_EQ(size->find("position")->find("x")->number_text(), "40");
    EXPECT_EQ(size->find("position")->find("y")->number_text(), "30");

    // The next start opens where the last one was left.
    const auto log4 = dir_.path() / "fourth.log";
    Child& fourth = start({}, log4);
    // The size is part of the condition because a window may show up before it has its final size.
    // The position is checked afterwards on the same find.
    ASSERT_TRUE(wait_for([&] {
        w = find_window(display_, "Wrenfold");
        return w && w->width == 1200 && w->height == 800;
    })) << read_file(log4);
    EXPECT_EQ(w->x, 40);
    EXPECT_EQ(w->y, 30);
    ASSERT_TRUE(wait_for([&] { return contains(log4, "Launcher load done!"); }));
    send_delete(display_, w->window);
    ASSERT_TRUE(fourth.exited());
    EXPECT_EQ(fourth.exit_code(), 0);
}

TEST_F(WindowProgram, RefusesToStartBesideARunnerOfTheSameDataFolder) {
    // A headless runner is not on the session bus; its lock says it is there.
    const auto lock_file = home_ / "data" / ".wrenfold" / "wrenfold.lock";
    // The home is fresh and no program has run in it, so the folder for the lock has to be made
    // here.
    fs::create_directories(lock_file.parent_path());
    // The test process itself plays the runner. `runner` stays in scope to the end, so the lock is
    // held while the window program tries to start.
    const auto runner = wrenfold::desktop::InstanceLock::try_acquire(lock_file);
    ASSERT_TRUE(runner);

    const auto out = dir_.path() / "window.log";
    Child& window = start({}, out);
    ASSERT_TRUE(window.exited());
    // The same status the headless runner gives when it finds a launcher running.
    EXPECT_EQ(window.exit_code(), 3) << read_file(out);
    EXPECT_TRUE(contains(out, "already running")) << read_file(out);
    EXPECT_FALSE(contains(out, "Start load launcher!"));
    // The refusal has to come before the program writes to a data folder that another process is
    // using.
    EXPECT_FALSE(fs::exists(home_ / "data" / ".wrenfold" / "common.json"));
}

// Covers a file that is not there, a file naming an unknown service, and the option without its
// value. The output has to name the culprit, and the status is 2, apart from the 3 of an instance
// already running.
TEST_F(WindowProgram, AServicesFileThatCannotBeUsedStopsTheStart) {
    const auto unknown = dir_.path() / "unknown.json";
    {
        std::FILE* f = std::fopen(unknown.c_str(), "w");
        std::fputs(R"({"no_such_service":"http://127.0.0.1:9"})", f);
        std::fclose(f);
    }
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--services", (dir_.path() / "missing.json").string()}, "missing.json"},
        {{"--services", unknown.string()}, "no_such_service"},
        {{"--services"}, "--services needs a file"},
    };
    for (const auto& c : cases) {
        const auto out = dir_.path() / "services.log";
        // The reference is used only within this turn, so children_ may move its elements on the
        // next one without a reserve.
        Child& window = start(c.args, out);
        ASSERT_TRUE(window.exited());
        EXPECT_EQ(window.exit_code(), 2) << read_file(out);
        EXPECT_TRUE(contains(out, c.says)) << read_file(out);
    }
    EXPECT_FALSE(fs::exists(home_ / "data" / ".wrenfold" / "common.json"));
}

// The probe does the checking and reports by its exit status: 0 needs a logged refusal, at least
// one call from its own page and none from the foreign one. It gives 1 for wrong counts, 2 when no
// refusal came in time and 3 when it could not register.
TEST_F(WindowProgram, BridgeRefusesPagesOfAnotherOrigin) {
    const auto out = dir_.path() / "probe.log";
    children_.push_back(spawn({::wrenfold::testing::bridge_probe_bin()}, env_, out));
    ASSERT_TRUE(children_.back().exited());
    // The probe's own page reached the handler, the foreign page never did.
    EXPECT_EQ(children_.back().exit_code(), 0) << read_file(out);
    // The probe prints its counts after its main loop has returned, so this line also shows that
    // it got to its end.
    EXPECT_TRUE(contains(out, "foreign_calls=0")) << read_file(out);
}

}  // namespace
