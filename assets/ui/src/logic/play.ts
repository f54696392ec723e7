// What the Play button shows, from the launch state and the download progress.
import { language, type Language } from "../i18n";
import type { GameState, Modloader, Progress } from "../ipc/types";

export type PlayView =
  | { kind: "play"; enabled: boolean }
  | {
      kind: "downloading";
      percent: number;
      done: number;
      total: number;
      phase: Progress["phase"];
      // Whole seconds without any progress once that counts as a stall;
      // null while things move.
      stalledFor: number | null;
    }
  | { kind: "processing" }
  | { kind: "running" };

export function percentOf(p: Pick<Progress, "current_value" | "max_value"> | null | undefined): number {
  if (!p || !(p.max_value > 0)) return 0;
  const ratio = p.current_value / p.max_value;
  if (!Number.isFinite(ratio)) return 0;
  return Math.max(0, Math.min(100, Math.floor(ratio * 100)));
}

// A download that has moved for this long is waiting on the network: a
// request the server does not answer keeps the counts still until the
// client's time-out (10 s per attempt, two attempts).
export const STALL_MS = 5000;

export function playView(
  state: GameState | undefined,
  progress: Progress | null,
  canStart: boolean,
  silentMs = 0,
): PlayView {
  switch (state) {
    case "Downloading":
      return {
        kind: "downloading",
        percent: percentOf(progress),
        done: Math.min(progress?.current_value ?? 0, progress?.max_value ?? 0),
        total: progress?.max_value ?? 0,
        phase: progress?.phase ?? "verifying",
        stalledFor: silentMs >= STALL_MS ? Math.floor(silentMs / 1000) : null,
      };
    case "Processing":
      return { kind: "processing" };
    case "Running":
      return { kind: "running" };
    default:
      return { kind: "play", enabled: canStart };
  }
}

// The rate of a value that only grows within one phase, over a sliding
// window of samples; a step back (a new phase or a rewind) starts afresh.
export class RateMeter {
  private samples: { at: number; value: number }[] = [];
  constructor(private readonly windowMs = 3000) {}

  add(at: number, value: number): void {
    const last = this.samples[this.samples.length - 1];
    if (last && (value < last.value || at < last.at)) this.samples = [];
    this.samples.push({ at, value });
    while (this.samples.length > 2 && at - this.samples[0].at > this.windowMs) this.samples.shift();
  }

  reset(): void {
    this.samples = [];
  }

  // Units per second; 0 until two samples lie apart in time.
  perSecond(): number {
    if (this.samples.length < 2) return 0;
    const first = this.samples[0];
    const last = this.samples[this.samples.length - 1];
    const ms = last.at - first.at;
    return ms > 0 ? ((last.value - first.value) * 1000) / ms : 0;
  }
}

// Whether a progress report moves the download on from the one before it:
// the throttled reporter may repeat a state unchanged.
export function progressMoved(before: Progress | null, after: Progress): boolean {
  return (
    !before ||
    before.current_value !== after.current_value ||
    before.max_value !== after.max_value ||
    before.phase !== after.phase
  );
}

// A play time in milliseconds as whole hours and minutes; anything below a
// minute is counted as none.
export function playTimeParts(ms: number | string | null | undefined): { hours: number; minutes: number } {
  const total = Math.floor(Math.max(0, Number(ms) || 0) / 60000);
  return { hours: Math.floor(total / 60), minutes: total % 60 };
}

const UNITS: [Intl.RelativeTimeFormatUnit, number][] = [
  ["year", 365 * 86400000],
  ["month", 30 * 86400000],
  ["week", 7 * 86400000],
  ["day", 86400000],
  ["hour", 3600000],
  ["minute", 60000],
];

// When a launch was, relative to now ("2 days ago", "2 дня назад");
// null when it never was (a zero time).
export function lastPlayedText(at: number | string | null | undefined, now: number, lang: Language = language.value): string | null {
  const when = Number(at) || 0;
  if (when <= 0) return null;
  const ago = Math.max(0, now - when);
  const format = new Intl.RelativeTimeFormat(lang, { numeric: "auto" });
  for (const [unit, size] of UNITS) if (ago >= size) return format.format(-Math.floor(ago / size), unit);
  return format.format(0, "minute");
}

const BYTE_UNITS: Record<Language, string[]> = {
  "en-US": ["B", "KiB", "MiB", "GiB", "TiB"],
  "ru-RU": ["Б", "КиБ", "МиБ", "ГиБ", "ТиБ"],
  "uk-UA": ["Б", "КіБ", "МіБ", "ГіБ", "ТіБ"],
  "de-DE": ["B", "KiB", "MiB", "GiB", "TiB"],
  "es-ES": ["B", "KiB", "MiB", "GiB", "TiB"],
  "fr-FR": ["o", "Kio", "Mio", "Gio", "Tio"],
};

// A size in binary units, written as the interface language writes numbers.
export function formatBytes(n: number, lang: Language = language.value): string {
  const units = BYTE_UNITS[lang] ?? BYTE_UNITS["ru-RU"];
  let v = Math.max(0, n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const digits = i === 0 ? 0 : 1;
  const number = (i === 0 ? Math.round(v) : v).toLocaleString(lang, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false });
  return `${number} ${units[i]}`;
}

// The loader as players name it ("Fabric 0.15.7"), or null for the game as
// Mojang ships it: such an installation may still hold jars in its mods
// folder, so the caller names it as vanilla, never as "no mods".
export function loaderText(m: Modloader | null | undefined): string | null {
  if (!m) return null;
  return m.version ? `${m.type} ${m.version}` : m.type;
}
