// The settings page in the real window, both languages: the launcher's update
// is found on a loopback update service, its notes shown as text, and
// installed over the program file with progress; a build without the update
// service says so in one calm line. A background video is dropped in,
// chosen for the main menu (which shows it, also after the settings are
// saved), and deleted. The Discord status follows each page through a fake
// Discord client.

#include "host_info/version.hpp"
#include "support/discord/fake_discord.hpp"
#include "support/http/scripted_server.hpp"
#include "support/small_disk.hpp"
#include "ui/window_journey.hpp"
#include "updater_support/test_signer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace journey;
using wrenfold::testing::discord::FakeDiscord;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;
using wrenfold::updater_support::testing::TestKey;

// Expected page texts for one language, used as the parameter of the suite. The suffix also
// decides the language in SetUp and ends the names of the tests and screenshots.
struct Texts {
    std::string suffix;
    std::string offer;     // the offer's line for 99.1.0 over the running version
    std::string installed;
    std::string unconfigured;
    std::string shown;     // the start of the line naming the background in use
    // The presence texts of the ten pages, by status key.
    std::vector<std::pair<std::string, std::string>> statuses;
};

// Must stay above kRussian and kEnglish: both build their offer line from it during static
// initialisation, which runs in order of definition within a source file.
const std::string kVersion(wrenfold::host_info::kVersion);

// The texts are compared exactly, so punctuation counts. The trailing space of shown is needed
// because the file name is appended straight to it.
const Texts kRussian{
    .suffix = "ru",
    .offer = "Доступна версия 99.1.0 (у вас " + kVersion + ").",
    .installed = "Версия 99.1.0 установлена. Она запустится, когда вы снова откроете лаунчер.",
    .unconfigured = "В этой сборке обновления лаунчера недоступны.",
    .shown = "Сейчас показан: ",
    .statuses = {{"settings", "В настройках"},
                 {"installations", "Просматривает установки"},
                 {"installationSettings", "Настраивает установку"},
                 {"lobby", "В лобби совместной игры"},
                 {"news", "Читает новости"},
                 {"feed", "Листает ленту"},
                 {"servers", "Просматривает серверы"},
                 {"communities", "Смотрит сообщества"},
                 {"accounts", "Управляет аккаунтами"},
                 {"home", "В главном меню"}}};
const Texts kEnglish{
    .suffix = "en",
    .offer = "Version 99.1.0 is available (you have " + kVersion + ").",
    .installed = "Version 99.1.0 is installed. It starts the next time you open the launcher.",
    .unconfigured = "Launcher updates are not available in this build.",
    .shown = "Now shown: ",
    .statuses = {{"settings", "In settings"},
                 {"installations", "Browsing installations"},
                 {"installationSettings", "Configuring an installation"},
                 {"lobby", "In a co-op lobby"},
                 {"news", "Reading the news"},
                 {"feed", "Browsing the feed"},
                 {"servers", "Browsing servers"},
                 {"communities", "Viewing communities"},
                 {"accounts", "Managing accounts"},
                 {"home", "In the main menu"}}};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of Texts.
// A failure then prints "ru" or "en" instead of the raw bytes of the struct.
void PrintTo(const Texts& texts, std::ostream* os) { *os << texts.suffix; }

