// Failures as a player with no internet reads them in the real window: Play,
// a catalogue search and the community tabs each say in the window's language
// what went wrong and what to do, with no address or body on show; the
// native text waits behind "Details". And the forms: taken names, the last
// account, menus, confirmations that name their action, a loader list that
// cannot be loaded, and settings left with edits.

#include "installation/model.hpp"
#include "platform/json/codec.hpp"
#include "support/fake_game/fake_game.hpp"
#include "support/http/accept_loop.hpp"
#include "support/http/fake_proxy.hpp"
#include "support/http/scripted_server.hpp"
#include "ui/window_journey.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>

namespace {

using namespace journey;

struct OfflineTexts {
    std::string suffix;
    std::string refused;   // the sentence of a connection that could not be made
    std::string sign_in;   // the community profile's sign-in button
};

class OfflineErrorsJourney : public WindowJourney {
  protected:
    // The box `box` (a selector) shows `sentence` alone, with no address,
    // body or native wording, and its details hold the native text.
    void plain_error_in(const std::string& box, const std::string& sentence, const std::string& native_part,
                        const std::string& picture) {
        const std::string q = "document.querySelector(" + quoted(box) + ")";
        ASSERT_TRUE(driver_->wait_until("return !!" + q + "?.querySelector('[data-testid=\"error-text\"]');", 120s));
        EXPECT_EQ(driver_->execute("return " + q + ".querySelector('[data-testid=\"error-text\"]').innerText;").as_string(),
                  sentence);
        const auto shown = driver_->execute("return " + q + ".innerText;").as_string();
        for (const char* raw : {"://", "127.0.0.1", "Couldn't", "request", "body", "%"})
            EXPECT_EQ(shown.find(raw), std::string::npos) << raw << " in: " << shown;
        EXPECT_FALSE(driver_->execute("return !!document.querySelector('.toast-error');").as_bool());
        shot(picture);

        driver_->execute("return " + q + ".querySelector('[data-testid=\"error-details-toggle\"]').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !!" + q + ".querySelector('[data-testid=\"error-details\"]');"));
        const auto details = driver_->execute("return " + q + ".querySelector('[data-testid=\"error-details\"]').innerText;").as_string();
        EXPECT_NE(details.find(native_part), std::string::npos) << details;
        EXPECT_TRUE(driver_->execute("return !!" + q + ".querySelector('[data-testid=\"error-copy\"]');").as_bool());
        shot(picture + "_details");
    }

    void tour(const OfflineTexts& texts) {
        seed_installation("Offline");
        // The launcher's own services are named too, so that they fail the
        // way the others do rather than as absent from this build.
        open_window({{"backend", "http://127.0.0.1:9"}, {"backend_content", "http://127.0.0.1:9"}});

        // Play: the version's file cannot be fetched.
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
        driver_->click(testid("play"));
        plain_error_in("[data-testid=\"game-error\"]", texts.refused, "Couldn't connect to server", "errors_play_" + texts.suffix);
        // What helps next: again, and the network settings. No game ran, so
        // it is titled as a launch that failed, with no console settings.
        EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-retry\"]');").as_bool());
        EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"game-error\"] .error-head strong').textContent;").as_string(),
                  texts.suffix == "ru" ? "Запуск не удался: игра не стартовала" : "The launch failed before the game started");
        EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error-console\"]');").as_bool());
        driver_->click("[data-testid=\"game-error\"] [data-testid=\"error-network\"]");
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/settings/network';"));

        // A catalogue search.
        go("search");
        plain_error_in(".page-search [data-testid=\"error\"]", texts.refused, "Couldn't connect to server", "errors_search_" + texts.suffix);

        // The community's news, and its profile, which wants a sign-in rather than a retry.
        go("community");
        plain_error_in(".community-body [data-testid=\"error\"]", texts.refused, "Couldn't connect to server", "errors_community_" + texts.suffix);
        driver_->click(testid("community-profile"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.community-body [data-testid=\"sign-in\"]');", 60s));
        EXPECT_EQ(driver_->execute("return document.querySelector('.community-body [data-testid=\"sign-in\"]').innerText;").as_string(),
                  texts.sign_in);
        EXPECT_FALSE(driver_->execute("return !!document.querySelector('.community-body [data-testid=\"error-retry\"]');").as_bool());
        shot("errors_community_profile_" + texts.suffix);
    }
};

