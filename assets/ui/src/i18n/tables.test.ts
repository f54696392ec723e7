import { afterEach, describe, expect, it } from "vitest";
import { countCategories, missingKeys, RUSSIAN_KEYS, tableReports, textProblems } from "./check";
import { LANGUAGE_NAMES, LANGUAGES, normalizeLanguage, TABLES, translate, type Language } from "./index";
import type { TextKey } from "./strings";
import { shortCount, shownCount } from "../logic/search";

const reports = tableReports();

describe("every table", () => {
  it.each(LANGUAGES)("%s has every key of the Russian table", (lang) => {
    expect(missingKeys(lang)).toEqual([]);
  });

  it.each(LANGUAGES)("%s keeps the Russian places, its own plurals and its own words", (lang) => {
    const report = reports.find((r) => r.lang === lang)!;
    expect(report.problems.map(([k, p]) => `${k}: ${p}`)).toEqual([]);
  });

  it("counts in three forms in Russian and Ukrainian, in two elsewhere", () => {
    expect(countCategories("ru-RU")).toEqual(["few", "many", "one"]);
    expect(countCategories("uk-UA")).toEqual(["few", "many", "one"]);
    for (const lang of ["en-US", "de-DE", "es-ES", "fr-FR"] as const) expect(countCategories(lang)).toEqual(["one", "other"]);
  });
});

describe("the checks", () => {
  const saved = { ...TABLES["de-DE"] };
  afterEach(() => {
    TABLES["de-DE"] = { ...saved };
  });

  it("find a key a table lost, and an emptied one", () => {
    delete TABLES["de-DE"]["nav.settings"];
    TABLES["de-DE"]["common.save"] = " ";
    expect(missingKeys("de-DE")).toEqual(["common.save", "nav.settings"].sort((a, b) => RUSSIAN_KEYS.indexOf(a as TextKey) - RUSSIAN_KEYS.indexOf(b as TextKey)));
  });

  it.each([
    ["de-DE", "main.files", "{0} von", /places \{0\} where the Russian text has \{0,1\}/],
    ["fr-FR", "inst.deleteConfirm", "Supprimer l’installation ?", /places \{\} where/],
    ["es-ES", "con.lines", "{count} líneas", /another convention/],
    ["de-DE", "con.lines", "%s Zeilen {0}", /another convention/],
    ["de-DE", "con.lines", "{0, plural, one {# Zeile} few {# Zeilen} other {# Zeilen}}", /plural form "few"/],
    ["uk-UA", "con.lines", "{0, plural, one {# рядок} other {# рядків}}", /no plural form "few"/],
    ["fr-FR", "con.lines", "{0, plural, one {# ligne}}", /no plural form "other"/],
    ["uk-UA", "nav.settings", "Настройки ещё", /Russian letters/],
    ["uk-UA", "nav.settings", "Settings", /Latin words: Settings/],
    ["de-DE", "nav.settings", "Настройки", /Cyrillic/],
    ["de-DE", "nav.settings", "Settings", /English words: Settings/],
    ["fr-FR", "common.cancel", "Cancel", /English words: Cancel/],
  ] as [Language, TextKey, string, RegExp][])("%s %s %j is caught", (lang, key, text, problem) => {
    expect(textProblems(lang, key, text).join("\n")).toMatch(problem);
  });

  it("let names and the language's own loanwords pass", () => {
    expect(textProblems("de-DE", "nav.skins", "Skins")).toEqual([]);
    expect(textProblems("fr-FR", "err.http.server", "Le service rencontre des difficultés (HTTP {0}) : réessayez plus tard.")).toEqual([]);
    expect(textProblems("uk-UA", "lobby.compat.field.mc_version", "Версія Minecraft")).toEqual([]);
  });
});

