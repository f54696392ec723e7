// A first start over a slow link: no cached catalogue, the version catalogue
// arriving at 32 KiB/s while the page waits for it.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <future>
#include <string>
#include <vector>

#include "support/http/scripted_server.hpp"
#include "support/http/shaped_link.hpp"
#include "ui/window_journey.hpp"

namespace {

using namespace journey;
using wrenfold::testing::http::CapturedRequest;
using wrenfold::testing::http::LinkShape;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;
using wrenfold::testing::http::ShapedLink;

constexpr int kVersions = 3000;
// The newest of them.
constexpr const char* kNewest = "1.29.99";

// A version list of the size Mojang's is (about 800 KB): at 32 KiB/s it takes
// over 20 s, longer than WebKit keeps the script context of a quiet page.
std::string large_catalogue() {
    std::string versions;
    for (int i = kVersions - 1; i >= 0; --i) {
        if (i != kVersions - 1) versions += ",";
        versions += fmt::format(
            R"({{"id":"1.{}.{}","type":"release","url":"http://127.0.0.1:9/v1/packages/{:040x}/1.{}.{}.json",)"
            R"("time":"2024-06-13T08:24:03+00:00","releaseTime":"2024-06-13T08:24:03+00:00",)"
            R"("sha1":"{:040x}","complianceLevel":1}})",
            i / 100, i % 100, i, i / 100, i % 100, i + 7);
    }
    return fmt::format(R"({{"latest":{{"release":"{0}","snapshot":"{0}"}},"versions":[{1}]}})", kNewest, versions);
}

// An answer that waits until the test lets it go, or until the test ends.
class Hold {
  public:
    void release() {
        if (!std::exchange(released_, true)) promise_.set_value();
    }
    std::shared_future<void> waiting() const { return future_; }

  private:
    std::promise<void> promise_;
    std::shared_future<void> future_ = promise_.get_future().share();
    bool released_ = false;
};

class SlowFirstStart : public WindowJourney {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        fs::remove(game_dir_ / "versions" / "version_manifest_v2.json");
        others_.route("/net/minecraftforge/forge/maven-metadata.json", Reply::json(R"({"1.0.0":["1.0.0-1.0.1"]})"));
        others_.route("/net/minecraftforge/forge/promotions_slim.json", Reply::json(R"({"promos":{}})"));
        others_.route("/v2/versions/game", Reply::json(R"([{"version":"1.0.0","stable":true}])"));
        others_.route("/releases/net/neoforged/neoforge/maven-metadata.xml",
                      Reply::text("<metadata><versioning><versions></versions></versioning></metadata>"));
        others_.route("/api/v1/updater/public/optifine", Reply::json("[]"));
    }

    std::map<std::string, std::string> services() const {
        return {{"mojang_meta", meta_.origin()},   {"forge_files", others_.origin()},
                {"fabric_meta", others_.origin()}, {"neoforge_maven", others_.origin()},
                {"backend", others_.origin()}};
    }

    // Sends a command from the page; its answer lands in window[slot]: the
    // number of items, or "failed: <message>".
    void ask(const std::string& slot, const std::string& command) {
        driver_->execute("window." + slot + " = null; window.wrenfold.invoke(" + quoted(command) + ").then(v => window." +
                         slot + " = String(v.length), e => window." + slot + " = 'failed: ' + (e && e.message));");
    }
    std::string answer_in(const std::string& slot) {
        if (!driver_->wait_until("return window." + slot + " !== null;", 100s)) return "no answer";
        return driver_->execute("return window." + slot + ";").as_string();
    }
    bool published() {
        return desk::wait_for(
            [&] {
                std::error_code ec;
                for (const auto& e : fs::recursive_directory_iterator(home_, ec))
                    if (e.path().extension() == ".log" &&
                        read_file(e.path()).find("Version lists published") != std::string::npos)
                        return true;
                return false;
            },
            100s);
    }

    // The page's note on the game versions, once it is in `state` ("loading", "failed").
    bool wait_note(const std::string& state) {
        return driver_->wait_until("const n = document.querySelector('[data-testid=\"versions-wait\"]');"
                                   "return !!n && n.dataset.state === " + quoted(state) + ";");
    }
    std::string shown() { return driver_->execute("return document.body.innerText;").as_string(); }

    ScriptedServer meta_;
    ScriptedServer others_;
    ShapedLink link_{LinkShape{.connection_bytes_per_second = 32 << 10}};
};

TEST_F(SlowFirstStart, TheCatalogueComesOverASlowLinkAndTheWindowLives) {
    // The catalogue takes longer than WebKit keeps the script context of a
    // quiet page: the page's questions meanwhile are answered that the list
    // is still loading, the list comes once it is in, and the window lives on.
    meta_.route("/mc/game/version_manifest_v2.json", Reply::json(large_catalogue()));
    use_english();
    open_window(services());
    ask("__early", "get_minecraft_versions");
    EXPECT_EQ(answer_in("__early"), "failed: versions.loading");
    ASSERT_TRUE(published());
    ask("__after", "get_minecraft_versions");
    EXPECT_EQ(answer_in("__after"), std::to_string(kVersions));
    EXPECT_EQ(driver_->execute("return 'alive';").as_string(), "alive") << "the window is gone";
}

// What the journey reads, in the window's language.
struct Texts {
    std::string tag;
    std::string suffix;
    std::string loading;       // the main page while the list loads
    std::string form_loading;  // the version field meanwhile
    std::string choose;        // the form's word for a missing version
    std::string failed;        // the start of the main page's note after a failure
    std::string keeps_trying;  // its end
    std::string details;
    std::string nothing_yet;   // the main page once the list is in
    std::string try_again;     // what the note leaves to the launcher
};

