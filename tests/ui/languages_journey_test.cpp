// The window in each of its six languages: chosen on the settings page, the
// sidebar, a dialog and an error follow at once, every page reads in that
// language with no English word where the language has its own, no button,
// tab or sidebar entry is cut at the window's default size, the console page
// speaks it too, and the choice holds after a restart. Pictures of every
// page in every language.

#include "test_paths.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <ostream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace journey;

struct Language {
    std::string tag;       // the value of `language`
    std::string suffix;    // of the pictures
    std::string table;     // the file of its texts, or "ru"/"en" for strings.ts
    std::string settings;  // the sidebar's settings entry
};

const Language kLanguages[] = {
    {"ru-RU", "ru", "ru", "Настройки"},        {"en-US", "en", "en", "Settings"},
    {"es-ES", "es", "strings.es.ts", "Ajustes"}, {"de-DE", "de", "strings.de.ts", "Einstellungen"},
    {"fr-FR", "fr", "strings.fr.ts", "Paramètres"}, {"uk-UA", "uk", "strings.uk.ts", "Налаштування"},
};
void PrintTo(const Language& l, std::ostream* os) { *os << l.suffix; }

using Table = std::map<std::string, std::string>;

fs::path i18n_dir() { return fs::path(::wrenfold::testing::test_dir()).parent_path() / "assets" / "ui" / "src" / "i18n"; }

// The texts of a table file ("key": "text", one a line), or of the part of
// strings.ts from `from` on up to `to`.
Table read_table(const fs::path& file, const std::string& from = "", const std::string& to = "") {
    auto text = read_file(file);
    if (!from.empty()) text = text.substr(text.find(from));
    if (!to.empty()) text = text.substr(0, text.find(to));
    Table table;
    static const std::regex line(R"re(^\s*"([^"]+)": "((?:[^"\\]|\\.)*)",?\s*$)re");
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) {
        std::smatch m;
        if (!std::regex_match(l, m, line)) continue;
        const std::string escaped = m[2].str();
        std::string value;
        for (std::size_t i = 0; i < escaped.size(); ++i) {
            const char c = escaped[i];
            if (c == '\\' && i + 1 < escaped.size()) value += escaped[++i];
            else value += c;
        }
        table[m[1]] = value;
    }
    return table;
}

Table table_of(const std::string& name) {
    if (name == "en") return read_table(i18n_dir() / "strings.ts", "export const enUS", "export const ruRU");
    if (name == "ru") return read_table(i18n_dir() / "strings.ts", "export const ruRU");
    return read_table(i18n_dir() / name);
}

// Words of Latin letters only, four or more, in lower case: a word with any
// other letter in it ("Paramètres") is no English word.
std::set<std::string> latin_words(const std::string& text) {
    std::set<std::string> out;
    std::string word;
    bool plain = true;
    const auto flush = [&] {
        if (plain && word.size() >= 4) out.insert(word);
        word.clear();
        plain = true;
    };
    for (const unsigned char c : text) {
        if (std::isalpha(c)) word += static_cast<char>(std::tolower(c));
        else if (c >= 0x80) {
            plain = false;
            word += static_cast<char>(c);
        } else flush();
    }
    flush();
    return out;
}

// Names that stay as they are in every language.
const std::set<std::string> kNames = {"wrenfold", "minecraft", "microsoft", "discord", "curseforge", "modrinth",
                                       "fabric", "forge", "neoforge", "quilt", "iris", "optifine", "java", "english",
                                       "vanilla", "zeta", "dejavu", "mono", "sans", "serif"};

