// What a build without some services, signed out and with no network, says
// on the pages that depend on them, in each of the six languages at the
// window's default size: the launcher's own update and the news as one calm
// line each, the feed with one message, co-op with nothing to press that
// cannot work, the build's date in the page's words, and the names of a new
// installation and of its screenshots and snapshots. Pictures of each.

#include "host_info/host_info.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace {

using namespace journey;

struct Texts {
    std::string tag, suffix;
    std::string updates_unconfigured;
    std::string news_unconfigured;
    std::string coop_offline;
    std::string name_placeholder;
};

const Texts kLanguages[] = {
    {"ru-RU", "ru", "В этой сборке обновления лаунчера недоступны.", "Новости недоступны в этой сборке лаунчера.",
     "Сервис недоступен", "Моя установка"},
    {"en-US", "en", "Launcher updates are not available in this build.",
     "News is not available in this build of the launcher.", "Service unavailable", "My installation"},
    {"es-ES", "es", "Las actualizaciones del launcher no están disponibles en esta compilación.",
     "Las noticias no están disponibles en esta compilación del launcher.", "Servicio no disponible", "Mi instalación"},
    {"de-DE", "de", "Diese Version des Launchers kann sich nicht selbst aktualisieren.",
     "Neuigkeiten gibt es in dieser Version des Launchers nicht.", "Dienst nicht erreichbar", "Meine Installation"},
    {"fr-FR", "fr", "Les mises à jour du lanceur ne sont pas disponibles dans cette version.",
     "Les actualités ne sont pas disponibles dans cette version du lanceur.", "Service indisponible", "Mon installation"},
    {"uk-UA", "uk", "У цій збірці оновлення лаунчера недоступні.", "Новини недоступні в цій збірці лаунчера.",
     "Сервіс недоступний", "Моє встановлення"},
};
void PrintTo(const Texts& t, std::ostream* os) { *os << t.suffix; }

class TextsJourney : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    std::string js(const std::string& body) { return driver_->execute(body).as_string(); }
    bool js_true(const std::string& body) { return driver_->execute(body).as_bool(); }
    void centre(const std::string& selector) {
        driver_->execute("return document.querySelector(" + quoted(selector) + ").scrollIntoView({block: 'center'}), true;");
    }
};

INSTANTIATE_TEST_SUITE_P(SixLanguages, TextsJourney, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(TextsJourney, PagesWithoutTheirServicesSayOneCalmThing) {
    const auto& lang = GetParam();
    seed_installation("Wren");
    use_language(lang.tag);
    auto settings = read_file(launcher_dir_ / "common.json");
    // The update check runs by itself when the settings open.
    const std::string off = R"("check_updates":false)";
    settings.replace(settings.find(off), off.size(), R"("check_updates":true)");
    write_file(launcher_dir_ / "common.json", settings);
    // A backend that does not answer, no content service, no update-signing
    // key (the test build names none), and no account.
    open_window({{"backend", "http://127.0.0.1:9"}});

    // Settings → Updates: one calm line, no alert, no button that can only fail.
    go("settings");
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('[data-testid=\"launcher-update\"]')?.dataset.state === 'unconfigured';"))
        << js("return document.querySelector('[data-testid=\"launcher-update\"]')?.innerText ?? 'gone';");
    EXPECT_EQ(js("return document.querySelector('[data-testid=\"update-unconfigured\"]').innerText;"),
              lang.updates_unconfigured);
    EXPECT_FALSE(js_true("return !!document.querySelector('[data-testid=\"launcher-update\"] [role=\"alert\"], [data-testid=\"failure\"]');"));
    EXPECT_TRUE(js_true("return document.querySelectorAll('[data-testid=\"launcher-update\"] button').length <= 1;"));
    centre("[data-testid=\"launcher-update\"]");
    shot("texts_updates_" + lang.suffix);

    // About: the version to quote and the build's time as the language writes it.
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"about-version\"]');"));
    EXPECT_EQ(js("return document.querySelector('[data-testid=\"about-version\"]').innerText;"),
              wrenfold::host_info::get_build_info().version);
    const std::string raw = wrenfold::host_info::get_build_time();
    EXPECT_EQ(js("return document.querySelector('[data-testid=\"about-built\"]').innerText;"),
              js("return new Intl.DateTimeFormat(" + quoted(lang.tag) + ", {dateStyle: 'long', timeStyle: 'short'})"
                 ".format(new Date(" + quoted(raw.substr(0, 10) + "T" + raw.substr(11) + "Z") + "));"));
    centre("[data-testid=\"about\"]");
    shot("texts_about_" + lang.suffix);

    // Community → News: the calm line, no search that cannot find anything.
    go("community");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"community-unconfigured\"]');"))
        << js("return document.querySelector('.community-body').innerText;");
    EXPECT_EQ(js("return document.querySelector('[data-testid=\"community-unconfigured\"]').innerText;"), lang.news_unconfigured);
    EXPECT_FALSE(js_true("return !!document.querySelector('.community-body .error-state') || "
                         "!!document.querySelector('[data-testid=\"news-search\"]')?.offsetParent;"));
    shot("texts_news_" + lang.suffix);

    // Community → Feed, opened by its address while Community is shown,
    // signed out and with the service out of reach: one message.
    driver_->execute("location.hash = '#/community/feed'; return true;");
    ASSERT_TRUE(driver_->wait_until(
        "return document.querySelector('[data-testid=\"community-feed\"]')?.getAttribute('aria-selected') === 'true';"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body .error-state');", 60s))
        << js("return document.querySelector('.community-body').innerText;");
    EXPECT_EQ(js("return String(document.querySelectorAll('.community-body .error-state, .community-body [data-testid=\"sign-in\"]').length);"), "1")
        << js("return document.querySelector('.community-body').innerText;");
    shot("texts_feed_" + lang.suffix);

    // Co-op with its service out of reach: nothing to host or join with.
    go("coop");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"coop-service\"]')?.innerText.trim() === " +
                                    quoted(lang.coop_offline) + ";", 60s));
    EXPECT_TRUE(js_true("return document.querySelector('[data-testid=\"coop-create\"]').disabled && "
                        "document.querySelector('[data-testid=\"coop-join-button\"]').disabled;"));
    EXPECT_TRUE(js_true("return !!document.querySelector('[data-testid=\"coop-unavailable\"]');"));
    shot("texts_coop_" + lang.suffix);

    // A new installation's name is offered as one.
    go("installations");
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('#inst-name');"));
    EXPECT_EQ(js("return document.querySelector('#inst-name').placeholder;"), lang.name_placeholder);
    shot("texts_new_installation_" + lang.suffix);
    driver_->click(".dialog-x");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

    // An installation's screenshots and its snapshots go by different names.
    open_installation("Wren");
    const std::string screenshots = js("return document.querySelector('[data-testid=\"detail-screenshots\"]').innerText.trim();");
    const std::string snapshots = js("return document.querySelector('[data-testid=\"tab-snapshots\"]').innerText.trim();");
    EXPECT_NE(screenshots.substr(0, screenshots.find(' ')), snapshots.substr(0, snapshots.find(' ')))
        << screenshots << " / " << snapshots;
    shot("texts_installation_" + lang.suffix);
}

}  // namespace