// A local path as a file URI, as a file manager drops it.
std::string file_uri(const fs::path& path) {
    std::string out = "file://";
    // The bytes are read as unsigned because isalnum is undefined for negative values and %02X
    // would print a sign-extended one. Letters outside ASCII are escaped byte by byte: 0xD0
    // becomes %D0, and the space in "My Clip.mp4" becomes %20.
    for (const unsigned char c : path.string()) {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            // Exactly the percent sign, two hex digits and the terminating zero.
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

// Adds to the window fixture the helpers that read the update card, the stored settings and the
// main background. Tests prepare the settings file, env_ and their fake services first and call
// open_window after that, because the window takes these up when it starts.
class SettingsJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        // A skip or fatal failure in the base SetUp returns from that function only, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetParam().suffix == "en") use_english();
        program_ = ::wrenfold::testing::journey_window_bin();
    }

    // A change of the settings document the window starts with.
    void edit_settings(const std::string& from, const std::string& to) {
        auto settings = read_file(launcher_dir_ / "common.json");
        const auto at = settings.find(from);
        // Stops with the missing text named; replace would throw out_of_range if it were given
        // npos.
        ASSERT_NE(at, std::string::npos) << from;
        settings.replace(at, from.size(), to);
        write_file(launcher_dir_ / "common.json", settings);
    }

    // Reads the state once, without waiting. It serves the failure messages, where 'gone' means
    // that the card is not on the page at all.
    std::string update_state() {
        return driver_->execute("return document.querySelector('[data-testid=\"launcher-update\"]')?.dataset.state ?? 'gone';")
            .as_string();
    }
    // Polls until the card has this state. While the card is missing the comparison is with
    // undefined and stays false, so the wait simply goes on.
    bool update_state_is(const std::string& state) {
        return driver_->wait_until("return document.querySelector('[data-testid=\"launcher-update\"]')?.dataset.state === " +
                                   quoted(state) + ";");
    }
    // innerText gives the text as rendered, so parts hidden by styling are left out. A missing
    // element yields 'gone', which keeps it apart from an empty one.
    std::string text_of(const std::string& selector) {
        return driver_->execute("return document.querySelector(" + quoted(selector) + ")?.innerText ?? 'gone';").as_string();
    }
    // Brings the element into view for the screenshot that follows. The element must exist, since
    // null has no scrollIntoView; the trailing true gives the script a plain value to return.
    void centre(const std::string& selector) {
        driver_->execute("return document.querySelector(" + quoted(selector) + ").scrollIntoView({block: 'center'}), true;");
    }

    // The stored background choice: its name, "null", or "absent".
    std::string stored_media() {
        // Reads the file and not the page, so it shows what was really saved. "absent" means the
        // key was never written, "null" that it was written without a choice.
        const auto doc = wrenfold::json::parse(read_file(launcher_dir_ / "common.json"));
        const auto* m = doc.find("main_media");
        if (!m) return "absent";
        return m->is_null() ? "null" : m->as_string();
    }
    // The attribute as written in the page, not resolved to a full address, and empty when there
    // is no background element.
    std::string main_background() {
        return driver_->execute("return document.querySelector('.main-bg')?.getAttribute('src') ?? '';").as_string();
    }
};

// The release is signed with a key made for this run, and the window is handed the public half
// through its environment. The file named in APPIMAGE is what gets replaced, not the window binary
// that is running.
TEST_P(SettingsJourney, FindsTheLauncherUpdateShowsItsNotesAsTextAndInstallsIt) {
    const auto& texts = GetParam();
    const TestKey key = TestKey::generate();
    const fs::path program = dir_.path() / "Wrenfold.AppImage";
    // The two programs differ in content and size, 1014 bytes against 600014, so a file left in
    // place or only partly written cannot pass for the new one.
    const std::string old_program = "#!old program\n" + std::string(1000, 'o');
    const std::string new_program = "#!new program\n" + std::string(600000, 'n');
    write_file(program, old_program);

    ScriptedServer backend;
    // The blank line makes two paragraphs, so the markup stands alone in the last one, where its
    // text can be compared exactly.
    const std::string notes = "Faster starts.\n\n<b>Not bold</b> <img src=x onerror=alert(1)>";
    // The path carries the channel, the platform and the running version, so the offer appears
    // only if the window asks with exactly these. The signature is made over both the program's
    // bytes and the version.
    backend.route("/api/v1/updater/public/new-updater/check/stable/linux/x86_64/" + kVersion,
                  Reply::json(nlohmann::json{{"version", "99.1.0"},
                                             {"notes", notes},
                                             {"url", backend.url("/files/Wrenfold.AppImage")},
                                             {"signature", key.sign_release(new_program, "99.1.0")}}
                                  .dump()));
    // Slow enough for the progress to show between its pieces.
    backend.route("/files/Wrenfold.AppImage", Reply::text(new_program).slowly(40000, std::chrono::milliseconds(120)));

    // Has to happen before open_window. The seeded settings have the check switched off, and the
    // replacement fails the test if that text is no longer there.
    edit_settings(R"("check_updates":false)", R"("check_updates":true)");
    // The window stands for the program inside the mount the AppImage runtime names as APPDIR.
    env_.push_back("APPIMAGE=" + program.string());
    // canonical makes the path absolute and resolves symbolic links, so APPDIR names the folder in
    // which the running binary really lies.
    env_.push_back("APPDIR=" + fs::canonical(::wrenfold::testing::journey_window_bin()).parent_path().string());
    env_.push_back("WRENFOLD_JOURNEY_UPDATE_KEY=" + key.public_key_text());
    open_window({{"backend", backend.origin()}});

    // The switch is on: opening the settings looks for the update.
    go("settings");
    ASSERT_TRUE(update_state_is("offer")) << update_state();
    EXPECT_EQ(text_of(".update-found"), texts.offer);
    // The notes are text: the markup shows as it came and makes no element.
    EXPECT_EQ(text_of("[data-testid=\"update-notes\"] p:last-child"), "<b>Not bold</b> <img src=x onerror=alert(1)>");
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"update-notes\"] b, [data-testid=\"update-notes\"] img');").as_bool());
    centre("[data-testid=\"launcher-update\"]");
    shot("settings_update_offer_" + texts.suffix);

    // The largest share the progress bar showed while the download ran.
    driver_->execute(
        "window.__progress = -1; new MutationObserver(() => {"
        "  const bar = document.querySelector('[data-testid=\"update-progress\"] [role=\"progressbar\"]');"
        "  if (bar) window.__progress = Math.max(window.__progress, Number(bar.getAttribute('aria-valuenow')));"
        "}).observe(document.body, {subtree: true, childList: true, attributes: true}); return true;");
    // The observer above is installed before this click so that early values are not missed. It
    // keeps the largest value because the bar may be gone once the install is done. A bar without
    // a value counts as 0, which the later check for more than 0 does not accept.
    driver_->click(testid("update-install"));
    // Not asserted, because the bar may come and go between two polls. Only the screenshot depends
    // on it; the recorded maximum carries the check.
    if (driver_->wait_until("return !!document.querySelector('[data-testid=\"update-progress\"] [role=\"progressbar\"]');", 10s))
        shot("settings_update_installing_" + texts.suffix);
    ASSERT_TRUE(update_state_is("installed")) << update_state() << " " << text_of("[data-testid=\"launcher-update\"]");
    EXPECT_EQ(text_of(".update-done"), texts.installed);
    EXPECT_TRUE(driver_->execute("return window.__progress > 0 && window.__progress <= 100;").as_bool());
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of up to 600 KB.
    EXPECT_TRUE(read_file(program) == new_program) << "the new program is not in place";
    // One install fetches the file once, without a second download.
    EXPECT_EQ(backend.requests("/files/Wrenfold.AppImage").size(), 1u);
    shot("settings_update_installed_" + texts.suffix);
}