class LanguagesJourney : public WindowJourney, public ::testing::WithParamInterface<Language> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped()) return;
        own_ = table_of(GetParam().table);
        ASSERT_FALSE(own_.empty());
        // The English words of the English table that this language does not
        // use itself.
        std::set<std::string> own_words;
        for (const auto& [k, v] : own_)
            for (const auto& w : latin_words(v)) own_words.insert(w);
        for (const auto& [k, v] : table_of("en"))
            for (const auto& w : latin_words(v))
                if (!own_words.contains(w) && !kNames.contains(w)) english_.insert(w);
    }

    std::string text(const std::string& key) {
        const auto found = own_.find(key);
        return found == own_.end() ? key : found->second;
    }

    // What on the page is not in its language, or does not fit: English
    // words where the language has its own, and buttons, tabs, sidebar
    // entries or headings whose text is cut or runs out of the window (text
    // kept for screen readers alone aside).
    void page_reads_whole(const std::string& page) {
        if (GetParam().tag != "en-US" && GetParam().tag != "ru-RU") {
            std::string found;
            for (const auto& w : latin_words(driver_->execute("return document.body.innerText;").as_string()))
                if (english_.contains(w)) found += w + " ";
            EXPECT_EQ(found, "") << "English on the " << page << " page in " << GetParam().tag;
        }
        const auto cut = driver_->execute(
            "const out = [];"
            "for (const e of document.querySelectorAll('button, .nav-item, [role=\"tab\"], summary, .badge, h1, h2, label')) {"
            "  const r = e.getBoundingClientRect(); if (r.width <= 1 || r.height <= 1 || e.closest('.sr-only')) continue;"
            "  if (e.scrollWidth > e.clientWidth + 1 || r.right > innerWidth + 1) out.push(e.tagName + ': ' + e.innerText.slice(0, 60));"
            "}"
            "const c = document.querySelector('.content'); if (c && c.scrollWidth > c.clientWidth + 1) out.push('the page scrolls sideways');"
            "return out.join('\\n');").as_string();
        EXPECT_EQ(cut, "") << "cut on the " << page << " page in " << GetParam().tag;
    }

    void visit(const std::string& page, const std::string& shows) {
        go(page);
        ASSERT_TRUE(page_shows(shows)) << page << ": " << shows;
        page_reads_whole(page);
        shot("lang_" + page + "_" + GetParam().suffix);
    }

    void sidebar_reads_in_language() {
        for (const char* r : {"main", "installations", "accounts", "settings", "search", "skins", "community", "coop"})
            EXPECT_TRUE(driver_->wait_until("return document.querySelector('[data-testid=\"nav-" + std::string(r) +
                                            "\"] .nav-label')?.innerText.trim() === " + quoted(text(std::string("nav.") + r)) + ";", 10s))
                << r;
        EXPECT_EQ(driver_->execute("return document.querySelector('[data-testid=\"nav-settings\"] .nav-label').innerText.trim();").as_string(),
                  GetParam().settings);
    }

    std::string saved_language() {
        try {
            const auto c = wrenfold::json::parse(read_file(launcher_dir_ / "common.json"));
            return c.find("language") ? c.find("language")->as_string() : "";
        } catch (const std::exception&) {
            return "";
        }
    }

// The window starts in the journey's language, as after a choice.
    void start_in_language() {
        seed_installation("Zeta");
        use_language(GetParam().tag);
        open_window();
        sidebar_reads_in_language();
    }

    Table own_;
    std::set<std::string> english_;
};

