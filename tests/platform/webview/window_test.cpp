// The real window program under Xvfb with a session bus of its own: start,
// second start, a co-op link handed over, geometry kept across starts, the
// orderly close; and the bridge refusing a foreign page.

// Our headers before Xlib's, whose macros (Bool, None, Status) would bend them.
#include "platform/desktop/instance.hpp"
#include "platform/json/value.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <gtest/gtest.h>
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

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

bool on_path(const char* program) {
    const std::string cmd = std::string("command -v ") + program + " >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

// Waits for `done` with a generous guard; never a timing assertion.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard = 90s) {
    const auto end = std::chrono::steady_clock::now() + guard;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

struct Child {
    pid_t pid = -1;
    int status = -1;

    bool exited(std::chrono::seconds guard = 90s) {
        return wait_for([&] { return status != -1 || waitpid(pid, &status, WNOHANG) == pid; }, guard);
    }
    void kill_now() {
        if (pid > 0 && status == -1) {
            ::kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
    int exit_code() const { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }
};

// argv[0] with its arguments, the environment given, output to `out`; `pipe_fd`
// (when >= 0) becomes descriptor 3 of the child.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& out,
            int pipe_fd = -1) {
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(fd, 1);
        dup2(fd, 2);
        if (pipe_fd >= 0) dup2(pipe_fd, 3);
        setpgid(0, 0);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        e.push_back(nullptr);
        execve(a[0], a.data(), e.data());
        _exit(127);
    }
    return c;
}

std::string which(const char* program) {
    for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"})
        if (fs::exists(fs::path(dir) / program)) return (fs::path(dir) / program).string();
    return program;
}

// Reads what a child writes to descriptor 3 up to the first newline.
std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// Xvfb on a display it picks itself, and a session bus.
class Desktop {
  public:
    explicit Desktop(const fs::path& dir) : dir_(dir) {
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        xvfb_ = spawn({which("Xvfb"), "-displayfd", "3", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                      {"PATH=/usr/bin:/bin"}, dir / "xvfb.log", p[1]);
        close(p[1]);
        display_ = ":" + read_line(p[0]);
        close(p[0]);
        int q[2];
        EXPECT_EQ(pipe(q), 0);
        bus_ = spawn({which("dbus-daemon"), "--session", "--nofork", "--nopidfile", "--print-address=3"},
                     {"PATH=/usr/bin:/bin"}, dir / "dbus.log", q[1]);
        close(q[1]);
        bus_address_ = read_line(q[0]);
        close(q[0]);
    }
    ~Desktop() {
        bus_.kill_now();
        xvfb_.kill_now();
    }
    bool ready() const { return display_.size() > 1 && !bus_address_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_address_; }

  private:
    fs::path dir_;
    Child xvfb_, bus_;
    std::string display_, bus_address_;
};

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
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return found;
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        char* name = nullptr;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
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

void send_delete(Display* d, Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &e);
    XFlush(d);
}

void screenshot(Display* d, const fs::path& png) {
    const Window root = DefaultRootWindow(d);
    XWindowAttributes a;
    XGetWindowAttributes(d, root, &a);
    XImage* img = XGetImage(d, root, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
    if (!img) return;
    std::vector<unsigned char> rgb(static_cast<std::size_t>(a.width) * a.height * 3);
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            auto* o = &rgb[(static_cast<std::size_t>(y) * a.width + x) * 3];
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
        }
    XDestroyImage(img);
    stbi_write_png(png.c_str(), a.width, a.height, 3, rgb.data(), a.width * 3);
}

bool contains(const fs::path& file, const std::string& text) {
    return fs::exists(file) && read_file(file).find(text) != std::string::npos;
}

std::size_t count(const fs::path& file, const std::string& text) {
    if (!fs::exists(file)) return 0;
    const auto all = read_file(file);
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
}

class WindowProgram : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!on_path("Xvfb") || !on_path("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
        desktop_ = std::make_unique<Desktop>(dir_.path());
        ASSERT_TRUE(desktop_->ready());
        home_ = dir_.path() / "home";
        fs::create_directories(home_ / "run");
        fs::permissions(home_ / "run", fs::perms::owner_all);
        env_ = {"HOME=" + home_.string(),
                "XDG_DATA_HOME=" + (home_ / "data").string(),
                "XDG_CONFIG_HOME=" + (home_ / "config").string(),
                "XDG_CACHE_HOME=" + (home_ / "cache").string(),
                "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                "DISPLAY=" + desktop_->display(),
                "DBUS_SESSION_BUS_ADDRESS=" + desktop_->bus(),
                "GDK_BACKEND=x11",
                "NO_AT_BRIDGE=1",
                "LIBGL_ALWAYS_SOFTWARE=1",
                "PATH=/usr/bin:/bin"};
        // A sanitizer build's options reach the programs under test.
        for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"})
            if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
        // A window that goes between listing and asking is no failure of the test.
        XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
        display_ = XOpenDisplay(desktop_->display().c_str());
        ASSERT_NE(display_, nullptr);
    }
    void TearDown() override {
        if (display_) XCloseDisplay(display_);
        for (auto& c : children_) c.kill_now();
        desktop_.reset();
    }

    Child& start(const std::vector<std::string>& args, const fs::path& out) {
        std::vector<std::string> argv{WRENFOLD_WINDOW_BIN};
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
    fs::create_directories(launcher_dir);
    write_file(launcher_dir / "common.json",
               R"({"show_discord":false,"enable_telemetry":false,"network_settings":{"proxy_settings":)"
               R"({"proxy_type":"http","ip":"127.0.0.1","port":9}}})");

    const auto log1 = dir_.path() / "first.log";
    children_.reserve(8);
    Child& first = start({}, log1);
    ASSERT_TRUE(wait_for([&] { return contains(log1, "Launcher load done!"); })) << read_file(log1);
    ASSERT_TRUE(wait_for([&] { return contains(log1, "start page: launcher started"); })) << read_file(log1);

    std::optional<Found> w;
    ASSERT_TRUE(wait_for([&] { return (w = find_window(display_, "Wrenfold")).has_value(); }));
    EXPECT_EQ(w->width, 1100u);
    EXPECT_EQ(w->height, 700u);

    // A second start hands over and leaves at once.
    Child& second = start({}, dir_.path() / "second.log");
    ASSERT_TRUE(second.exited());
    EXPECT_EQ(second.exit_code(), 0);
    EXPECT_TRUE(wait_for([&] { return contains(log1, "asked this one to come to the front"); }));
    EXPECT_FALSE(contains(dir_.path() / "second.log", "Launcher load done!"));

    // The headless runner refuses to run beside a launcher of the same user.
    Child& headless = [&]() -> Child& {
        children_.push_back(spawn({WRENFOLD_HEADLESS_BIN}, env_, dir_.path() / "headless.log"));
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
    EXPECT_EQ(count(log1, "Received co-op join deep link"), 1u);

    screenshot(display_, fs::path(WRENFOLD_SCREENSHOT_DIR) / "window_start.png");

    // Resize and move as a window manager would, then close.
    XMoveResizeWindow(display_, w->window, 40, 30, 1200, 800);
    XSync(display_, False);
    send_delete(display_, w->window);
    ASSERT_TRUE(first.exited());
    EXPECT_EQ(first.exit_code(), 0) << read_file(log1);
    EXPECT_TRUE(contains(log1, "Window closed: Wrenfold"));

    const auto settings = wrenfold::json::parse(read_file(launcher_dir / "common.json"));
    const auto* size = settings.find("window_size");
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->find("width")->number_text(), "1200");
    EXPECT_EQ(size->find("height")->number_text(), "800");
    EXPECT_EQ(size->find("position")->find("x")->number_text(), "40");
    EXPECT_EQ(size->find("position")->find("y")->number_text(), "30");

    // The next start opens where the last one was left.
    const auto log4 = dir_.path() / "fourth.log";
    Child& fourth = start({}, log4);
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
    fs::create_directories(lock_file.parent_path());
    const auto runner = wrenfold::desktop::InstanceLock::try_acquire(lock_file);
    ASSERT_TRUE(runner);

    const auto out = dir_.path() / "window.log";
    Child& window = start({}, out);
    ASSERT_TRUE(window.exited());
    EXPECT_EQ(window.exit_code(), 3) << read_file(out);
    EXPECT_TRUE(contains(out, "already running")) << read_file(out);
    EXPECT_FALSE(contains(out, "Start load launcher!"));
    EXPECT_FALSE(fs::exists(home_ / "data" / ".wrenfold" / "common.json"));
}

TEST_F(WindowProgram, BridgeRefusesPagesOfAnotherOrigin) {
    const auto out = dir_.path() / "probe.log";
    children_.push_back(spawn({WRENFOLD_BRIDGE_PROBE_BIN}, env_, out));
    ASSERT_TRUE(children_.back().exited());
    // The probe's own page reached the handler, the foreign page never did.
    EXPECT_EQ(children_.back().exit_code(), 0) << read_file(out);
    EXPECT_TRUE(contains(out, "foreign_calls=0")) << read_file(out);
}

}  // namespace
