// The driver and the window's inspector server each bind a port that was
// free a moment before; on a busy machine another program can take it in
// between. Each case takes that port on purpose, at the moment between, and
// the driver still starts and the window still gets its session.

#include "test_paths.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace journey;

// Who holds the port.
enum class Holder {
    Listener,  // a program that listens and answers nothing
    Bound,     // a socket bound to it, not listening
    Driver,    // another driver, which answers as ours would
    Nobody,    // (the window's first start quits before its session)
};

struct Taken {
    const char* name;
    Holder holder;
};
void PrintTo(const Taken& t, std::ostream* os) { *os << t.name; }
std::string name_of(const ::testing::TestParamInfo<Taken>& info) { return info.param.name; }

// A socket on loopback port `port` (any free one when 0), listening or only
// bound; -1 when the port could not be had.
int hold_port(unsigned port, bool listening) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || (listening && ::listen(fd, 4) != 0)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

unsigned port_of(int fd) {
    sockaddr_in a{};
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

class WebDriverPorts : public ::testing::TestWithParam<Taken> {};

TEST_P(WebDriverPorts, ADriverWhosePortIsTakenStartsOnAFreshOne) {
    if (!fs::exists(desk::which("WebKitWebDriver"))) GTEST_SKIP() << "needs WebKitWebDriver (webkit2gtk-driver)";
    TempDir dir("webdriver-port");
    const std::vector<std::string> env{"HOME=" + dir.path().string(), "PATH=/usr/bin:/bin"};
    std::unique_ptr<desk::WebDriver> other;
    int held = -1;
    unsigned taken = 0;
    if (GetParam().holder == Holder::Driver) {
        other = std::make_unique<desk::WebDriver>(env, dir.path() / "other.log");
        ASSERT_TRUE(other->ready()) << read_file(dir.path() / "other.log");
        taken = other->port();
    } else {
        held = hold_port(0, GetParam().holder == Holder::Listener);
        ASSERT_GE(held, 0);
        taken = port_of(held);
    }

    const auto log = dir.path() / "webdriver.log";
    desk::WebDriver driver(env, log, taken);
    EXPECT_TRUE(driver.ready()) << read_file(log);
    EXPECT_NE(driver.port(), taken);
    if (held >= 0) ::close(held);
}

INSTANTIATE_TEST_SUITE_P(Holders, WebDriverPorts,
                         ::testing::Values(Taken{"Listener", Holder::Listener}, Taken{"Bound", Holder::Bound},
                                           Taken{"Driver", Holder::Driver}),
                         name_of);

std::string sh_quoted(const fs::path& p) { return "'" + p.string() + "'"; }

// The window's first start has its inspector port taken (a wrapper hands the
// port the driver chose to the test and waits until the test holds it), or
// quits at once, as a window does that finds another still on the bus; later
// starts run the window at once.
class WindowSessionJourney : public WindowJourney, public ::testing::WithParamInterface<Taken> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        const auto d = dir_.path();
        ASSERT_EQ(::mkfifo((d / "go").c_str(), 0600), 0);
        write_file(d / "window.sh",
                   "#!/bin/sh\n"
                   "if [ ! -e " + sh_quoted(d / "first-start") + " ]; then\n"
                   "  : > " + sh_quoted(d / "first-start") + "\n" +
                   (GetParam().holder == Holder::Nobody ? "  exit 3\n" : "") +
                   "  printf '%s\\n' \"$WEBKIT_INSPECTOR_SERVER\" > " + sh_quoted(d / "inspector.part") +
                   " && mv " + sh_quoted(d / "inspector.part") + " " + sh_quoted(d / "inspector") + "\n"
                   "  read go < " + sh_quoted(d / "go") + "\n"
                   "fi\n"
                   "exec " + sh_quoted(::wrenfold::testing::window_bin()) + " \"$@\"\n");
        fs::permissions(d / "window.sh", fs::perms::owner_all);
        program_ = (d / "window.sh").string();
    }

    void TearDown() override {
        WindowJourney::TearDown();
        if (held_ >= 0) ::close(held_);
    }

    // Takes the port the first window is given, then lets that window start.
    void take_first_port() {
        const auto d = dir_.path();
        if (!desk::wait_for([&] { return fs::exists(d / "inspector"); })) return;
        const auto address = read_file(d / "inspector");
        const auto colon = address.rfind(':');
        if (colon == std::string::npos) return;
        held_ = hold_port(static_cast<unsigned>(std::atoi(address.c_str() + colon + 1)),
                          GetParam().holder == Holder::Listener);
        int fd = -1;
        desk::wait_for([&] {
            fd = ::open((d / "go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return fd >= 0;
        });
        if (fd < 0) return;
        told_ = ::write(fd, "go\n", 3) == 3;
        ::close(fd);
    }

    int held_ = -1;
    std::atomic<bool> told_{false};
};

TEST_P(WindowSessionJourney, AWindowWhoseFirstStartFailsStillGetsItsSession) {
    if (GetParam().holder == Holder::Nobody) {
        open_window();
        EXPECT_TRUE(fs::exists(dir_.path() / "first-start"));
        EXPECT_TRUE(page_shows("")) << "the window does not answer";
        return;
    }
    std::jthread taker([&] { take_first_port(); });
    open_window();
    taker.join();
    ASSERT_TRUE(told_) << "the first window did not start";
    // The first window could not listen (its port is held here, or by a
    // program quicker still), and a later window has the session.
    EXPECT_NE(read_file(dir_.path() / "webdriver.log").find("Failed to start remote inspector server"),
              std::string::npos);
    EXPECT_TRUE(page_shows("")) << "the window does not answer";
}

INSTANTIATE_TEST_SUITE_P(Holders, WindowSessionJourney,
                         ::testing::Values(Taken{"Listener", Holder::Listener}, Taken{"Bound", Holder::Bound},
                                           Taken{"QuitsAtOnce", Holder::Nobody}),
                         name_of);

}  // namespace
