#pragma once

// The fixture of the window journeys: the real window under Xvfb with a
// session bus of its own, driven by WebKitWebDriver, with a data folder whose
// requests go nowhere, and the steps journeys share (pages, screenshots,
// seeded installations, a fixture mod jar).

#include "installation/model.hpp"
#include "ipc/command.hpp"
#include "platform/image/encode.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"
#include "support/desktop/desktop.hpp"
#include "support/desktop/webdriver.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"
#include "test_paths.hpp"
#include "ui/axe_check.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
namespace desk = wrenfold::testing::desktop;
using desk::quoted;

inline bool has_command(std::string_view name) {
    for (const auto& c : wrenfold::ipc::command_table().commands())
        if (c.name == name) return true;
    return false;
}

// Holds the launcher's start at its installations document, made a named
// pipe: the start blocks reading it until release() writes the document into
// it (what the file held, else an empty registry), at the latest when the
// holder goes. For a journey that needs the window while the launcher is
// still starting.
class HeldStart {
  public:
    explicit HeldStart(fs::path document) : document_(std::move(document)) {
        std::error_code ec;
        if (fs::exists(document_, ec)) {
            text_ = read_file(document_);
            fs::remove(document_, ec);
        }
        if (::mkfifo(document_.c_str(), 0600) != 0) throw std::runtime_error("cannot make " + document_.string());
    }
    HeldStart(const HeldStart&) = delete;
    HeldStart& operator=(const HeldStart&) = delete;
    ~HeldStart() {
        release();
        writer_.join();
    }

    void release() {
        if (std::exchange(released_, true)) return;
        writer_ = std::thread([document = document_, text = text_] {
            // Until the start opens it to read, or for at most 60 s when it never comes.
            for (int i = 0; i < 6000; ++i) {
                const int fd = ::open(document.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    (void)!::write(fd, text.data(), text.size());
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }

  private:
    fs::path document_;
    std::string text_ = R"({"installations":[]})";
    bool released_ = false;
    std::thread writer_;
};

// WebDriver's keys, for WebDriver::press.
inline const std::string kTab = "\uE004";
inline const std::string kEnter = "\uE007";
inline const std::string kEscape = "\uE00C";
inline const std::string kLeft = "\uE012";
inline const std::string kRight = "\uE014";
inline const std::string kUp = "\uE013";
inline const std::string kDown = "\uE015";
inline const std::string kHome = "\uE011";
inline const std::string kEnd = "\uE010";

inline std::string testid(const std::string& id) {
    return "[data-testid=\"" + id + "\"]";
}

class WindowJourney : public ::testing::Test {
  protected:
    void SetUp() override {
        if (!desk::on_path("Xvfb") || !desk::on_path("dbus-daemon")) GTEST_SKIP() << "needs Xvfb and dbus-daemon";
        if (!fs::exists(desk::which("WebKitWebDriver"))) GTEST_SKIP() << "needs WebKitWebDriver (webkit2gtk-driver)";
        desktop_ = std::make_unique<desk::Desktop>(dir_.path());
        ASSERT_TRUE(desktop_->ready());
        home_ = dir_.path() / "home";
        env_ = desk::window_environment(home_, *desktop_);
        launcher_dir_ = home_ / "data" / ".wrenfold";
        game_dir_ = home_ / "game";
        fs::create_directories(launcher_dir_);
        // Nothing leaves the machine: every request goes to a proxy on a
        // loopback port where nothing listens.
        write_file(launcher_dir_ / "common.json",
                   R"({"show_discord":false,"enable_telemetry":false,)"
                   R"("minecraft_settings":{"default_game_path":")" + game_dir_.string() + R"("},)"
                   R"("network_settings":{"check_updates":false,"proxy_settings":)"
                   R"({"proxy_type":"http","ip":"127.0.0.1","port":9}}})");
        // The version catalogue as a previous start cached it.
        write_file(game_dir_ / "versions" / "version_manifest_v2.json", R"({
  "latest": {"release": "1.21", "snapshot": "24w14a"},
  "versions": [
    {"id": "24w14a", "type": "snapshot", "url": "http://127.0.0.1:9/24w14a.json", "releaseTime": "2024-04-03T12:00:00+00:00"},
    {"id": "1.21", "type": "release", "url": "http://127.0.0.1:9/1.21.json", "releaseTime": "2024-06-13T08:24:03+00:00"},
    {"id": "1.20.4", "type": "release", "url": "http://127.0.0.1:9/1.20.4.json", "releaseTime": "2023-12-07T12:56:20+00:00"}
  ]
})");
    }

    void TearDown() override {
        driver_.reset();
        desktop_.reset();
        // The window program writes to the driver's log: a journey that fails
        // because the program stopped shows why (a sanitizer report, a crash).
        if (HasFailure()) {
            const auto log = read_file(dir_.path() / "webdriver.log");
            const auto tail = log.substr(log.size() - std::min<std::size_t>(log.size(), 16 * 1024));
            std::fprintf(stderr, "--- the end of webdriver.log ---\n%s\n", tail.c_str());
        }
    }

    // The window, started by the driver, with its start page loaded. Outside
    // origins named in `services` point at those fakes, every other one at a
    // closed loopback port. Unless told otherwise, it waits for the end of
    // the start too: until then the page holds its controls.
    void open_window(const std::map<std::string, std::string>& services = {}, bool until_started = true) {
        driver_ = std::make_unique<desk::WebDriver>(env_, dir_.path() / "webdriver.log");
        driver_->set_deadline(deadline_);
        ASSERT_TRUE(driver_->ready()) << read_file(dir_.path() / "webdriver.log");
        std::vector<std::string> args;
        if (!services.empty())
            args = {"--services", wrenfold::testing::services_file(dir_.path(), services, "window-services.json").string()};
        driver_->start_session(program_.empty() ? std::string(::wrenfold::testing::window_bin()) : program_, args);
        driver_->element(testid("nav-main"));
        // The main page, or the held page while the start is still going.
        ASSERT_TRUE(driver_->wait_until(
            "return !!document.querySelector('[data-testid=\"play-state\"], [data-testid=\"starting\"]');"));
        if (until_started) {
            ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"starting\"]');"));
        }
    }

    // The game folder's version list: one release, "1.21", whose document
    // lies at `url` (a journey's meta fake, often holding its answer).
    void write_version_list(const std::string& url) {
        write_file(game_dir_ / "versions" / "version_manifest_v2.json", R"({
  "latest": {"release": "1.21", "snapshot": "1.21"},
  "versions": [
    {"id": "1.21", "type": "release", "url": ")" + url + R"(", "releaseTime": "2024-06-13T08:24:03+00:00"}
  ]
})");
    }

