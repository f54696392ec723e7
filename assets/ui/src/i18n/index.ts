import { computed, signal } from "@preact/signals";
import type { TextKey } from "./strings";
import { presentError, type PresentedError } from "./errors";
import { translate, type Language } from "./translate";

export * from "./translate";

export const language = signal<Language>("ru-RU");

// Reading `t` inside a component subscribes it to the language.
export const tr = computed(() => {
  const lang = language.value;
  return (key: TextKey, ...args: (string | number)[]) => translate(lang, key, ...args);
});

export function t(key: TextKey, ...args: (string | number)[]): string {
  return tr.value(key, ...args);
}

// A failure in the page's language (see errors.ts).
export function presented(value: unknown): PresentedError {
  return presentError(language.value, value);
}

export function errorText(value: unknown): string {
  return presented(value).text;
}

export type { TextKey };
