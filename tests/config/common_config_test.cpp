/*
 * Tests how the settings document is read, written, given defaults and turned into addresses and
 * folders. Text becomes a CommonConfiguration or throws json::Error; document::load adds the file
 * handling around that, writing defaults for a missing file and setting a damaged one aside. The
 * default tests feed in locale names, memory sizes and hosts, and the accessor tests check what
 * callers get from the stored values. Several tests change the settings file, COMMON_CONFIG, the
 * origins or environment variables, all of which are shared within the process, so they set up
 * what they depend on.
 */
#include "config/common_config.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "support/http/environment.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "updater_support/updater_support.hpp"

namespace wrenfold::config::common_config {
namespace {

namespace fs = std::filesystem;
using config::folders::FILE_UTIL;

// Parses without touching the file or COMMON_CONFIG, and lets json::Error through to the caller.
CommonConfiguration read(const std::string& text) {
    return json::from_text<CommonConfiguration>(text);
}

TEST(CommonConfigDocument, FirstStartWritesEveryDefaultAndRoundTripsByteForByte) {
    const fs::path file = CommonConfiguration::get_file_path();
    ASSERT_EQ(file, FILE_UTIL->launcher_dir / "common.json");
    // Without a file, load takes the path of a first start: it returns the defaults and also
    // writes them.
    fs::remove(file);

    const CommonConfiguration loaded = document::load<CommonConfiguration>();
    EXPECT_EQ(loaded, CommonConfiguration::make_new());
    const std::string first = testing::read_file(file);
    EXPECT_EQ(first, json::to_text(CommonConfiguration::make_new()));
    // The document is written compactly. This also relies on no default value containing a space.
    EXPECT_EQ(first.find_first_of(" \n"), std::string::npos);
    // The start and the end pin the order of the keys. A first start takes the desktop's language,
    // so ru-RU holds here only while the environment names no other language the launcher speaks.
    EXPECT_TRUE(first.starts_with(R"({"language":"ru-RU","after_launch_behavior":"keep_open",)"));
    EXPECT_TRUE(first.ends_with(R"("parallel_downloads":8,"skins":[],"link_resources":false,)"
                                R"("create_snapshots":true,"main_media":null})"));
    // The build names no backend host: every default that would lie on one is null.
    EXPECT_NE(
        first.find(
            R"("modrinth_base_url":null,"curseforge_base_url":null,"modrinth_cdn_base_url":null,)"
            R"("curseforge_cdn_base_url":null,"forge_files_base_url":null,"forge_maven_base_url":null,)"
            R"("neoforge_maven_base_url":null,"fabric_meta_base_url":null,"fabric_maven_base_url":null,)"
            R"("quilt_meta_base_url":null,"quilt_maven_base_url":null,)"),
        std::string::npos);
    // The mask leaves out the special bits; the rest must be exactly read and write for the owner,
    // with nothing for group or others.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // Loading and saving again must not add, drop or reorder anything.
    document::save(document::load<CommonConfiguration>());
    EXPECT_EQ(testing::read_file(file), first);
}

TEST(CommonConfigDocument, DamagedDocumentIsSetAsideAndTheLauncherRunsOnDefaults) {
    const fs::path file = CommonConfiguration::get_file_path();
    // Valid JSON, but 70000 does not fit a u16, whose limit is 65535. One bad value rejects the
    // whole document, so its en-US is not used either.
    testing::write_file(file, R"({"language":"en-US","parallel_downloads":70000})");
    testing::LogCapture logs;
    EXPECT_EQ(document::load<CommonConfiguration>(), CommonConfiguration::make_new());
    EXPECT_EQ(logs.matching("invalid value: integer `70000`, expected u16 at `parallel_downloads`").size(),
              1u);
    bool kept = false;
    // The part of the name after the prefix is not known here, so the folder is searched. The kept
    // copy must hold the original text unchanged.
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().starts_with("common.json.corrupt-"))
            kept = testing::read_file(e.path()) == R"({"language":"en-US","parallel_downloads":70000})";
    EXPECT_TRUE(kept);
}

// One row per reading rule, across every settings record.
TEST(CommonConfigReading, Rules) {
    using Check = std::function<void(const CommonConfiguration&)>;
    // A row with an error passes if reading throws and the message contains that text, so a row
    // may give only the part that matters to it, with or without the path of the bad value.
    struct Case {
        std::string input;
        std::string error;  // empty: accepted, then `check` runs
        // Does nothing by default, for rows where being accepted is the whole test, such as a
        // window height of 4294967295.
        Check check = [](const CommonConfiguration&) {};
    };
    const CommonConfiguration d = CommonConfiguration::make_new();
    // Several number rows sit at the edge of a type: 4294967295 is accepted as a u32 but
    // 4294967296 is not, 2147483648 is one above the largest i32, and 65536 is one above the
    // largest u16. An integer field also refuses 8.0, although its value is whole.
    const std::vector<Case> cases = {
        {R"({})", "", [&](auto& c) { EXPECT_EQ(c, d); }},
        {R"({"language":"en-US"})", "",
         [&](auto& c) {
             EXPECT_EQ(c.language, "en-US");
             // A key that is missing leaves its whole record at the defaults.
             EXPECT_EQ(c.network_settings, d.network_settings);
         }},
        {R"({"future_key":{"a":[1,{"b":null}]},"add_servers":false})", "",
         [](auto& c) { EXPECT_FALSE(c.add_servers); }},
        {R"({"after_launch_behavior":"HIDE"})", "",
         [](auto& c) { EXPECT_EQ(c.after_launch_behavior, "HIDE"); }},
        {R"({"main_media":null})", "", [](auto& c) { EXPECT_FALSE(c.main_media); }},
        {R"(["en-US","hide"])", "",
         [](auto& c) {
             // A record may also be an array, which fills the fields in the order they are
             // written: language first, after_launch_behavior second. Fields past its end keep
             // their defaults, but an array with too many elements is refused.
             EXPECT_EQ(c.language, "en-US");
             EXPECT_EQ(c.after_launch_behavior, "hide");
             EXPECT_TRUE(c.show_discord);
         }},
        {R"([1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])", "invalid length 18"},
        {R"("text")", "invalid type: string \"text\", expected struct CommonConfiguration"},
        {R"(null)", "invalid type: null"},
        {R"({"language":"a","language":"a"})", "duplicate field `language`"},
        {R"({"language":null})", "invalid type: null, expected a string at `language`"},
        {R"({"show_discord":1})", "expected a boolean at `show_discord`"},
        {R"({"parallel_downloads":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"parallel_downloads":8.5})", "invalid type: floating point `8.5`, expected u16"},
        {R"({"parallel_downloads":8.0})", "invalid type: floating point `8.0`, expected u16"},
        // Console, window, play-button and skin records.
        {R"({"console_settings":{}})", "",
         [&](auto& c) { EXPECT_EQ(c.console_settings, d.console_settings); }},
        {R"({"console_settings":{"rows_limit":-3}})", "",
         [](auto& c) { EXPECT_EQ(c.console_settings.rows_limit, -3); }},
        {R"({"console_settings":null})", "expected struct ConsoleSettings at `console_settings`"},
        {R"({"window_size":{}})", "",
         [](auto& c) {
             // Each member of window_size has a default. A position that is given, however, needs
             // both x and y, as the next rows show.
             EXPECT_EQ(c.window_size, (LauncherWindowSize{700, 1100, {0, 0}, false}));
         }},
        {R"({"window_size":{"position":{"x":5}}})", "missing field `y` at `window_size.position`"},
        {R"({"window_size":{"position":[5]}})",
         "invalid length 1, expected struct WindowPosition with 2 elements"},
        {R"({"window_size":{"height":-5}})", "expected u32 at `window_size.height`"},
        {R"({"window_size":{"width":4294967296}})", "expected u32 at `window_size.width`"},
        {R"({"window_size":{"position":{"x":1,"y":2,"x":3}}})",
         "duplicate field `x` at `window_size.position`"},
        {R"({"play_button_filters":{"snapshot_allow":false}})", "",
         [](auto& c) {
             // Only the named filter changes; the others in the record keep their default.
             EXPECT_FALSE(c.play_button_filters.snapshot_allow);
             EXPECT_TRUE(c.play_button_filters.release_allow);
         }},
        {R"({"skins":[{"username":"a","url":"u","extra":1},["b","v"]]})", "",
         [](auto& c) {
             // Objects and arrays may be mixed in one list, and an unknown key is ignored. Both
             // fields of a skin are required, though.
             EXPECT_EQ(c.skins, (std::vector<Skin>{{"a", "u"}, {"b", "v"}}));
         }},
        {R"({"skins":[{"username":"a"}]})", "missing field `url` at `skins[0]`"},
        // Game settings records.
        {R"({"minecraft_settings":{}})", "",
         [&](auto& c) {
             EXPECT_EQ(c.minecraft_settings, d.minecraft_settings);
             // A missing xms takes the value worked out for this machine. An explicit null, in the
             // next row, means no value at all, so the two must not be merged.
             EXPECT_EQ(c.minecraft_settings.java_settings.xms, machine_default_xms());
         }},
        {R"({"minecraft_settings":{"java_settings":{"xms":null}}})", "",
         [](auto& c) { EXPECT_FALSE(c.minecraft_settings.java_settings.xms); }},
        {R"({"minecraft_settings":{"java_settings":{"xms":-5}}})", "",
         [](auto& c) { EXPECT_EQ(c.minecraft_settings.java_settings.xms, -5); }},
        {R"({"minecraft_settings":{"java_settings":{"xms":2147483648}}})", "expected i32"},
        {R"({"minecraft_settings":{"java_settings":{"xms":1.5}}})", "floating point `1.5`, expected i32"},
        {R"({"minecraft_settings":{"java_settings":null}})", "expected struct JavaSettings"},
        {R"({"minecraft_settings":{"window_settings":null}})", "expected struct WindowSettings"},
        {R"({"minecraft_settings":{"window_settings":{"fullscreen":null}}})", "expected a boolean"},
        {R"({"minecraft_settings":{"window_settings":{"window_size":{}}}})", "",
         [](auto& c) { EXPECT_EQ(c.minecraft_settings.window_settings.window_size, WindowSize{}); }},
        {R"({"minecraft_settings":{"window_settings":{"window_size":{"height":4294967295}}}})", ""},
        {R"({"minecraft_settings":{"window_settings":{"window_size":{"height":-1}}}})", "expected u32"},
        {R"({"minecraft_settings":{"show_alphas":true,"show_alphas":true}})",
         "duplicate field `show_alphas` at `minecraft_settings`"},
        {R"({"minecraft_settings":{"default_game_path":""}})", "",
         [](auto& c) { EXPECT_EQ(c.minecraft_settings.default_game_path, fs::path("")); }},
        {R"({"minecraft_settings":"x"})", "expected struct MinecraftSettings"},
        // Network settings records.
        {R"({"network_settings":{}})", "",
         [&](auto& c) { EXPECT_EQ(c.network_settings, d.network_settings); }},
        {R"({"network_settings":{"identity_base_url":"https://id"}})", "",
         [](auto& c) { EXPECT_EQ(c.network_settings.wrenfold_base_url, "https://id"); }},
        {R"({"network_settings":{"identity_base_url":"a","wrenfold_base_url":"b"}})",
         "duplicate field `wrenfold_base_url`"},
        {R"({"network_settings":{"update_channel":"beta"}})", "",
         [](auto& c) { EXPECT_EQ(c.network_settings.update_channel, UpdateChannel::Beta); }},
        {R"({"network_settings":{"update_channel":"Beta"}})",
         "unknown variant `Beta`, expected `stable` or `beta` at `network_settings.update_channel`"},
        {R"({"network_settings":{"request_timeout":0}})", "",
         [](auto& c) { EXPECT_EQ(c.network_settings.request_timeout, 0u); }},
        {R"({"network_settings":{"request_timeout":-1}})", "expected u64"},
        {R"({"network_settings":{"check_updates":null}})", "expected a boolean"},
        {R"({"network_settings":{"pastebin_service":null}})", "expected a string"},
        {R"({"network_settings":{"proxy_settings":null}})", "expected struct ProxySettings"},
        {R"({"network_settings":{"proxy_settings":{"port":65536}}})", "expected u16"},
        {R"({"network_settings":{"proxy_settings":{"port":-1}}})", "expected u16"},
        {R"({"network_settings":{"proxy_settings":{"port":null,"proxy_type":"SOCKS5","x":1}}})", "",
         [](auto& c) {
             // A null port is accepted as no port. proxy_type is a free string kept as it was
             // given, unlike update_channel, which takes only its known names in lower case.
             EXPECT_FALSE(c.network_settings.proxy_settings.port);
             EXPECT_EQ(c.network_settings.proxy_settings.proxy_type, "SOCKS5");
         }},
        {R"({"network_settings":{"proxy_settings":{"proxy_type":null}}})", "expected a string"},
        {R"({"network_settings":[true,"beta"]})", "",
         [](auto& c) { EXPECT_EQ(c.network_settings.update_channel, UpdateChannel::Beta); }},
    };
    for (const auto& c : cases) {
        // Adds the row's input to any failure message, since all rows share the same checks.
        SCOPED_TRACE(c.input);
        if (c.error.empty()) {
            // The error is caught per row, so one rejected input is reported and the rows after it
            // still run.
            try {
                c.check(read(c.input));
            } catch (const json::Error& e) {
                ADD_FAILURE() << "rejected: " << e.what();
            }
            continue;
        }
        try {
            read(c.input);
            // Reached only when read did not throw. ADD_FAILURE records the failure without
            // throwing, so the catch below is not entered.
            ADD_FAILURE() << "accepted";
        } catch (const json::Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
    }
}

TEST(CommonConfigWriting, NullsAreKeptAndUnknownKeysDropped) {
    const auto c =
        read(R"({"network_settings":{"modrinth_base_url":null,"mystery":1,"identity_base_url":"i"},)"
             R"("skins":[{"username":"a","url":"u","extra_key":2}],"nope":true})");
    const std::string text = json::to_text(c);
    EXPECT_NE(text.find(R"("modrinth_base_url":null)"), std::string::npos);
    // identity_base_url is read as another name for wrenfold_base_url, and only the latter is
    // written. The value therefore survives while the key it came under disappears, which is also
    // why giving both is a duplicate.
    EXPECT_NE(text.find(R"("wrenfold_base_url":"i")"), std::string::npos);
    for (const char* gone : {"mystery", "identity_base_url", "nope", "extra_key"})
        EXPECT_EQ(text.find(gone), std::string::npos) << gone;
    // The dropped keys never reached the record, so reading the written text gives an equal one.
    EXPECT_EQ(read(text), c);
    // Writing is stable: a second pass yields the same bytes as the first.
    EXPECT_EQ(json::to_text(read(text)), text);
    // Non-ASCII is written as UTF-8, not escaped.
    CommonConfiguration u;
    u.language = "uk-UA Україна";
    EXPECT_NE(json::to_text(u).find("Україна"), std::string::npos);
}

TEST(CommonConfigDefaults, LanguageOfALocaleName) {
    // The language part alone decides and the country is replaced, so de_AT gives de-DE and en_GB
    // gives en-US. Encoding and modifier are ignored. The match is exact: `deu` is not shortened
    // to `de`, and upper-case `DE` is not recognised.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"de_DE.UTF-8", "de-DE"},  {"de_AT", "de-DE"},     {"de", "de-DE"},         {"de_CH.utf8@euro", "de-DE"},
        {"en_GB.UTF-8", "en-US"},  {"en_US", "en-US"},     {"es_MX.UTF-8", "es-ES"}, {"fr_CA", "fr-FR"},
        {"ru_RU.KOI8-R", "ru-RU"}, {"uk_UA.UTF-8", "uk-UA"}, {"en-US", "en-US"},
        // No language, or one the window does not speak: the default stays.
        {"C", std::nullopt},       {"C.UTF-8", std::nullopt}, {"POSIX", std::nullopt}, {"pt_BR.UTF-8", std::nullopt},
        {"be_BY", std::nullopt},   {"deu", std::nullopt},     {"DE_de", std::nullopt}, {"", std::nullopt},
        {"_DE", std::nullopt},     {".UTF-8", std::nullopt},
    };
    for (const auto& [locale, language] : cases) EXPECT_EQ(language_of_locale(locale), language) << locale;
}

TEST(CommonConfigDefaults, TheDesktopsLanguageListDecides) {
    // A null pointer stands for a variable that is not set, as distinct from one set to an empty
    // string.
    struct Case {
        const char* language_list;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        std::optional<std::string> language;
    };
    // Without LANGUAGE, the first non-empty one of LC_ALL, LC_MESSAGES and LANG decides, even if
    // it gives no language: pt_BR in LC_MESSAGES is not passed over for de_DE in LANG. Within
    // LANGUAGE the search does go on, so `pt_BR:pt:en` skips two entries and gives en-US.
    const std::vector<Case> cases = {
        {nullptr, nullptr, nullptr, "de_DE.UTF-8", "de-DE"},
        {nullptr, nullptr, "fr_FR.UTF-8", "de_DE.UTF-8", "fr-FR"},
        {nullptr, "uk_UA.UTF-8", "fr_FR.UTF-8", "de_DE.UTF-8", "uk-UA"},
        {"", "", "", "es_ES.UTF-8", "es-ES"},                  // empty counts as not set
        {nullptr, "C", nullptr, "de_DE.UTF-8", std::nullopt},  // a set "C" decides: no language
        {nullptr, nullptr, "pt_BR.UTF-8", "de_DE.UTF-8", std::nullopt},
        {nullptr, nullptr, nullptr, nullptr, std::nullopt},
        // LANGUAGE comes first, over a "C" locale too, and is read in its order
        // until a spoken language.
        {"de:en", nullptr, nullptr, "C", "de-DE"},
        {"pt_BR:pt:en", nullptr, nullptr, "pt_BR.UTF-8", "en-US"},
        {"fr_CA:de", "ru_RU.UTF-8", nullptr, nullptr, "fr-FR"},
        {"pt_BR:pt", nullptr, nullptr, "pt_BR.UTF-8", std::nullopt},
    };
    for (const auto& c : cases) {
        testing::http::ScopedEnv env;
        const std::pair<const char*, const char*> vars[] = {
            {"LANGUAGE", c.language_list}, {"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
        // Each row sets or unsets all four variables, so neither the machine's own locale nor the
        // previous row can influence the result.
        for (const auto& [name, value] : vars) value ? env.set(name, value) : env.unset(name);
        EXPECT_EQ(desktop_language(), c.language)
            << (c.language_list ? c.language_list : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
            << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
    }
}

TEST(CommonConfigDocument, AFirstStartSpeaksTheDesktopsLanguageAndAStoredOneKeepsItsOwn) {
    const fs::path file = CommonConfiguration::get_file_path();
    testing::http::ScopedEnv env;
    // The three variables that come before LANG are removed, so that de_AT alone decides.
    env.unset("LANGUAGE").unset("LC_ALL").unset("LC_MESSAGES").set("LANG", "de_AT.UTF-8");

    fs::remove(file);
    EXPECT_EQ(document::load<CommonConfiguration>().language, "de-DE");
    // The language found is stored straight away, so later starts take it from the file and not
    // from the desktop.
    EXPECT_TRUE(testing::read_file(file).starts_with(R"({"language":"de-DE",)"));

    // A saved choice wins, and a document that names no language keeps the
    // one it always had; neither file is written.
    const std::pair<std::string, std::string> stored[] = {{R"({"language":"en-US"})", "en-US"}, {"{}", "ru-RU"}};
    // LANG still names German here, so neither expected language can have come from the desktop.
    for (const auto& [text, language] : stored) {
        testing::write_file(file, text);
        EXPECT_EQ(document::load<CommonConfiguration>().language, language) << text;
        // Loading a readable document must leave its text alone: `{}` stays `{}` and is not filled
        // up with defaults.
        EXPECT_EQ(testing::read_file(file), text);
    }

    // A desktop in a language the window does not speak keeps the default.
    env.set("LANG", "pt_BR.UTF-8");
    // The `{}` document from the loop would give ru-RU by itself, so it has to go for this to be a
    // first start.
    fs::remove(file);
    EXPECT_EQ(document::load<CommonConfiguration>().language, "ru-RU");
}

TEST(CommonConfigDefaults, JavaHeapFromMemory) {
    // Sizes are in KiB and results in MiB. The result is half the memory, rounded down and kept
    // between 1024 and 4096. For example, 3'000'000 KiB is 2929.7 MiB, and half of that gives
    // 1464; 2'000'000 KiB would give 976 and is raised to 1024; 16'384'000 KiB would give 8000 and
    // is lowered to 4096.
    const std::pair<std::uint64_t, std::int32_t> cases[] = {
        {0, 1024},         {2'000'000, 1024}, {3'000'000, 1464}, {4'000'000, 1953},  {4'194'304, 2048},
        {6'291'456, 3072}, {8'000'000, 3906}, {8'388'608, 4096}, {16'384'000, 4096},
    };
    // The function takes bytes, hence the factor of 1024.
    for (const auto& [kib, xms] : cases) EXPECT_EQ(memory_default_xms(kib * 1024), xms) << kib;
}

TEST(CommonConfigDefaults, BackendHostsGiveTheTableDefaults) {
    origins::replace("backend_modapi", "https://modapi.test");
    origins::replace("backend_mirror", "https://mirror.test");
    // The defaults are worked out when the record is constructed, so this must stand between
    // replace and reset. `n` keeps its addresses after the reset, while the record built in the
    // last check has null again.
    const NetworkSettings n;
    origins::reset();
    EXPECT_EQ(n.modrinth_base_url, "https://modapi.test/modrinth/v2");
    EXPECT_EQ(n.curseforge_base_url, "https://modapi.test/curseforge/v1");
    const std::pair<const OptionalString*, const char*> mirror[] = {
        {&n.modrinth_cdn_base_url, "/mr"}, {&n.curseforge_cdn_base_url, "/cf"},
        {&n.forge_files_base_url, "/ff"},  {&n.forge_maven_base_url, "/fm"},
        {&n.fabric_meta_base_url, "/fat"}, {&n.fabric_maven_base_url, "/fam"},
        {&n.quilt_meta_base_url, "/qut"},  {&n.quilt_maven_base_url, "/qum"},
    };
    for (const auto& [value, path] : mirror) EXPECT_EQ(*value, std::string("https://mirror.test") + path);
    // This one has no default on the mirror, so it stays null even while the mirror host is known.
    EXPECT_FALSE(n.neoforge_maven_base_url);
    EXPECT_FALSE(NetworkSettings{}.modrinth_base_url);
}

TEST(CommonConfigAccessors, ServiceBases) {
    EXPECT_EQ(base_url_or("https://m///", "f"), "https://m");
    // A lone slash counts as a given value and is trimmed to nothing; it does not bring in the
    // fallback. Only an empty or missing value does, so the test for empty has to come before the
    // trimming.
    EXPECT_EQ(base_url_or("/", "f"), "");
    EXPECT_EQ(base_url_or("", "f"), "f");
    EXPECT_EQ(base_url_or(std::nullopt, "f"), "f");

    // The lock is held only while `change` runs and is released on return, before the getters
    // below look at the same settings.
    auto set = [](auto&& change) {
        auto g = COMMON_CONFIG->lock();
        change(g->network_settings);
    };
    set([](NetworkSettings& n) {
        n.quilt_meta_base_url = "";
        n.fabric_meta_base_url = "https://fabric.mirror/";
        n.neoforge_maven_base_url = std::nullopt;
        n.update_channel = UpdateChannel::Beta;
    });
    // An empty string and a null both lead to the public host, whereas a configured mirror is used
    // without its trailing slash.
    EXPECT_EQ(get_quilt_meta_base_url(), "https://meta.quiltmc.org");
    EXPECT_EQ(get_fabric_meta_base_url(), "https://fabric.mirror");
    EXPECT_EQ(get_neoforge_maven_base_url(), "https://maven.neoforged.net/releases");
    // The updater's channel follows the live settings, with no save or reload in between.
    EXPECT_EQ(updater_support::configured_channel(), UpdateChannel::Beta);

    // Replacing the origin changes the host and keeps the `/releases` path. It shows here because
    // the setting itself was made null above.
    origins::replace("neoforge_maven", "http://127.0.0.1:9");
    EXPECT_EQ(get_neoforge_maven_base_url(), "http://127.0.0.1:9/releases");
    // Origins are shared by the process, so a replacement left in place would reach the tests that
    // run later.
    origins::reset();
}

TEST(CommonConfigAccessors, Directories) {
    CommonConfiguration c;
    const fs::path launcher = FILE_UTIL->launcher_dir;
    // With no folders configured, the game folder comes from FILE_UTIL and the others lie under
    // the launcher's folder.
    EXPECT_EQ(c.get_minecraft_dir(), FILE_UTIL->minecraft_dir);
    EXPECT_EQ(c.get_installation_dir(), launcher / "installations");
    EXPECT_EQ(c.get_icons_dir(), launcher / "icons");
    EXPECT_EQ(CommonConfiguration::media_dir(), launcher / "media");

    // An absolute folder is used as given even if it does not exist, and asking for it must not
    // create it, as the last check of this group confirms.
    c.minecraft_settings.default_game_path = "/nowhere/game";
    c.minecraft_settings.icons_path = "/nowhere/icons";
    EXPECT_EQ(c.get_minecraft_dir(), fs::path("/nowhere/game"));
    EXPECT_EQ(c.get_icons_dir(), fs::path("/nowhere/icons"));
    EXPECT_FALSE(fs::exists("/nowhere"));

    // Empty and relative folders would resolve against the working directory.
    for (const char* unsafe : {"", "relative/dir", "."}) {
        c.minecraft_settings.default_installations_path = unsafe;
        EXPECT_EQ(c.get_installation_dir(), launcher / "installations") << unsafe;
    }
}

TEST(CommonConfigAccessors, MainMediaPath) {
    const fs::path media = CommonConfiguration::media_dir();
    testing::write_file(media / "clip.mp4", "x");
    // A folder with the name of a picture: existing under a suitable name is not enough, it has to
    // be a file.
    fs::create_directories(media / "folder.png");
    testing::TempDir outside;
    testing::write_file(outside / "secret.png", "x");
    // The link and its target both lie in the media folder, so it is accepted.
    fs::create_symlink(media / "clip.mp4", media / "link.mp4");

    CommonConfiguration c;
    // With no main_media set there is no path to give.
    EXPECT_FALSE(c.main_media_path());
    // The absolute path matters because joining a folder with an absolute path yields the absolute
    // path alone. A plain join would therefore find secret.png, which does exist, outside the
    // media folder.
    const std::pair<std::string, bool> cases[] = {
        {"clip.mp4", true},    {"link.mp4", true},     {"gone.mp4", false},
        {"folder.png", false}, {"../clip.mp4", false}, {(outside / "secret.png").string(), false},
        {".hidden", false},    {"a\\b", false},
    };
    for (const auto& [name, found] : cases) {
        c.main_media = name;
        EXPECT_EQ(c.main_media_path().has_value(), found) << name;
        if (found) {
            // The answer is the name inside the media folder, so for link.mp4 it is the link's own
            // path and not that of clip.mp4.
            EXPECT_EQ(*c.main_media_path(), media / name);
        }
    }
}

}  // namespace
}  // namespace wrenfold::config::common_config