INSTANTIATE_TEST_SUITE_P(SixLanguages, LanguagesJourney, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(LanguagesJourney, TheChoiceSwitchesTheWindowAtOnceAndHoldsAfterARestart) {
    const auto& lang = GetParam();
    // Russian is the window's first language; a Russian journey starts from English.
    if (lang.tag == "ru-RU") use_english();
    open_window();

    // The settings list each language in its own name; the choice applies at once.
    go("settings");
    driver_->element("#set-language");
    EXPECT_EQ(driver_->execute("return [...document.querySelectorAll('#set-language option')].map(o => o.value + '=' + o.innerText).join(' ');")
                  .as_string(),
              "ru-RU=Русский en-US=English es-ES=Español de-DE=Deutsch fr-FR=Français uk-UA=Українська");
    driver_->click("#set-language option[value=\"" + lang.tag + "\"]");
    sidebar_reads_in_language();
    EXPECT_EQ(driver_->execute("return document.documentElement.lang;").as_string(), lang.tag.substr(0, 2));
    ASSERT_TRUE(desk::wait_for([&] { return saved_language() == lang.tag; })) << read_file(launcher_dir_ / "common.json");
    page_reads_whole("settings");
    shot("lang_settings_" + lang.suffix);
    // Nothing else is left waiting to be saved.
    driver_->click(testid("nav-main"));
    ASSERT_TRUE(driver_->wait_until("return location.hash === '#/main';"));
    EXPECT_FALSE(driver_->execute("return !!document.querySelector('[data-testid=\"confirm-yes\"]');").as_bool());

    // After a restart the window starts in the chosen language.
    driver_.reset();
    ASSERT_TRUE(window_ended());
    open_window();
    sidebar_reads_in_language();
    EXPECT_EQ(saved_language(), lang.tag);
    shot("lang_main_restarted_" + lang.suffix);
}

TEST_P(LanguagesJourney, ADialogAndAnErrorSpeakTheLanguage) {
    const auto& lang = GetParam();
    start_in_language();

    // A dialog: the new installation's form.
    visit("installations", text("inst.title"));
    driver_->click(testid("inst-new"));
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('[role=\"dialog\"] h2')?.innerText.trim() === " +
                                    quoted(text("inst.new")) + ";"));
    page_reads_whole("new installation");
    shot("lang_installation_form_" + lang.suffix);
    driver_->click(".dialog-x");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));

    // An error: the catalogue cannot be reached.
    go("search");
    ASSERT_TRUE(driver_->wait_until("return document.querySelector('.page-search [data-testid=\"error-text\"]')?.innerText === " +
                                    quoted(text("err.refused")) + ";", 60s));
    page_reads_whole("search");
    shot("lang_search_error_" + lang.suffix);

    visit("accounts", text("acc.title"));
    driver_->click(testid("acc-add-offline"));
    driver_->click(testid("acc-offline-save"));
    ASSERT_TRUE(page_shows(text("acc.invalid.length")));
    page_reads_whole("offline account");
    shot("lang_account_form_" + lang.suffix);
    driver_->click(".dialog-x");
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[role=\"dialog\"]');"));
    visit("coop", text("coop.intro"));
    visit("community", text("community.news"));
}

TEST_P(LanguagesJourney, EveryPageReadsInTheLanguageAndFits) {
    const auto& lang = GetParam();
    start_in_language();
    // The window opens on the main page.
    ASSERT_TRUE(page_shows(text("main.play")));
    page_reads_whole("main");
    shot("lang_main_" + lang.suffix);
    open_installation();
    ASSERT_TRUE(page_shows(text("content.kind.mods")));
    page_reads_whole("installation");
    shot("lang_installation_" + lang.suffix);
    visit("skins", text("skins.title"));
    go("settings");
    driver_->execute("return document.getElementById('set-network').scrollIntoView({block: 'start'}), true;");
    page_reads_whole("settings (network)");
    shot("lang_settings_network_" + lang.suffix);
    driver_->execute("return document.querySelector('.set-columns').lastElementChild.scrollIntoView({block: 'end'}), true;");
    page_reads_whole("settings (storage)");
    shot("lang_settings_storage_" + lang.suffix);

    // The console page reads the saved language.
    driver_->execute("return location.assign(new URL('console.html?name=Zeta&id=Zeta', location.href).href), true;");
    ASSERT_TRUE(driver_->wait_until("return !!document.querySelector('.console') && document.body.innerText.includes(" +
                                    quoted(text("con.empty")) + ");", 30s));
    page_reads_whole("console");
    shot("lang_console_" + lang.suffix);
}

}  // namespace
