// What the Play button shows, from the launch state and the download progress.
import { language, type Language } from "../i18n";
import type { GameState, Modloader, Progress } from "../ipc/types";
import { heldNote, type HeldNote } from "./content";
import type { RunPhase } from "./running";

export type PlayView =
  | { kind: "play"; enabled: boolean }
  | {
      kind: "downloading";
      percent: number;
      done: number;
      total: number;
      phase: Progress["phase"];
      // What the counts count: the download phase counts bytes, the checks
      // and the unpacking count files, the loader's installer nothing.
      counts: "bytes" | "files" | "nothing";
      // How long the download has (nearly) stood still, once that counts as
      // a stall, and whether nothing came at all; null while things move.
      stall: { seconds: number; silent: boolean } | null;
      // What holds the transfers, as the launcher says it: waiting for the
      // server, or trying again; null while they move.
      held: HeldNote | null;
    }
  | { kind: "processing" }
  // The game runs: still starting (Running), or loaded and playing on.
  | { kind: "running"; loaded: boolean };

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
// Bytes coming slower than this are a download that has nearly stopped.
export const CRAWL_BYTES_PER_SECOND = 1024;

// How long the download has been quiet: since any report moved it
// (`silentMs`), and since one moved it at more than a crawl (`slowMs`).
export interface Quiet {
  silentMs: number;
  slowMs: number;
}
export const NOT_QUIET: Quiet = { silentMs: 0, slowMs: 0 };

function countsOf(phase: Progress["phase"]): "bytes" | "files" | "nothing" {
  if (phase === "downloading") return "bytes";
  return phase === "installing" ? "nothing" : "files";
}

// `run` is what the page knows of the installation's game beyond the launch
// state (logic/running.ts): a loaded game leaves the state Idle.
export function playView(
  state: GameState | undefined,
  progress: Progress | null,
  canStart: boolean,
  quiet: Quiet = NOT_QUIET,
  run?: RunPhase,
): PlayView {
  switch (state) {
    case "Downloading": {
      const phase = progress?.phase ?? "verifying";
      const slow = Math.max(quiet.slowMs, quiet.silentMs);
      return {
        kind: "downloading",
        percent: percentOf(progress),
        done: Math.min(progress?.current_value ?? 0, progress?.max_value ?? 0),
        total: progress?.max_value ?? 0,
        phase,
        counts: countsOf(phase),
        stall: slow >= STALL_MS ? { seconds: Math.floor(slow / 1000), silent: quiet.silentMs >= STALL_MS } : null,
        held: heldNote(progress),
      };
    }
    case "Processing":
      return { kind: "processing" };
    case "Running":
      return { kind: "running", loaded: false };
    default:
      return run ? { kind: "running", loaded: run === "loaded" } : { kind: "play", enabled: canStart };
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

// Whether a report shows the download going on rather than standing
// (nearly) still: a new phase or total, a file counted, or bytes coming at
// `bytesPerSecond` above a crawl. A step back (a retry) is no progress.
export function keepsGoing(before: Progress | null, after: Progress, bytesPerSecond: number): boolean {
  if (!before || before.phase !== after.phase || before.max_value !== after.max_value) return true;
  if (after.current_value <= before.current_value) return false;
  return after.phase !== "downloading" || bytesPerSecond >= CRAWL_BYTES_PER_SECOND;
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

// A download's sizes as "34,7" and "35,7 МиБ" when both read in one unit,
// else each with its own ("512 KiB", "35.7 MiB"): the two halves of "{0} of {1}".
export function sizePair(done: number, total: number, lang: Language = language.value): [string, string] {
  const a = formatBytes(done, lang);
  const b = formatBytes(total, lang);
  const unitOf = (s: string) => s.slice(s.lastIndexOf(" ") + 1);
  return unitOf(a) === unitOf(b) ? [a.slice(0, a.lastIndexOf(" ")), b] : [a, b];
}

// The loader as players name it ("Fabric 0.15.7"), or null for the game as
// Mojang ships it: such an installation may still hold jars in its mods
// folder, so the caller names it as vanilla, never as "no mods".
export function loaderText(m: Modloader | null | undefined): string | null {
  if (!m) return null;
  return m.version ? `${m.type} ${m.version}` : m.type;
}