TEST_F(OfflineErrorsJourney, SaysWhatFailedInRussian) {
    tour({"ru",
          "Не удалось подключиться к серверу: проверьте подключение к интернету и прокси в настройках сети, затем повторите попытку.",
          "Войти в Wrenfold"});
}

TEST_F(OfflineErrorsJourney, SaysWhatFailedInEnglish) {
    use_english();
    tour({"en",
          "Could not connect to the server: check your internet connection and the proxy in the network settings, then try again.",
          "Sign in to Wrenfold"});
}

// `text` with its place "{0}" filled.
std::string filled(std::string text, const std::string& value) {
    if (const auto at = text.find("{0}"); at != std::string::npos) text.replace(at, 3, value);
    return text;
}

// The forms' texts in one language.
struct FormTexts {
    std::string suffix;
    std::string name_taken, last_account, remove, delete_, leave, cache_versions, loader_failed;
};

class FormsJourney : public WindowJourney {
  protected:
    // Two installations, the second on Fabric 0.15.11.
    void seed_two() {
        namespace model = wrenfold::installation::model;
        model::InstallationConfiguration registry;
        auto plain = model::Installation::make("Plain", "1.21");
        plain.id = "Plain";
        auto fabric = model::Installation::make("Fabric world", "1.21");
        fabric.id = "Fabric";
        fabric.modloader = model::Modloader{model::LoaderType::Fabric, "0.15.11"};
        registry.installations = {plain, fabric};
        write_file(launcher_dir_ / "installations.json", wrenfold::json::to_text(registry));
    }