// Installs that fail, each in its own way: a download cut off, a file that
// is not the one the release signed, a full disk and a read-only folder
// beside the AppImage. Each says what became of the update under the title
// that the launcher stays as it was, and the program file is left as it was.
TEST_P(SettingsJourney, EachFailedInstallSaysWhatBecameOfTheUpdate) {
    const auto& texts = GetParam();
    const bool english = texts.suffix == "en";
    // A separate small disk lets the test really fill it and make it read-only. Where it cannot be
    // mounted the test is skipped with the reason.
    wrenfold::testing::SmallDisk disk(8, "update-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const TestKey key = TestKey::generate();
    // The program lies on the small disk, so the state of that disk decides whether a new version
    // can be put beside it.
    const fs::path program = disk / "Wrenfold.AppImage";
    const std::string old_program = "#!old program\n" + std::string(1000, 'o');
    const std::string new_program = "#!new program\n" + std::string(600000, 'n');
    write_file(program, old_program);

    ScriptedServer backend;
    backend.route("/api/v1/updater/public/new-updater/check/stable/linux/x86_64/" + kVersion,
                  Reply::json(nlohmann::json{{"version", "99.1.0"},
                                             {"notes", "Faster starts."},
                                             {"url", backend.url("/files/Wrenfold.AppImage")},
                                             {"signature", key.sign_release(new_program, "99.1.0")}}
                                  .dump()));
    // What the file's address answers in the phase the test is at.
    std::atomic<int> phase{0};
    // Arrives complete but is not the content that was signed, so this phase fails at the
    // signature check and not as a broken download.
    const std::string other_program = "#!another program\n" + std::string(600000, 'x');
    backend.handle("/files/Wrenfold.AppImage", [&](const auto&) {
        // Phase 0 resets the connection after 200000 of the 600014 bytes. Phases 2 and 3 both
        // serve the correct file, so there the failure can come only from the disk.
        switch (phase.load()) {
            case 0: return Reply::text(new_program).reset_after(200000);
            case 1: return Reply::text(other_program);
            default: return Reply::text(new_program);
        }
    });

    edit_settings(R"("check_updates":false)", R"("check_updates":true)");
    env_.push_back("APPIMAGE=" + program.string());
    env_.push_back("APPDIR=" + fs::canonical(::wrenfold::testing::journey_window_bin()).parent_path().string());
    env_.push_back("WRENFOLD_JOURNEY_UPDATE_KEY=" + key.public_key_text());
    open_window({{"backend", backend.origin()}});
    go("settings");
    ASSERT_TRUE(update_state_is("offer")) << update_state();

    // The order matters: the index of an entry is also the phase that the file handler answers
    // for, and the loop prepares the disk by the same index.
    const struct {
        const char* name;
        std::string said;
    } failures[] = {
        {"cut", english ? "The download of the update broke off, so nothing was replaced. Check your connection and try again."
                        : "Загрузка обновления оборвалась, поэтому ничего не заменено. Проверьте подключение и повторите попытку."},
        {"unsigned", english ? "The downloaded file did not pass the release's signature check, so it was thrown away and nothing was "
                               "replaced. Try again later; if it keeps happening, report it."
                             : "Загруженный файл не прошёл проверку подписи выпуска, поэтому он удалён и ничего не заменено. "
                               "Повторите попытку позже; если это повторяется, сообщите об этом."},
        {"full", english ? "There is not enough free space beside the launcher's AppImage for the new version, so nothing was "
                           "replaced. Free some space and try again."
                         : "Рядом с AppImage лаунчера не хватает места для новой версии, поэтому ничего не заменено. "
                           "Освободите место и повторите попытку."},
        {"read_only", english ? "The folder of the launcher's AppImage cannot be written to, so the new version could not take its "
                                "place. Move the AppImage to a folder you can write to, start it from there and install the update again."
                              : "В папку с AppImage лаунчера нельзя записывать, поэтому новая версия не смогла встать на его место. "
                                "Переместите AppImage в папку с правом записи, запустите его оттуда и установите обновление снова."},
    };
    const std::string title = english ? "The update was not installed; the launcher stays as it was"
                                      : "Обновление не установлено; лаунчер остался прежним";
    for (int i = 0; i < 4; ++i) {
        const auto& f = failures[i];
        SCOPED_TRACE(f.name);
        // Set before the click below, because the click starts the download that reads it.
        phase = i;
        // What stays free must be less than the 600014 bytes of the new program, or the install
        // would succeed.
        if (i == 2) disk.fill(100 * 1024);
        if (i == 3) {
            // The filler is removed while the disk can still be written to. Otherwise the last
            // phase could report a full disk instead of a read-only folder.
            disk.release();
            ASSERT_TRUE(disk.set_read_only(true));
        }
        // The first try from the offer, then "Try again" of the failure.
        driver_->click(i == 0 ? testid("update-install") : "[data-testid=\"update-error\"] [data-testid=\"error-retry\"]");
        // State and text are awaited together. From the second round on the card already says
        // installFailed from the round before, so the state alone could be met before the new try
        // has run.
        ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"launcher-update\"]')?.dataset.state === 'installFailed' && "
                                        "document.querySelector('[data-testid=\"update-error\"] [data-testid=\"error-text\"]')?.innerText === " +
                                        quoted(f.said) + ";"))
            << text_of("[data-testid=\"launcher-update\"]");
        EXPECT_EQ(text_of("[data-testid=\"update-error\"] .error-head strong"), title);
        // Checked after every phase, since the next one starts from the program this one left
        // behind.
        EXPECT_EQ(read_file(program), old_program);
        centre("[data-testid=\"launcher-update\"]");
        shot(std::string("settings_update_failed_") + f.name + "_" + texts.suffix);
        EXPECT_EQ(axe_violations(), "") << f.name;
    }
    // Undoes the last phase, so the disk is writable again when the test lets go of it.
    disk.set_read_only(false);
}

