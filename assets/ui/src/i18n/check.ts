// What keeps the tables whole: every key of the Russian table in each
// table, the same places ("{0}") as the Russian text, plural forms of the
// table's own language, and no text left in another language.
import { LANGUAGES, PLURAL, pluralForms, TABLES, type Language } from "./index";
import { enUS, ruRU, type TextKey } from "./strings";

export const RUSSIAN_KEYS = Object.keys(ruRU) as TextKey[];

// Keys of the Russian table that `lang`'s table lacks or leaves empty.
export function missingKeys(lang: Language): TextKey[] {
  const table = TABLES[lang];
  return RUSSIAN_KEYS.filter((k) => !table[k]?.trim());
}

// The places of a text: "{0}" and "{0, plural, …}" alike.
export function placesOf(text: string): number[] {
  const found = new Set<number>();
  for (const m of text.matchAll(/\{(\d+)(?:\}|, plural,)/g)) found.add(Number(m[1]));
  return [...found].sort((a, b) => a - b);
}

// The plural categories whole counts take in a language ("one", "few", …).
export function countCategories(lang: Language): string[] {
  const rules = new Intl.PluralRules(lang);
  const seen = new Set<string>();
  for (let n = 0; n <= 1100; n++) seen.add(rules.select(n));
  return [...seen].sort();
}

// Names and file words that stay as they are in every language.
const NAMES = new Set([
  "Wrenfold", "Minecraft", "Microsoft", "Discord", "CurseForge", "Modrinth", "Fabric", "Forge", "NeoForge", "Quilt",
  "Iris", "OptiFine", "Java", "JVM", "HTTP", "PNG", "LAN", "saves", "mods", "jar", "zip", "English", "Vanilla", "MiB",
  "AppImage", "mp4", "m4v", "webm", "gif", "png", "jpg", "jpeg", "webp", "VisualVM", "Flight", "Recorder", "IP", "DNS",
]);

// Words a player of the language uses as they are, or that are spelt the
// same in it as in English (lower case).
const SHARED_WORDS: Partial<Record<Language, string>> = {
  "de-DE": "mods modpack modpacks snapshots skins skin server proxy lobby relay tunnel details downloads download follower tags launcher community online offline beta alpha code link loader updates update cache caches host wrapper version shader screenshots name modell stabil standard installation installationen text filter plan format computer import browser minute start spam video videos animation system snapshot profiler port",
  "fr-FR": "mods modpack modpacks snapshots skin skins proxy console installation installations version versions alpha code stable pages page type catalogue cape instance instances vanilla shaders tunnel archive compatible packs pack plan place site format caches cache port image service session minute permissions arguments internet spam menu animation pixels actions snapshot signature",
  "es-ES": "mods modpack modpacks snapshots skin skins proxy launcher launchers host shaders general vanilla beta internet plan error spam panel snapshot",
};

// The text as read: each plural by its forms, "#" and places dropped.
function prose(text: string): string {
  return text.replace(PLURAL, (_m, _i, body: string) => [...pluralForms(body).values()].join(" ")).replace(/\{\d+\}|#/g, " ");
}

function words(text: string): string[] {
  return prose(text).match(/\p{L}[\p{L}'’-]*/gu) ?? [];
}

// English words of the English text that `lang`'s text keeps though the
// language has words of its own.
export function englishLeftovers(lang: Language, key: TextKey, text = TABLES[lang][key]): string[] {
  if (!text || lang === "en-US" || lang === "ru-RU" || key.startsWith("set.lang.")) return [];
  const own = new Set([...[...NAMES].map((w) => w.toLowerCase()), ...(SHARED_WORDS[lang] ?? "").split(" ")]);
  const english = new Set(words(enUS[key]).map((w) => w.toLowerCase()).filter((w) => w.length >= 4 && !own.has(w)));
  return words(text).filter((w) => english.has(w.toLowerCase()));
}

// What is wrong with one text of a table, in plain words; empty when nothing.
export function textProblems(lang: Language, key: TextKey, text = TABLES[lang][key]): string[] {
  if (text === undefined) return [];
  const problems: string[] = [];
  const want = placesOf(ruRU[key]).join(",");
  const got = placesOf(text).join(",");
  if (want !== got) problems.push(`places {${got}} where the Russian text has {${want}}`);
  // Places named in another convention ("{count}", "%s", "{{0}}") are left
  // over from another tool or language.
  if (/\{[A-Za-z_]\w*\}|%[sd]|\{\{|\}\}|\$\{/.test(text.replace(PLURAL, "{$1}"))) problems.push("a place of another convention");
  const categories = new Set(countCategories(lang));
  for (const m of text.matchAll(PLURAL)) {
    const forms = pluralForms(m[2]);
    for (const c of forms.keys())
      if (c !== "other" && !categories.has(c)) problems.push(`plural form "${c}", which ${lang} counts do not take`);
    for (const c of categories) if (!forms.has(c)) problems.push(`no plural form "${c}"`);
    if (!forms.has("other")) problems.push(`no plural form "other"`);
  }
  if (/\{\d+, plural,/.test(text.replace(PLURAL, ""))) problems.push("a plural that does not read");
  const latinOnly = lang === "de-DE" || lang === "es-ES" || lang === "fr-FR" || lang === "en-US";
  if (latinOnly && !key.startsWith("set.lang.") && /[\u0400-\u04FF]/.test(text)) problems.push("Cyrillic letters");
  if (lang === "uk-UA") {
    if (/[ЫыЭэЁёЪъ]/.test(text)) problems.push("Russian letters");
    const latin = (prose(text).match(/[A-Za-z][A-Za-z0-9]*/g) ?? []).filter((w) => !NAMES.has(w) && !key.startsWith("set.lang."));
    if (latin.length) problems.push(`Latin words: ${latin.join(", ")}`);
  }
  const leftovers = englishLeftovers(lang, key, text);
  if (leftovers.length) problems.push(`English words: ${leftovers.join(", ")}`);
  return problems;
}

export interface TableReport {
  lang: Language;
  missing: TextKey[];
  problems: [TextKey, string][];
}

export function tableReports(): TableReport[] {
  return LANGUAGES.map((lang) => ({
    lang,
    missing: missingKeys(lang),
    problems: RUSSIAN_KEYS.flatMap((k) => textProblems(lang, k).map((p) => [k, p] as [TextKey, string])),
  }));
}