    std::string confirm_text() {
        return driver_->execute("return (document.querySelector('[role=\"dialog\"] .dialog-body')?.innerText ?? '').trim();").as_string();
    }
    std::string confirm_button() {
        return driver_->execute("return document.querySelector('[data-testid=\"confirm-yes\"]')?.innerText ?? '';").as_string();
    }
    void cancel_dialog() {
        driver_->execute("return document.querySelector('[role=\"dialog\"] .dialog-foot button').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    }
    int open_menus() {
        return std::stoi(driver_->execute("return String(document.querySelectorAll('details.menu[open]').length);").as_string());
    }

    void tour(const FormTexts& texts) {
        seed_two();
        open_window();

        // Accounts: a name that exists is named as such, and removing the
        // only account says what takes its place.
        go("accounts");
        ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('[data-testid=\"acc-row\"]').length === 1;"));
        const auto guest = driver_->execute("return document.querySelector('.acc-name').innerText;").as_string();
        driver_->click(testid("acc-add-offline"));
        driver_->type("#acc-name", guest);
        driver_->click(testid("acc-offline-save"));
        ASSERT_TRUE(page_shows(filled(texts.name_taken, guest)));
        shot("forms_account_taken_" + texts.suffix);
        driver_->click(".dialog-x");
        driver_->execute("return document.querySelector('[data-testid=\"acc-row\"] .btn-danger').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
        EXPECT_EQ(confirm_text(), filled(texts.last_account, guest));
        EXPECT_EQ(confirm_button(), texts.remove);
        shot("forms_account_last_" + texts.suffix);
        cancel_dialog();

        // A Microsoft sign-in waits with its link to copy, never shown, and
        // can be called off.
        driver_->click(testid("acc-microsoft"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"acc-copy-link\"]');", 30s));
        driver_->execute("return new Promise(r => setTimeout(() => r(true), 1500));");
        const auto page = driver_->execute("return document.body.innerText;").as_string();
        for (const char* raw : {"://", "oauth", "login.live"}) EXPECT_EQ(page.find(raw), std::string::npos) << raw << " in: " << page;
        shot("forms_microsoft_wait_" + texts.suffix);
        driver_->click(testid("acc-wait-cancel"));
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

        // Installations: one menu open at a time, closed by a click outside
        // and by a choice; deleting asks with a button that says so.
        go("installations");
        ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('details.menu').length === 2;"));
        driver_->execute("return document.querySelectorAll('details.menu summary')[0].click(), true;");
        ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('details.menu')[0].open;"));
        driver_->execute("return document.querySelectorAll('details.menu summary')[1].click(), true;");
        ASSERT_TRUE(driver_->wait_until("return document.querySelectorAll('details.menu')[1].open;"));
        EXPECT_EQ(open_menus(), 1);
        driver_->click("#inst-title");
        EXPECT_TRUE(driver_->wait_until("return !document.querySelector('details.menu[open]');"));
        driver_->execute("return document.querySelectorAll('details.menu summary')[0].click(), true;");
        driver_->execute("return document.querySelectorAll('details.menu')[0].querySelector('[role=\"menuitem\"].danger').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
        EXPECT_EQ(confirm_button(), texts.delete_);
        EXPECT_EQ(open_menus(), 0);
        cancel_dialog();

        // The Fabric installation's form with no network: the list is said
        // to be missing, the build stays, and the form never scrolls sideways.
        driver_->execute("return [...document.querySelectorAll('[data-testid=\"inst-card\"]')].find(c => c.innerText.includes('Fabric world'))"
                         ".querySelector('.inst-actions button:nth-child(2)').click(), true;");
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"inst-loader-retry\"]');", 60s));
        EXPECT_TRUE(page_shows(texts.loader_failed));
        EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"inst-loader-build\"]').value;").as_string(), "0.15.11");
        EXPECT_TRUE(driver_->execute("const b = document.querySelector('.dialog-body'); return b.scrollWidth <= b.clientWidth;").as_bool());
        shot("forms_loader_offline_" + texts.suffix);
        driver_->click(testid("inst-save"));
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
        const auto saved = saved_installation("Fabric world");
        ASSERT_TRUE(saved.has_value());
        const auto loader = wrenfold::json::to_text(*saved->find("modloader"));
        EXPECT_NE(loader.find("0.15.11"), std::string::npos) << loader;

        // Settings: a failed check stands beside its button (right under the
        // button's line), as wide as its card, in plain words; it stays until
        // dismissed.
        go("settings");
        driver_->execute("return document.querySelector('[data-testid=\"set-check-connection\"]').scrollIntoView({block: 'center'}), true;");
        driver_->click(testid("set-check-connection"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"failure\"] [data-testid=\"error-text\"]');", 60s));
        const auto gap = driver_->execute(
            "const line = document.querySelector('[data-testid=\"set-check-connection\"]').closest('.row');"
            "const b = line.getBoundingClientRect();"
            "const f = document.querySelector('[data-testid=\"failure\"]').getBoundingClientRect();"
            "return [Math.round(f.top - b.bottom), Math.round(line.parentElement.clientWidth - f.width)].join(' ');").as_string();
        EXPECT_EQ(gap, "6 0");
        EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"failure\"]').innerText.includes('://');").as_bool(), false);
        shot("forms_settings_check_failed_" + texts.suffix);
        driver_->execute("return new Promise(r => setTimeout(() => r(true), 10000));");
        EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"failure\"]');").as_bool());
        driver_->click("[data-testid=\"failure\"] .toast-x");
        ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"failure\"]');"));

        // The cache boxes are check boxes with names, and edits not saved
        // hold a departure until the player chooses.
        driver_->execute("return document.querySelector('.cache-list').scrollIntoView({block: 'center'}), true;");
        EXPECT_EQ(driver_->execute("return String(Math.round(document.querySelector('.cache-row input').getBoundingClientRect().width));").as_string(), "16");
        EXPECT_EQ(driver_->execute("return document.querySelector('.cache-row span').innerText;").as_string(), texts.cache_versions);
        shot("forms_settings_caches_" + texts.suffix);
        driver_->clear("#set-parallel");
        driver_->type("#set-parallel", "7");
        driver_->click(testid("nav-main"));
        ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"confirm-yes\"]');"));
        EXPECT_EQ(confirm_button(), texts.leave);
        shot("forms_settings_leave_" + texts.suffix);
        cancel_dialog();
        EXPECT_EQ(driver_->execute("return location.hash;").as_string(), "#/settings");
        driver_->click(testid("nav-main"));
        driver_->click(testid("confirm-yes"));
        ASSERT_TRUE(driver_->wait_until("return location.hash === '#/main';"));
    }
};

TEST_F(FormsJourney, AsksAndKeepsInRussian) {
    tour({"ru", "Аккаунт с именем {0} уже есть.", "Удалить аккаунт «{0}»? Он последний: его место займёт гостевой аккаунт.",
          "Удалить", "Удалить", "Уйти без сохранения", "Версии",
          "Не удалось загрузить список сборок Fabric: проверьте подключение и повторите попытку."});
}

TEST_F(FormsJourney, AsksAndKeepsInEnglish) {
    use_english();
    tour({"en", "An account named {0} already exists.",
          "Remove the account \"{0}\"? It is the last one: a guest account takes its place.", "Remove", "Delete",
          "Leave without saving", "Versions", "The list of Fabric builds could not be loaded: check your connection and try again."});
}

