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

// The build's time ("2026-12-17 04:41:48", in UTC) as the language writes a
// date and a time, in the player's own time zone; a text of another form is
// shown as it came.
export function buildTimeText(value: string | null | undefined, lang: Language, timeZone?: string): string {
  if (!value) return "";
  const m = /^(\d{4}-\d{2}-\d{2})[ T](\d{2}:\d{2}:\d{2})$/.exec(value.trim());
  const at = m ? new Date(`${m[1]}T${m[2]}Z`) : null;
  if (!at || Number.isNaN(at.getTime())) return value;
  return new Intl.DateTimeFormat(lang, { dateStyle: "long", timeStyle: "short", timeZone }).format(at);
}