    // Waits until the window the last driver ran has let go of its data
    // folder's lock. A window started while the old one is still ending would
    // hand over to it and leave, so a restart waits for this first. A window
    // that outlives its ended session by 20 s is killed (and said so): what a
    // restart tests is the next start, not the end of the old one.
    bool window_ended() {
        const fs::path lock = launcher_dir_ / "wrenfold.lock";
        const auto free = [&] {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
            if (fd < 0) return true;
            const bool unlocked = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            return unlocked;
        };
        if (desk::wait_for(free, std::chrono::seconds(20))) return true;
        std::error_code ec;
        for (const auto& proc : fs::directory_iterator("/proc", ec)) {
            for (const auto& fd : fs::directory_iterator(proc.path() / "fd", ec))
                if (fs::read_symlink(fd.path(), ec) == lock) {
                    const int pid = std::atoi(proc.path().filename().c_str());
                    std::fprintf(stderr, "the window (pid %d) outlived its session; killing it\n", pid);
                    ::kill(pid, SIGKILL);
                }
        }
        return desk::wait_for(free, std::chrono::seconds(20));
    }

    // The window binary started a second time with `args`: it hands them to
    // the running window and leaves. Its exit code, or -1 when it stayed.
    int hand_over(const std::vector<std::string>& args) {
        std::vector<std::string> argv{::wrenfold::testing::window_bin()};
        argv.insert(argv.end(), args.begin(), args.end());
        auto child = desk::spawn(argv, env_, dir_.path() / "hand-over.log");
        if (!child.exited()) {
            child.kill_now();
            return -1;
        }
        return child.exit_code();
    }

    void go(const std::string& page) {
        const std::string there = "return location.hash === '#/" + page + "';";
        driver_->click(testid("nav-" + page));
        if (driver_->wait_until(there, 15s)) return;
        // Twice, on a loaded machine, the page stopped answering after a click
        // on a sidebar link, until the journey ran out of time. What the page
        // shows (or that it does not answer) and where the window's threads
        // wait are noted, and the link pressed again: should the click have
        // been lost, a second press of the link of the page shown changes
        // nothing.
        std::fprintf(stderr, "go(%s): still not there after a click (%s); clicking again\n", page.c_str(),
                     page_state("nav-" + page).c_str());
        driver_->print_threads_report();
        driver_->click(testid("nav-" + page));
        ASSERT_TRUE(driver_->wait_until(there)) << page_state("nav-" + page);
    }