// A game that starts and then crashes: its box offers the logs folder as
// well, since a game ran and left its log.
class CrashJourney : public WindowJourney {};

TEST_F(CrashJourney, ACrashedGameOffersItsLogs) {
    wrenfold::testing::http::ScriptedServer server;
    serve_scripted_game(server, R"("out:Setting user: Player","exit:1")", {"Crash"});

    use_english();
    open_window();
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
    driver_->click(testid("play"));
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-text\"]');", 180s));
    EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-text\"]').innerText;").as_string(),
              "The game crashed (exit code 1): its logs folder and crash reports tell why.");
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error-logs\"]');").as_bool());
    EXPECT_TRUE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error-console\"]');").as_bool());
    // A crash is no network failure: no way to the network settings.
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-network\"]');").as_bool());
    // The sentence says it all: no details repeat it in another language.
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"game-error\"] [data-testid=\"error-details-toggle\"]');").as_bool());
    shot("errors_crash_en");
    driver_.reset();
}

// A game that fails to start: its sentence is in the window's language, and
// its details hold the game's own line, not the launcher's verdict in
// another language.
class CrashDetailsJourney : public WindowJourney, public ::testing::WithParamInterface<std::string> {};

INSTANTIATE_TEST_SUITE_P(Languages, CrashDetailsJourney, ::testing::Values("ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"),
                         [](const auto& info) { return info.param.substr(0, 2); });

TEST_P(CrashDetailsJourney, TheDetailsOfAFailedStartAreTheGamesOwnLine) {
    const std::string line = "Exception in thread \"main\" java.lang.NoClassDefFoundError: org/lwjgl/LWJGLException";
    wrenfold::testing::http::ScriptedServer server;
    serve_scripted_game(server, R"("out:Exception in thread \"main\" java.lang.NoClassDefFoundError: org/lwjgl/LWJGLException","exit:1")", {"Crash"});
    use_language(GetParam());
    open_window();
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"play\"]')?.disabled;"));
    driver_->click(testid("play"));
    const std::string box = "document.querySelector('[data-testid=\"game-error\"]')";
    ASSERT_TRUE(driver_->wait_until("return !!" + box + "?.querySelector('[data-testid=\"error-details-toggle\"]');", 180s));
    const auto text = driver_->execute("return " + box + ".querySelector('[data-testid=\"error-text\"]').innerText;").as_string();
    EXPECT_NE(text.find(" 1"), std::string::npos) << text;
    if (GetParam() != "ru-RU") {
        EXPECT_EQ(text.find("Игра"), std::string::npos) << text;
    }
    if (GetParam() != "en-US") {
        EXPECT_EQ(text.find("The game could not start"), std::string::npos) << text;
    }
    driver_->execute("return " + box + ".querySelector('[data-testid=\"error-details-toggle\"]').click(), true;");
    ASSERT_TRUE(driver_->wait_until("return !!" + box + ".querySelector('[data-testid=\"error-details\"]');"));
    EXPECT_EQ(driver_->execute("return " + box + ".querySelector('[data-testid=\"error-details\"]').innerText;").as_string(), line);
    shot("errors_start_failure_details_" + GetParam().substr(0, 2));
    driver_.reset();
}

// A proxy that will not take the saved sign-in, and a link that drops every
// connection, as the player reads them in each language: the proxy's refusal
// names the proxy and points at its user name and password, never at a
// file's permissions; a connection that broke off says so, not that none
// could be made. The raw text stays behind "Details".
struct NetworkWords {
    std::string lang;
    std::string proxy_refused;  // naming the proxy 127.0.0.1
    std::string broken;
};

class NetworkWordsJourney : public WindowJourney, public ::testing::WithParamInterface<NetworkWords> {
  protected:
    // Every request through the proxy on `port`, signed in as steve with `password`.
    void use_proxy(std::uint16_t port, const std::string& password) {
        auto settings = read_file(launcher_dir_ / "common.json");
        const std::string closed = R"("port":9})";
        settings.replace(settings.find(closed), closed.size(),
                         R"("port":)" + std::to_string(port) + R"(,"login":"steve","password":")" + password + R"("})");
        write_file(launcher_dir_ / "common.json", settings);
    }