// A shared mod store that cannot be opened (its folder is a file): the card
// says so in the page's words, the native text only behind "Details".
TEST_P(SettingsJourney, TheStoreCardSaysInThePagesWordsWhenTheStoreCannotOpen) {
    const auto& texts = GetParam();
    // Written before the window opens. With an ordinary file at this path, the store's folder can
    // be neither created nor opened.
    write_file(launcher_dir_ / "installations" / ".store", "not a folder");
    open_window();
    go("settings");
    const std::string card = "[data-testid=\"resource-store\"]";
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('" + card + " [data-testid=\"error-text\"]');"))
        << text_of(card);
    EXPECT_EQ(text_of(card + " [data-testid=\"error-text\"]"),
              texts.suffix == "en" ? "A file or folder could not be used: check that it exists and that the disk is available, then try again."
                                   : "Не удалось использовать файл или папку: проверьте, что они существуют и диск доступен, затем повторите попытку.");
    // A fragment of the native message. It has to be looked for before the toggle is clicked,
    // while the details are still closed.
    EXPECT_EQ(text_of(card).find("is unavailable"), std::string::npos) << text_of(card);
    driver_->click(card + " [data-testid=\"error-details-toggle\"]");
    // The counterpart of the check above: without it, a reworded native message would make that
    // check pass without proving anything.
    EXPECT_NE(text_of(card + " [data-testid=\"error-details\"]").find("is unavailable"), std::string::npos);
    centre(card);
    shot("settings_store_unavailable_" + texts.suffix);
    EXPECT_EQ(axe_violations(), "") << "the store card with its failure";
}

