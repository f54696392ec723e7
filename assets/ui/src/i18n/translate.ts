// The translation core: the tables, the page's languages and what turns a
// key (or a "key|argument" answer) into the text of one language. It holds
// no state, so the error presenter builds on it without index.ts, which adds
// the window's language.
import { enUS, ruRU, type TextKey } from "./strings";
import { deDE } from "./strings.de";
import { esES } from "./strings.es";
import { frFR } from "./strings.fr";
import { ukUA } from "./strings.uk";

export type Language = "ru-RU" | "en-US" | "es-ES" | "de-DE" | "fr-FR" | "uk-UA";
export const LANGUAGES: Language[] = ["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"];

// Each language in its own name, whatever the window's language is.
export const LANGUAGE_NAMES: Record<Language, string> = {
  "ru-RU": "Русский",
  "en-US": "English",
  "es-ES": "Español",
  "de-DE": "Deutsch",
  "fr-FR": "Français",
  "uk-UA": "Українська",
};

// The tables; a key a table lacks reads as the Russian text.
export const TABLES: Record<Language, Partial<Record<TextKey, string>>> = {
  "ru-RU": ruRU,
  "en-US": enUS,
  "es-ES": esES,
  "de-DE": deDE,
  "fr-FR": frFR,
  "uk-UA": ukUA,
};

export function normalizeLanguage(value: string | null | undefined): Language {
  return (LANGUAGES as string[]).includes(value ?? "") ? (value as Language) : "ru-RU";
}

const pluralRules = new Map<string, Intl.PluralRules>();
function pluralOf(lang: Language, n: number): Intl.LDMLPluralRule {
  let rules = pluralRules.get(lang);
  if (!rules) pluralRules.set(lang, (rules = new Intl.PluralRules(lang)));
  return rules.select(n);
}

// "{0, plural, one {# mod} few {# мода} other {# mods}}": the form of the
// count's plural category ("other" when the text has none for it), "#" the
// count as the language writes numbers.
export const PLURAL = /\{(\d+), plural,((?:\s*[a-z]+\s*\{[^{}]*\})+)\s*\}/g;
const FORM = /([a-z]+)\s*\{([^{}]*)\}/g;

export function pluralForms(body: string): Map<string, string> {
  const forms = new Map<string, string>();
  for (const m of body.matchAll(FORM)) forms.set(m[1], m[2]);
  return forms;
}

export function format(lang: Language, text: string, args: readonly (string | number)[]): string {
  const counted = text.replace(PLURAL, (m, i: string, body: string) => {
    const arg = args[Number(i)];
    if (arg === undefined) return m;
    const n = Number(arg);
    const forms = pluralForms(body);
    const form = (Number.isFinite(n) ? forms.get(pluralOf(lang, n)) : undefined) ?? forms.get("other") ?? "";
    return form.replace(/#/g, Number.isFinite(n) ? n.toLocaleString(lang) : String(arg));
  });
  return counted.replace(/\{(\d+)\}/g, (m, i) => (args[Number(i)] !== undefined ? String(args[Number(i)]) : m));
}

export function textOf(lang: Language, key: TextKey): string | undefined {
  return TABLES[lang][key] ?? ruRU[key];
}

export function translate(lang: Language, key: TextKey, ...args: (string | number)[]): string {
  return format(lang, textOf(lang, key) ?? key, args);
}

// Whether a command's answer is a translation key ("key" or "key|argument").
export function isAnswerKey(_lang: Language, value: string): boolean {
  const bar = value.indexOf("|");
  const key = bar < 0 ? value : value.slice(0, bar);
  return /^[A-Za-z][\w-]*(\.[\w-]+)+$/.test(key) && key in ruRU;
}

// An answer of a command as the player reads it: a translation key
// ("key" or "key|argument") through the table, any other text as it is.
export function answerText(lang: Language, value: unknown): string {
  if (value instanceof Error && "value" in value) value = (value as { value: unknown }).value;
  if (value instanceof Error) return value.message;
  if (typeof value !== "string") {
    if (value && typeof value === "object" && typeof (value as { message?: unknown }).message === "string")
      return (value as { message: string }).message;
    return JSON.stringify(value);
  }
  if (!isAnswerKey(lang, value)) return value;
  const bar = value.indexOf("|");
  const text = textOf(lang, (bar < 0 ? value : value.slice(0, bar)) as TextKey) ?? value;
  return bar < 0 ? text : format(lang, text, value.slice(bar + 1).split("|"));
}