describe("counts", () => {
  it.each([
    ["ru-RU", [1, 2, 5, 11, 21, 22, 25, 1000], ["1 мод", "2 мода", "5 модов", "11 модов", "21 мод", "22 мода", "25 модов", "1\u00a0000 модов"]],
    ["uk-UA", [1, 3, 7, 12, 21, 104], ["1 мод", "3 моди", "7 модів", "12 модів", "21 мод", "104 моди"]],
    ["en-US", [1, 2, 1000], ["1 mod", "2 mods", "1,000 mods"]],
    ["de-DE", [1, 21, 1000], ["1 Mod", "21 Mods", "1.000 Mods"]],
    ["es-ES", [1, 3], ["1 mod", "3 mods"]],
    ["fr-FR", [0, 1, 2], ["0 mod", "1 mod", "2 mods"]],
  ] as [Language, number[], string[]][])("%s writes each count in its form", (lang, counts, texts) => {
    expect(counts.map((n) => translate(lang, "snap.mods", n))).toEqual(texts);
  });

  it("keeps the other places of a counted text", () => {
    expect(translate("ru-RU", "store.swept", 3, "2,0 МиБ")).toBe("Удалено 3 файла, освобождено 2,0 МиБ");
    expect(translate("de-DE", "store.swept", 1, "2,0 MiB")).toBe("1 Datei entfernt, 2,0 MiB frei geworden");
    expect(translate("uk-UA", "coop.lobby.playersOf", 2, 5)).toBe("2 з 5 гравців");
    expect(translate("fr-FR", "import.counts", 1, 2, 0, 5)).toBe("1 mod, 2 packs de ressources, 0 pack de shaders, 5 mondes");
    expect(translate("ru-RU", "community.serverPlayers", 3, 21)).toBe("3 из 21 игрока");
    expect(translate("de-DE", "coop.mods.doneFailed", 1, 2)).toBe("1 von 2 Mods der Lobby installiert");
  });

  it.each([
    ["ru-RU", "social.followersCount", [1, 3, 11, 21], ["1 подписчик", "3 подписчика", "11 подписчиков", "21 подписчик"]],
    ["uk-UA", "social.views", [1, 4, 5, 22], ["1 перегляд", "4 перегляди", "5 переглядів", "22 перегляди"]],
    ["ru-RU", "social.postTooLong", [1, 3, 5000], ["В записи не больше 1 знака", "В записи не больше 3 знаков", "В записи не больше 5\u00a0000 знаков"]],
    ["en-US", "coop.mods.done", [1, 2], ["The lobby's 1 mod is installed", "The lobby's 2 mods are installed"]],
    ["fr-FR", "social.postsCount", [0, 1, 2], ["0 publication", "1 publication", "2 publications"]],
    ["es-ES", "community.serverOnline", [1, 7], ["1 jugador en línea", "7 jugadores en línea"]],
    ["uk-UA", "worlds.count", [1, 2, 5], ["1 світ", "2 світи", "5 світів"]],
  ] as [Language, TextKey, number[], string[]][])("%s %s counts the feed's, servers', worlds' and lobby's numbers", (lang, key, counts, texts) => {
    expect(counts.map((n) => translate(lang, key, n))).toEqual(texts);
  });

  it("writes a count the page does not know yet as it is given", () => {
    expect(translate("de-DE", "social.followersCount", "—")).toBe("— Follower");
    expect(translate("ru-RU", "social.followingCount", "—")).toBe("— подписки");
  });

  it("chooses by the count and shows the short number given beside it", () => {
    expect(translate("ru-RU", "search.downloads", shownCount(1234), shortCount(1234, "ru-RU"))).toBe("1,2 тыс. загрузок");
    expect(translate("uk-UA", "search.downloads", shownCount(2_100_000), shortCount(2_100_000, "uk-UA"))).toBe("2,1 млн завантажень");
    expect(translate("ru-RU", "search.downloads", shownCount(22), shortCount(22, "ru-RU"))).toBe("22 загрузки");
    expect(translate("en-US", "search.downloads", 1, "1")).toBe("1 download");
    expect(translate("es-ES", "search.follows", shownCount(45000), shortCount(45000, "es-ES"))).toBe("45 mil seguidores");
  });
});

describe("the language setting", () => {
  it("takes each of the six languages and reads anything else as Russian", () => {
    for (const lang of LANGUAGES) expect(normalizeLanguage(lang)).toBe(lang);
    for (const other of ["de", "pl-PL", "", null, undefined, "EN-us"]) expect(normalizeLanguage(other)).toBe("ru-RU");
  });

  it("names each language in itself", () => {
    expect(LANGUAGES.map((l) => LANGUAGE_NAMES[l])).toEqual(["Русский", "English", "Español", "Deutsch", "Français", "Українська"]);
  });

  it("reads a key a table lacks as the Russian text", () => {
    const saved = TABLES["es-ES"]["nav.settings"];
    delete TABLES["es-ES"]["nav.settings"];
    try {
      expect(translate("es-ES", "nav.settings")).toBe("Настройки");
    } finally {
      TABLES["es-ES"]["nav.settings"] = saved;
    }
  });
});