    // What a click on the element `id` would meet, for a journey's report.
    std::string page_state(const std::string& id) {
        try {
            return driver_->execute(
                       "const e = document.querySelector(" + quoted("[data-testid=\"" + id + "\"]") + ");"
                       "const r = e?.getBoundingClientRect();"
                       "const at = r ? document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2) : null;"
                       "return JSON.stringify({hash: location.hash, focus: document.hasFocus(),"
                       "  visibility: document.visibilityState, element: !!e,"
                       "  at: at ? at.outerHTML.slice(0, 120) : null,"
                       "  dialog: !!document.querySelector('[role=\"dialog\"], .backdrop'),"
                       "  active: document.activeElement?.outerHTML.slice(0, 120) ?? null});")
                .as_string();
        } catch (const std::exception& e) {
            return std::string("the page does not answer: ") + e.what();
        }
    }

    bool page_shows(const std::string& text) {
        return driver_->wait_until("return document.body.innerText.includes(" + quoted(text) + ");");
    }

    // Pictures are for people to look at, never a verdict: one that cannot
    // be taken is noted and the journey goes on.
    void shot(const std::string& name) {
        // Fonts and transitions settle before the picture.
        driver_->wait_until("return document.fonts.status === 'loaded';", 20s);
        driver_->execute("return new Promise(r => setTimeout(() => r(true), 400));");
        const auto png = fs::path(::wrenfold::testing::screenshot_dir()) / ("ui_" + name + ".png");
        try {
            driver_->screenshot(png);
        } catch (const std::exception& e) {
            // Should the view's own snapshot not come (a machine too busy to
            // draw), the X server's picture of the window shows the same.
            if (!desk::capture_screen(desktop_->display(), png, true))
                std::fprintf(stderr, "screenshot %s not taken: %s\n", name.c_str(), e.what());
        }
    }

    // What a file manager's drop on the element `selector` gives the page: a
    // file URI list (`uri`, names percent-encoded).
    void drop_uri(const std::string& selector, const std::string& uri) {
        driver_->execute(
            "const dt = new DataTransfer(); dt.setData('text/uri-list', " + quoted(uri + "\r\n") +
            "); const area = document.querySelector(" + quoted(selector) + ");"
            "for (const type of ['dragenter', 'dragover', 'drop'])"
            "  area.dispatchEvent(new DragEvent(type, {dataTransfer: dt, bubbles: true, cancelable: true}));"
            "return true;");
    }

    // An installation's tab, once it shows `text`.
    void shot_tab(const std::string& tab, const std::string& text, const std::string& name) {
        driver_->click(testid("tab-" + tab));
        ASSERT_TRUE(page_shows(text));
        shot(name);
    }

    // The controls that the element `selector` covers, one a line; empty when
    // it covers none; "gone" when no such element is shown.
    std::string controls_under(const std::string& selector) {
        return driver_->execute(
            "const t = document.querySelector(" + quoted(selector) + "); if (!t) return 'gone';"
            "const r = t.getBoundingClientRect();"
            "return [...document.querySelectorAll('button, input, select, textarea, a, [role=\"tab\"]')]"
            "  .filter(e => !t.contains(e)).filter(e => { const q = e.getBoundingClientRect();"
            "    return q.width > 0 && q.height > 0 && q.left < r.right && q.right > r.left && q.top < r.bottom && q.bottom > r.top; })"
            "  .map(e => e.outerHTML.slice(0, 120)).join('\\n');")
            .as_string();
    }

    // The axe-core violations of the page shown now (axe_check.hpp).
    std::string axe_violations(bool serious_only = false) { return journey::axe_violations(*driver_, serious_only); }

    // The installation of that name in "installations.json", if any.
    std::optional<wrenfold::json::Value> saved_installation(const std::string& name) {
        const auto file = launcher_dir_ / "installations.json";
        if (!fs::exists(file)) return std::nullopt;
        try {
            const auto doc = wrenfold::json::parse(read_file(file));
            for (const auto& i : doc.find("installations")->items())
                if (i.find("name") && i.find("name")->as_string() == name) return i;
        } catch (const std::exception&) {
        }
        return std::nullopt;
    }

    // An installation in "installations.json" before the window starts; its
    // game folder is the launcher's default one, made on first use.
    void seed_installation(const std::string& id) {
        wrenfold::installation::model::InstallationConfiguration registry;
        auto i = wrenfold::installation::model::Installation::make(id, "1.21");
        i.id = id;
        registry.installations.push_back(i);
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }
    fs::path installation_dir(const std::string& id) const { return launcher_dir_ / "installations" / id; }

