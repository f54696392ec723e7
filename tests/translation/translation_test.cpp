/*
 * Checks try_translate from three sides: which table a locale string leads to, whether the six
 * locales hold the listed keys with text of their own, and whether lookups from several threads
 * give the same answer. An unsupported locale still yields text, through Russian, whereas an
 * unknown key yields an empty optional.
 */
#include "translation/translation.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace wrenfold::translation {
namespace {

// Locale case matters: en-US is shortened to en and finds English, but EN-us matches no table and
// ends in Russian. en-US-x-private shows that more than one part can be dropped.
TEST(TranslationLookup, FollowsLocaleThenShorterFormsThenRussian) {
    const struct {
        const char* locale;
        const char* key;
        std::optional<std::string_view> text;
    } cases[] = {
        {"en", "discord.status.home", "In the main menu"},
        {"en-US", "discord.status.home", "In the main menu"},
        {"uk-UA", "discord.button.download", "Завантажити Wrenfold"},
        {"en-US-x-private", "discord.status.news", "Reading the news"},
        {"fr", "discord.status.settings", "Dans les paramètres"},
        {"de", "discord.status.installationSettings", "Konfiguriert eine Installation"},
        {"es", "discord.status.lobby", "En una sala cooperativa"},
        // No table for the locale: Russian, not English.
        {"pt-BR", "discord.status.home", "В главном меню"},
        {"EN-us", "discord.status.home", "В главном меню"},
        {"", "discord.status.feed", "Листает ленту"},
        // Keys match exactly.
        {"en", "discord.status.Home", std::nullopt},
        {"en", "discord.status.unknown", std::nullopt},
        {"ru", "", std::nullopt},
    };
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the message
    // names the failing pair.
    for (const auto& c : cases) EXPECT_EQ(try_translate(c.locale, c.key), c.text) << c.locale << " " << c.key;
}

TEST(TranslationLookup, EveryLocaleHasEveryKey) {
    // The list is written by hand, so a new key is covered only once it is added here.
    const char* keys[] = {"_version",
                          "discord.button.download",
                          "discord.status.accounts",
                          "discord.status.communities",
                          "discord.status.feed",
                          "discord.status.home",
                          "discord.status.installationSettings",
                          "discord.status.installations",
                          "discord.status.lobby",
                          "discord.status.news",
                          "discord.status.servers",
                          "discord.status.settings",
                          "window.stalled.title",
                          "window.stalled.text",
                          "window.stalled.wait",
                          "window.stalled.reload",
                          "window.ended.title"};
    for (const char* locale : {"de", "en", "es", "fr", "ru", "uk"}) {
        for (const char* key : keys) {
            const auto text = try_translate(locale, key);
            // Stops the test on a missing key, because text is dereferenced just below.
            ASSERT_TRUE(text) << locale << " " << key;
            // A locale's own text, never the fallback's (except the shared version marker).
            if (std::string_view(locale) != "ru" && std::string_view(key) != "_version") {
                EXPECT_NE(*text, *try_translate("ru", key)) << locale << " " << key;
            }
        }
        EXPECT_EQ(try_translate(locale, "_version"), "1");
    }
}

TEST(TranslationLookup, ConcurrentFirstLookupsAgree) {
    std::vector<std::thread> threads;
    // Sized before the threads start: each writes its own slot, so no lock is needed and the
    // vector never reallocates under them.
    std::vector<std::optional<std::string_view>> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&, i] { results[i] = try_translate("de", "discord.status.news"); });
    // The results may be read only after every writer has been joined.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "Liest die Neuigkeiten");
}

}  // namespace
}  // namespace wrenfold::translation
