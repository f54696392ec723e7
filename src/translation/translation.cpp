/*
 * Holds the built-in texts as one constant array of rows and answers lookups from hash tables made
 * out of it. The first lookup turns the rows into one table per locale; later lookups read those
 * same tables. try_translate asks for the exact locale, then for ever shorter forms of it, then
 * for the fallback locale. Keys, texts and the returned views all point at string literals, so a
 * result stays valid for the whole run of the program.
 */
#include "translation/translation.hpp"

#include <array>
#include <string>
#include <unordered_map>

namespace wrenfold::translation {

namespace {

// The position of a locale here is the column of its text in each row. A new locale needs a new
// text at the same position in every row.
constexpr std::array<std::string_view, 6> kLocales{"en", "de", "es", "fr", "ru", "uk"};

struct Row {
    std::string_view key;
    // A row with too few texts still compiles, and its last columns are then empty. An empty text
    // counts as found, so it would be returned as it is instead of leading to the fallback locale.
    std::array<std::string_view, kLocales.size()> texts;  // in the order of kLocales
};

constexpr Row kRows[] = {
    {"_version", {"1", "1", "1", "1", "1", "1"}},
    // The console window's title; {} is the installation's name.
    {"console.title", {"Console {}", "Konsole {}", "Consola {}", "Console {}", "Консоль {}", "Консоль {}"}},
    {"discord.button.download",
     {"Download Wrenfold", "Wrenfold herunterladen", "Descargar Wrenfold", "Télécharger Wrenfold",
      "Скачать Wrenfold", "Завантажити Wrenfold"}},
    {"discord.status.accounts",
     {"Managing accounts", "Verwaltet Konten", "Gestionando cuentas", "Gère les comptes",
      "Управляет аккаунтами", "Керує акаунтами"}},
    {"discord.status.communities",
     {"Viewing communities", "Sieht sich Communities an", "Viendo comunidades", "Consulte les communautés",
      "Смотрит сообщества", "Переглядає спільноти"}},
    {"discord.status.feed",
     {"Browsing the feed", "Stöbert im Feed", "Explorando el feed", "Parcourt le fil", "Листает ленту",
      "Гортає стрічку"}},
    {"discord.status.home",
     {"In the main menu", "Im Hauptmenü", "En el menú principal", "Dans le menu principal", "В главном меню",
      "У головному меню"}},
    {"discord.status.installationSettings",
     {"Configuring an installation", "Konfiguriert eine Installation", "Configurando una instalación",
      "Configure une installation", "Настраивает установку", "Налаштовує встановлення"}},
    {"discord.status.installations",
     {"Browsing installations", "Durchsucht Installationen", "Explorando instalaciones",
      "Parcourt les installations", "Просматривает установки", "Переглядає встановлення"}},
    {"discord.status.lobby",
     {"In a co-op lobby", "In einer Koop-Lobby", "En una sala cooperativa", "Dans un salon coop",
      "В лобби совместной игры", "У лобі спільної гри"}},
    {"discord.status.news",
     {"Reading the news", "Liest die Neuigkeiten", "Leyendo las noticias", "Lit les actualités",
      "Читает новости", "Читає новини"}},
    {"discord.status.servers",
     {"Browsing servers", "Durchsucht Server", "Explorando servidores", "Parcourt les serveurs",
      "Просматривает серверы", "Переглядає сервери"}},
    {"discord.status.settings",
     {"In settings", "In den Einstellungen", "En ajustes", "Dans les paramètres", "В настройках",
      "У параметрах"}},
    // The window's own question when its page stops running scripts, or its
    // web process ends; what the launcher does natively goes on meanwhile.
    {"window.stalled.title",
     {"The window is not responding", "Das Fenster reagiert nicht", "La ventana no responde",
      "La fenêtre ne répond pas", "Окно не отвечает", "Вікно не відповідає"}},
    {"window.stalled.text",
     {"Its page has stopped. Reload it to go on: games and downloads keep running, and settings you have not "
      "saved stay.",
      "Seine Seite steht still. Laden Sie sie neu, um weiterzumachen: Spiele und Downloads laufen weiter, und "
      "ungespeicherte Einstellungen bleiben erhalten.",
      "Su página se ha detenido. Recárgala para continuar: los juegos y las descargas siguen y los ajustes sin "
      "guardar se conservan.",
      "Sa page s'est arrêtée. Rechargez-la pour continuer : les jeux et les téléchargements continuent, et les "
      "paramètres non enregistrés sont conservés.",
      "Страница окна остановилась. Перезагрузите её, чтобы продолжить: игры и загрузки не прервутся, а "
      "несохранённые настройки останутся.",
      "Сторінка вікна зупинилася. Перезавантажте її, щоб продовжити: ігри та завантаження не перервуться, а "
      "незбережені налаштування залишаться."}},
    {"window.stalled.wait", {"Wait", "Warten", "Esperar", "Attendre", "Подождать", "Зачекати"}},
    {"window.stalled.reload",
     {"Reload", "Neu laden", "Recargar", "Recharger", "Перезагрузить", "Перезавантажити"}},
    {"window.ended.title",
     {"The window's page has stopped", "Die Seite des Fensters wurde beendet", "La página de la ventana se ha cerrado",
      "La page de la fenêtre s'est fermée", "Страница окна закрылась", "Сторінка вікна закрилася"}},
};

using Table = std::unordered_map<std::string_view, std::string_view>;
using Tables = std::unordered_map<std::string_view, Table>;

// The returned reference stays valid after the call, and since nothing changes the tables once
// they are built, threads can read them at the same time.
const Tables& tables() {
    // A function-local static gives the once-only, thread-safe build.
    static const Tables TRANSLATIONS = [] {
        Tables out;
        for (std::size_t l = 0; l < kLocales.size(); ++l) {
            auto& table = out[kLocales[l]];
            // Each locale gets the key of each row, so a key missing from one table is missing
            // from all of them. With a key listed twice, emplace keeps the text of the first row.
            for (const auto& row : kRows) table.emplace(row.key, row.texts[l]);
        }
        return out;
    }();
    return TRANSLATIONS;
}

// An unknown locale and an unknown key give the same empty result, so the caller simply goes on to
// its next candidate. Placeholders such as {} come back unfilled.
std::optional<std::string_view> lookup(std::string_view locale, std::string_view key) {
    const auto& all = tables();
    const auto t = all.find(locale);
    if (t == all.end()) return std::nullopt;
    const auto e = t->second.find(key);
    if (e == t->second.end()) return std::nullopt;
    return e->second;
}

}  // namespace

// "de-AT" misses, is cut to "de" and answers in German. "pt-BR" is cut to "pt", which has no table
// and no dash left, so the fallback locale answers.
std::optional<std::string_view> try_translate(std::string_view locale, std::string_view key) {
    if (auto text = lookup(locale, key)) return text;
    std::string_view current = locale;
    while (true) {
        const auto dash = current.rfind('-');
        if (dash == std::string_view::npos) break;
        // Each pass removes at least the dash, so the loop ends. A "-x" left at the end merely
        // introduced the part just cut off: "de-x-foo" becomes "de-x" and then "de" before the
        // next lookup.
        current = current.substr(0, dash);
        while (current.ends_with("-x")) current.remove_suffix(2);
        if (auto text = lookup(current, key)) return text;
    }
    // Reached when no form of the locale had the key. The result is still empty for a key that no
    // row has, so callers must handle that case.
    return lookup(kFallbackLocale, key);
}

}  // namespace wrenfold::translation
