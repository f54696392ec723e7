import { computed, signal } from "@preact/signals";
import { enUS, ruRU, type TextKey } from "./strings";
import { presentError, type PresentedError } from "./errors";

export type Language = "ru-RU" | "en-US";
export const LANGUAGES: Language[] = ["ru-RU", "en-US"];

const tables: Record<Language, Record<string, string>> = { "ru-RU": ruRU, "en-US": enUS };

export function normalizeLanguage(value: string | null | undefined): Language {
  return value === "en-US" ? "en-US" : "ru-RU";
}

export const language = signal<Language>("ru-RU");

function format(text: string, args: readonly (string | number)[]): string {
  return text.replace(/\{(\d+)\}/g, (m, i) => (args[Number(i)] !== undefined ? String(args[Number(i)]) : m));
}

export function translate(lang: Language, key: TextKey, ...args: (string | number)[]): string {
  return format(tables[lang][key] ?? enUS[key] ?? key, args);
}

// Reading `t` inside a component subscribes it to the language.
export const tr = computed(() => {
  const lang = language.value;
  return (key: TextKey, ...args: (string | number)[]) => translate(lang, key, ...args);
});

export function t(key: TextKey, ...args: (string | number)[]): string {
  return tr.value(key, ...args);
}

// Whether a command's answer is a translation key ("key" or "key|argument").
export function isAnswerKey(lang: Language, value: string): boolean {
  const bar = value.indexOf("|");
  const key = bar < 0 ? value : value.slice(0, bar);
  return /^[A-Za-z][\w-]*(\.[\w-]+)+$/.test(key) && key in tables[lang];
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
  const text = tables[lang][bar < 0 ? value : value.slice(0, bar)];
  return bar < 0 ? text : format(text, value.slice(bar + 1).split("|"));
}

// A failure in the page's language (see errors.ts).
export function presented(value: unknown): PresentedError {
  return presentError(language.value, value);
}

export function errorText(value: unknown): string {
  return presented(value).text;
}

export type { TextKey };