    // The search page's failure: its sentence, and then its details.
    std::pair<std::string, std::string> search_failure() {
        go("search");
        const std::string box = "document.querySelector('.page-search [data-testid=\"error\"]')";
        EXPECT_TRUE(driver_->wait_until("return !!" + box + "?.querySelector('[data-testid=\"error-text\"]');", 120s));
        const auto text = driver_->execute("return " + box + ".querySelector('[data-testid=\"error-text\"]').innerText;").as_string();
        EXPECT_TRUE(driver_->execute("return !!" + box + ".querySelector('[data-testid=\"error-network\"]');").as_bool());
        driver_->execute("return " + box + ".querySelector('[data-testid=\"error-details-toggle\"]').click(), true;");
        EXPECT_TRUE(driver_->wait_until("return !!" + box + ".querySelector('[data-testid=\"error-details\"]');"));
        return {text, driver_->execute("return " + box + ".querySelector('[data-testid=\"error-details\"]').innerText;").as_string()};
    }
};

INSTANTIATE_TEST_SUITE_P(
    Languages, NetworkWordsJourney,
    ::testing::Values(
        NetworkWords{"ru-RU", "Прокси «127.0.0.1» отклонил вход: проверьте его имя пользователя и пароль в настройках сети.",
                     "Соединение с сервером оборвалось: повторите попытку; если это повторяется, проверьте подключение и прокси в настройках сети."},
        NetworkWords{"en-US", "The proxy \"127.0.0.1\" refused the sign-in: check its user name and password in the network settings.",
                     "The connection to the server broke off: try again; if it keeps happening, check your connection and the proxy in the network settings."},
        NetworkWords{"es-ES", "El proxy «127.0.0.1» rechazó el inicio de sesión: revisa su usuario y su contraseña en los ajustes de red.",
                     "La conexión con el servidor se cortó: vuelve a intentarlo; si sigue pasando, revisa tu conexión y el proxy en los ajustes de red."},
        NetworkWords{"de-DE", "Der Proxy „127.0.0.1“ hat die Anmeldung abgelehnt: Prüfe seinen Benutzernamen und sein Passwort in den Netzwerkeinstellungen.",
                     "Die Verbindung zum Server ist abgebrochen: Versuche es erneut; wenn das wieder passiert, prüfe deine Verbindung und den Proxy in den Netzwerkeinstellungen."},
        NetworkWords{"fr-FR", "Le proxy « 127.0.0.1 » a refusé la connexion : vérifiez son nom d’utilisateur et son mot de passe dans les paramètres réseau.",
                     "La connexion au serveur a été coupée : réessayez ; si cela se reproduit, vérifiez votre connexion et le proxy dans les paramètres réseau."},
        NetworkWords{"uk-UA", "Проксі «127.0.0.1» відхилив вхід: перевірте його ім’я користувача та пароль у налаштуваннях мережі.",
                     "З’єднання із сервером обірвалося: спробуйте ще раз; якщо це повторюється, перевірте підключення та проксі в налаштуваннях мережі."}),
    [](const auto& info) { return info.param.lang.substr(0, 2); });

TEST_P(NetworkWordsJourney, TheProxysRefusalNamesTheProxy) {
    wrenfold::testing::http::FakeProxy proxy(std::pair<std::string, std::string>{"steve", "right"});
    use_proxy(proxy.port(), "wrong");
    use_language(GetParam().lang);
    open_window();
    const auto [text, details] = search_failure();
    EXPECT_EQ(text, GetParam().proxy_refused);
    EXPECT_NE(details.find("407"), std::string::npos) << details;
    EXPECT_EQ(details.find("wrong"), std::string::npos) << details;
    EXPECT_FALSE(proxy.requests().empty());
    shot("errors_proxy_refused_" + GetParam().lang.substr(0, 2));
    driver_.reset();
}

TEST_P(NetworkWordsJourney, AConnectionThatBrokeOffSaysSo) {
    // A proxy that takes each request and resets its connection.
    std::atomic<std::size_t> dropped{0};
    wrenfold::testing::http::AcceptLoop dropping("127.0.0.1", [&dropped](int fd) {
        char head[4096];
        (void)::recv(fd, head, sizeof head, 0);
        ++dropped;
        return wrenfold::testing::http::AcceptLoop::Close::Reset;
    });
    use_proxy(dropping.port(), "any");
    use_language(GetParam().lang);
    open_window();
    const auto [text, details] = search_failure();
    EXPECT_EQ(text, GetParam().broken);
    EXPECT_FALSE(details.empty());
    EXPECT_GE(dropped.load(), 1u);
    shot("errors_broken_" + GetParam().lang.substr(0, 2));
    driver_.reset();
    dropping.stop();
}

}  // namespace