TEST_P(SettingsJourney, SaysCalmlyWhenTheBuildHasNoUpdateService) {
    const auto& texts = GetParam();
    // With the switch on, the missing service is the only reason left for the card not to look for
    // an update.
    edit_settings(R"("check_updates":false)", R"("check_updates":true)");
    // No update service, whatever this build names.
    open_window({{"backend", ""}});
    go("settings");
    // A state of its own, apart from a failed check: the card shows its line, and the page has
    // neither an alert in the card nor a failure toast.
    ASSERT_TRUE(update_state_is("unconfigured")) << update_state();
    EXPECT_EQ(text_of("[data-testid=\"update-unconfigured\"]"), texts.unconfigured);
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"launcher-update\"] [role=\"alert\"], [data-testid=\"failure\"]');").as_bool());
    // The build and host facts are there beside it: the build's date in the
    // page's words, and the version to quote.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"about-version\"]');"));
    const auto built = text_of("[data-testid=\"about-built\"]");
    // The first pattern wants a year such as 2024 and the second refuses the numeric form. "Jun 1,
    // 2024" passes both, while "2024-06-01" meets the first and is turned down by the second.
    EXPECT_TRUE(std::regex_search(built, std::regex(R"(\b20\d\d\b)")) && !std::regex_search(built, std::regex(R"(\d{4}-\d{2}-\d{2})")))
        << built;
    EXPECT_EQ(text_of("[data-testid=\"about-version\"]"), kVersion);
    // Only the end of the line is compared, because the rest depends on the machine the test runs
    // on.
    EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"about-system\"]')?.innerText.endsWith('x86_64');"))
        << text_of("[data-testid=\"about\"]");
    // The switch and the channel do nothing in this build: greyed out.
    EXPECT_TRUE(driver_->execute("return document.getElementById('set-check-updates').disabled && document.getElementById('set-channel').disabled;").as_bool());
    centre("[data-testid=\"launcher-update\"]");
    shot("settings_update_unconfigured_" + texts.suffix);
    centre("[data-testid=\"about\"]");
    shot("settings_about_" + texts.suffix);
}