const Texts kEnglish{"en-US", "en",
                     "The game versions are loading: once they are in, you can create your first installation.",
                     "The game versions are loading: the newest release is chosen as soon as they are in.",
                     "Choose a game version",
                     "The list of game versions could not be loaded yet: the service answered with an error (HTTP 503).",
                     "The launcher keeps trying by itself.",
                     "Details",
                     "No installation yet",
                     "try again"};
const Texts kGerman{"de-DE", "de",
                    "Die Spielversionen werden geladen: Sobald sie da sind, kannst du deine erste Installation anlegen.",
                    "Die Spielversionen werden geladen: Sobald sie da sind, wird die neueste Version gewählt.",
                    "Wähle eine Spielversion",
                    "Die Liste der Spielversionen konnte noch nicht geladen werden: der Dienst hat mit einem Fehler "
                    "geantwortet (HTTP 503).",
                    "Der Launcher versucht es von selbst weiter.",
                    "Details",
                    "Noch keine Installation",
                    "erneut"};

// A first start whose first attempt at the catalogue is held, then fails,
// and whose next attempt brings it over the slow link: the main page says
// the versions are loading, then that the launcher keeps trying with the
// cause behind Details, then it is the usual empty page; the New… dialog's
// version field meanwhile says it is loading, and Save asks for no version.
class SlowFirstStartPages : public SlowFirstStart {
  protected:
    void journey(const Texts& texts) {
        // The first request (one attempt makes one) fails once the test
        // lets it; the next one waits for the second word.
        meta_.handle("/mc/game/version_manifest_v2.json",
                     [first = first_.waiting(), second = second_.waiting(), asked = asked_,
                      list = large_catalogue()](const CapturedRequest&) {
                         first.wait();
                         if (asked->fetch_add(1) == 0) return Reply::status(503, "Service Unavailable");
                         second.wait();
                         return Reply::json(list);
                     });
        // The held answer outlasts the usual deadline of a request.
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string at = R"("network_settings":{)";
        settings.insert(settings.find(at) + at.size(), R"("request_timeout":600,)");
        write_file(launcher_dir_ / "common.json", settings);
        use_language(texts.tag);
        open_window(services());

        // While the first attempt is held.
        ASSERT_TRUE(wait_note("loading")) << shown();
        ASSERT_TRUE(page_shows(texts.loading)) << shown();
        EXPECT_EQ(shown().find(texts.nothing_yet), std::string::npos);
        shot("first_start_loading_" + texts.suffix);
        EXPECT_EQ(axe_violations(), "") << "the main page while the versions load";

        go("installations");
        driver_->click(testid("inst-new"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[role=\"dialog\"] #inst-version');"));
        ASSERT_TRUE(page_shows(texts.form_loading)) << shown();
        driver_->type("#inst-name", "First");
        driver_->click(testid("inst-save"));
        // Save asks for nothing the player could give: the version field
        // keeps its note, no field is marked, the dialog stays.
        ASSERT_TRUE(driver_->wait_until("return document.activeElement && document.activeElement.id === 'inst-version';"));
        EXPECT_EQ(shown().find(texts.choose), std::string::npos) << shown();
        EXPECT_EQ(driver_->execute("return String(document.querySelectorAll('[role=\"dialog\"] .field-problem').length);").as_string(), "0");
        EXPECT_TRUE(page_shows(texts.form_loading));
        shot("first_start_new_loading_" + texts.suffix);
        EXPECT_EQ(axe_violations(), "") << "the new installation dialog while the versions load";
        driver_->press(kEscape);
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

        // The first attempt fails: the page says so and that the launcher keeps trying.
        go("main");
        first_.release();
        ASSERT_TRUE(wait_note("failed")) << shown();
        ASSERT_TRUE(page_shows(texts.failed)) << shown();
        EXPECT_TRUE(page_shows(texts.keeps_trying));
        EXPECT_EQ(driver_->text_of(testid("versions-wait") + " .catalogue-wait-text").find(texts.try_again), std::string::npos)
            << "the note leaves trying again to the launcher";
        EXPECT_EQ(driver_->execute("return String(document.querySelectorAll('[role=\"alert\"]').length);").as_string(), "0")
            << "a wait the player cannot end is no alert";
        const std::string note = testid("versions-wait");
        driver_->click(note + " " + testid("error-details-toggle"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector(" + quoted(testid("error-details")) + ");"));
        const auto details = driver_->text_of(testid("error-details"));
        EXPECT_NE(details.find("503"), std::string::npos) << details;
        EXPECT_EQ(driver_->text_of(note + " .catalogue-wait-text").find("http://"), std::string::npos)
            << "the address stays behind Details";
        shot("first_start_failed_" + texts.suffix);
        EXPECT_EQ(axe_violations(), "") << "the main page after a failed attempt";

        // The next attempt comes by itself and brings the list.
        second_.release();
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"versions-wait\"]');", 100s)) << shown();
        EXPECT_TRUE(page_shows(texts.nothing_yet));
        go("installations");
        driver_->click(testid("inst-new"));
        ASSERT_TRUE(driver_->wait_until("return document.querySelector('#inst-version')?.value === " + quoted(kNewest) + ";"))
            << shown();
        shot("first_start_new_listed_" + texts.suffix);
    }

    Hold first_, second_;
    std::shared_ptr<std::atomic<int>> asked_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(SlowFirstStartPages, ThePagesSayTheVersionsAreLoadingInEnglish) { journey(kEnglish); }
TEST_F(SlowFirstStartPages, ThePagesSayTheVersionsAreLoadingInGerman) { journey(kGerman); }

}  // namespace
