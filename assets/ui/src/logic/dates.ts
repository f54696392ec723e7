import type { Language } from "../i18n";

// A calendar date ("2026-12-16" or a full timestamp) as the language writes
// it; a text that is no date is shown as it came.
export function dateText(value: string | null | undefined, lang: Language): string {
  if (!value) return "";
  const day = /^\d{4}-\d{2}-\d{2}$/.test(value) ? `${value}T12:00:00Z` : value;
  const at = new Date(day);
  if (Number.isNaN(at.getTime())) return value;
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeZone: day === value ? undefined : "UTC" }).format(at);
}