TEST_P(SettingsJourney, AddsChoosesAndDeletesABackgroundVideo) {
    const auto& texts = GetParam();
    const fs::path drops = dir_.path() / "drops";
    fs::create_directories(drops);
    // A real video under a name with a space, so the name has to survive escaping in the dropped
    // URI, the stored setting and the address of the background.
    fs::copy_file(fs::path(::wrenfold::testing::test_dir()) / ".." / "assets" / "animations" / "main.mp4", drops / "My Clip.mp4");
    write_file(drops / "notes.txt", "not a video");
    open_window();
    go("settings");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"media-empty\"]');"));

    // A file the launcher does not take is refused before anything is copied.
    drop_uri(testid("main-media"), file_uri(drops / "notes.txt"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"]');"));
    // Not even the folder was made, which shows that the refusal came before any copying.
    EXPECT_FALSE(fs::exists(launcher_dir_ / "media"));
    driver_->execute("return document.querySelector('[data-testid=\"failure\"] .toast-x').click(), true;");

    drop_uri(testid("main-media"), file_uri(drops / "My Clip.mp4"));
    // A script expression, not a selector, so that calls can be appended to it. It is evaluated
    // anew at each use and therefore still works after the page has been left and opened again.
    const std::string item = "document.querySelector('[data-testid=\"media-item\"][data-name=\"My Clip.mp4\"]')";
    ASSERT_TRUE(driver_->wait_until("return !!" + item + ";"));
    EXPECT_TRUE(fs::exists(launcher_dir_ / "media" / "My Clip.mp4"));
    // Adding does not choose it.
    EXPECT_EQ(stored_media(), "absent");

    driver_->execute("return " + item + ".querySelector('[data-testid=\"media-use\"]').click(), true;");
    ASSERT_TRUE(page_shows(texts.shown + "My Clip.mp4"));
    EXPECT_EQ(stored_media(), "My Clip.mp4");
    // Saving the other settings keeps the choice.
    driver_->click(testid("settings-save"));
    // The button may still be enabled from before the click, so this wait alone does not prove
    // that the save is over. The pause after it gives a late write time to land before the file is
    // read.
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"settings-save\"]').disabled;"));
    driver_->execute("return new Promise(r => setTimeout(() => r(true), 500));");
    EXPECT_EQ(stored_media(), "My Clip.mp4");
    centre(testid("main-media"));
    shot("settings_background_" + texts.suffix);

    go("main");
    // The space appears as %20 in the address. The selector also requires a video element, so a
    // still picture would not do.
    ASSERT_TRUE(driver_->wait_until("return (document.querySelector('video.main-bg')?.getAttribute('src') ?? '').includes('/media/My%20Clip.mp4');"))
        << main_background();

    go("settings");
    ASSERT_TRUE(driver_->wait_until("return !!" + item + ";"));
    // This only asks; the file is deleted after the confirmation that the next line clicks.
    driver_->execute("return " + item + ".querySelector('[data-testid=\"media-delete\"]').click(), true;");
    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"media-empty\"]');"));
    EXPECT_FALSE(fs::exists(launcher_dir_ / "media" / "My Clip.mp4"));
    // "null" and not "absent": deleting the video in use clears the choice but leaves the key in
    // the file.
    EXPECT_EQ(stored_media(), "null");
    go("main");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.main-bg');"));
    // The next check is for something that must not appear, so the page first gets half a second
    // in which a leftover background could still show up.
    driver_->execute("return new Promise(r => setTimeout(() => r(true), 500));");
    EXPECT_EQ(main_background().find("/media/"), std::string::npos) << main_background();
}

TEST_P(SettingsJourney, TheDiscordStatusFollowsThePage) {
    const auto& texts = GetParam();
    // Started before the window, so that there is a client to connect to as soon as the launcher
    // looks for one.
    FakeDiscord discord(home_ / "run");
    edit_settings(R"("show_discord":false)", R"("show_discord":true)");
    // Gives open_installation something to open further down.
    seed_installation("Seeded");
    env_.push_back("WRENFOLD_JOURNEY_DISCORD_APP_ID=1234567890123456789");
    open_window();

    std::map<std::string, std::string> status(texts.statuses.begin(), texts.statuses.end());
    // Waits until the newest activity carries the text of the given page. It uses EXPECT, so one
    // wrong status is reported and the remaining pages are still visited.
    const auto shows = [&](const std::string& key) {
        const auto& text = status.at(key);
        const bool ok = discord.wait_until([&](const FakeDiscord& f) {
            // An entry that is not an object stands for a cleared status. It has to be ruled out
            // before value is called, which throws on anything but an object.
            const auto all = f.activities();
            return !all.empty() && all.back().is_object() && all.back().value("details", "") == text;
        });
        // Lists all that was received, for the failure message, for example "In
        // settings|<clear>|Browsing installations|".
        std::string seen;
        for (const auto& a : discord.activities()) seen += (a.is_object() ? a.value("details", "") : "<clear>") + "|";
        EXPECT_TRUE(ok) << key << ": " << seen;
        return ok;
    };
    // The ten texts all differ, so a status left over from the page before cannot satisfy the next
    // check.
    go("settings");
    shows("settings");
    go("installations");
    shows("installations");
    open_installation();
    shows("installationSettings");
    go("coop");
    shows("lobby");
    go("community");
    // The community page opens on its news, so no tab is clicked here, unlike for the three that
    // follow.
    shows("news");
    driver_->click(testid("community-feed"));
    shows("feed");
    driver_->click(testid("community-servers"));
    shows("servers");
    driver_->click(testid("community-profile"));
    shows("communities");
    go("accounts");
    shows("accounts");
    go("main");
    shows("home");
}

// The suffix becomes the end of each test name. googletest requires these names to be unique and
// to avoid characters such as spaces or dashes.
INSTANTIATE_TEST_SUITE_P(BothLanguages, SettingsJourney, ::testing::Values(kRussian, kEnglish),
                         [](const auto& info) { return info.param.suffix; });

}  // namespace