    // The settings scrolled to the shared mod store, once it shows `text`.
    void shot_storage(const std::string& text, const std::string& name) {
        go("settings");
        ASSERT_TRUE(page_shows(text));
        driver_->execute("return document.querySelector('[data-testid=\"resource-store\"]').scrollIntoView({block: 'center'}), true;");
        shot(name);
    }

    // A game that runs for real: `server` serves the version "1.20.1" whose
    // game is the fake ScriptedGame doing `steps` (JSON items such as
    // "out:Setting user: Player", "wait-file:/path", "exit:1"), the launcher
    // runs it with the machine's Java, and the installations `ids` (id and
    // name alike) are of that version.
    void serve_scripted_game(wrenfold::testing::http::ScriptedServer& server, const std::string& steps,
                             const std::vector<std::string>& ids) {
        using wrenfold::testing::http::Reply;
        const std::string client = read_file(wrenfold::testing::fake_game::jar());
        const std::string index = R"({"objects":{}})";
        server.route("/client.jar", Reply::text(client));
        server.route("/indexes/5.json", Reply::text(index));
        server.route("/1.20.1.json", Reply::json(wrenfold::testing::fake_game::scripted_version(
                                         "1.20.1", client, server.url("/client.jar"), index,
                                         server.url("/indexes/5.json"), steps)));
        write_file(game_dir_ / "versions" / "version_manifest_v2.json",
                   R"({"latest": {"release": "1.20.1", "snapshot": "1.20.1"}, "versions": [)"
                   R"({"id": "1.20.1", "type": "release", "url": ")" + server.url("/1.20.1.json") +
                       R"(", "releaseTime": "2023-06-12T13:25:51+00:00"}]})");
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string at = R"("minecraft_settings":{)";
        settings.insert(settings.find(at) + at.size(),
                        R"("java_settings":{"java_path":")" + desk::which("java") + R"(","xms":64},)");
        write_file(launcher_dir_ / "common.json", settings);
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        for (const auto& id : ids) {
            auto i = model::Installation::make(id, "1.20.1");
            i.id = id;
            registry.installations.push_back(i);
        }
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }

    // The window starts in the language `tag` ("de-DE").
    void use_language(const std::string& tag) {
        auto settings = read_file(launcher_dir_ / "common.json");
        settings.insert(1, R"("language":")" + tag + R"(",)");
        write_file(launcher_dir_ / "common.json", settings);
    }
    void use_english() { use_language("en-US"); }

    // The detail page of the installation named `name`, or of the first one.
    void open_installation(const std::string& name = "") {
        go("installations");
        if (name.empty()) {
            driver_->click(testid("inst-open"));
        } else {
            const std::string card = "[...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => "
                                     "c.querySelector('.inst-card-name')?.textContent === " + quoted(name) + ")";
            ASSERT_TRUE(driver_->wait_until("return !!" + card + ";"));
            driver_->execute("return " + card + ".querySelector('[data-testid=\"inst-open\"]').click(), true;");
        }
        ASSERT_TRUE(driver_->wait_until("return location.hash.startsWith('#/installation/');"));
    }

    TempDir dir_{"ui-journey"};
    // A journey stops driving the window 20 s before the test runner would
    // kill it, so a hang is reported with the window's log.
    std::chrono::steady_clock::time_point deadline_ =
        std::chrono::steady_clock::now() + std::chrono::seconds(::wrenfold::testing::test_timeout_seconds() - 20);
    std::unique_ptr<desk::Desktop> desktop_;
    std::unique_ptr<desk::WebDriver> driver_;
    fs::path home_, launcher_dir_, game_dir_;
    std::vector<std::string> env_;
    // The program the window runs: the launcher's own unless a journey names another.
    std::string program_;
};

// A mod jar with the metadata and icon a Fabric mod carries.
inline void write_mod(const fs::path& jar, const std::string& name, const std::string& version) {
    wrenfold::image::Rgba icon{2, 2, std::vector<std::uint8_t>(16, 0)};
    for (std::size_t p = 0; p < 4; ++p) {
        icon.pixels[p * 4 + 1] = 180;
        icon.pixels[p * 4 + 3] = 255;
    }
    const auto png = wrenfold::image::encode_png(icon);
    wrenfold::testing::zip::write_zip(
        jar, {{"fabric.mod.json", R"({"schemaVersion":1,"id":"fixture","name":")" + name + R"(","version":")" + version +
                                      R"(","authors":["Tester"],"icon":"icon.png"})"},
              {"icon.png", std::string(png.begin(), png.end())}});
}

inline std::string row_with(const std::string& text) {
    return "[...document.querySelectorAll('[data-testid=\"content-row\"]')].find(r => r.innerText.includes(" + quoted(text) +
           "))";
}

}  // namespace journey
