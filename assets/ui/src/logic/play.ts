// What the Play button shows, from the launch state and the download progress.
import { language, type Language } from "../i18n";
import type { GameState, Modloader, Progress } from "../ipc/types";

export type PlayView =
  | { kind: "play"; enabled: boolean }
  | { kind: "downloading"; percent: number; done: number; total: number; phase: Progress["phase"] }
  | { kind: "processing" }
  | { kind: "running" };

export function percentOf(p: Pick<Progress, "current_value" | "max_value"> | null | undefined): number {
  if (!p || !(p.max_value > 0)) return 0;
  const ratio = p.current_value / p.max_value;
  if (!Number.isFinite(ratio)) return 0;
  return Math.max(0, Math.min(100, Math.floor(ratio * 100)));
}

export function playView(
  state: GameState | undefined,
  progress: Progress | null,
  canStart: boolean,
): PlayView {
  switch (state) {
    case "Downloading":
      return {
        kind: "downloading",
        percent: percentOf(progress),
        done: Math.min(progress?.current_value ?? 0, progress?.max_value ?? 0),
        total: progress?.max_value ?? 0,
        phase: progress?.phase ?? "verifying",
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

const BYTE_UNITS: Record<Language, string[]> = {
  "en-US": ["B", "KiB", "MiB", "GiB", "TiB"],
  "ru-RU": ["Б", "КиБ", "МиБ", "ГиБ", "ТиБ"],
};

// A size in binary units, written as the interface language writes numbers.
export function formatBytes(n: number, lang: Language = language.value): string {
  const units = BYTE_UNITS[lang];
  let v = Math.max(0, n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  const number = i === 0 ? String(Math.round(v)) : v.toFixed(1);
  return `${lang === "ru-RU" ? number.replace(".", ",") : number} ${units[i]}`;
}

// The loader as players name it ("Fabric 0.15.7"), or null for the game as
// Mojang ships it: such an installation may still hold jars in its mods
// folder, so the caller names it as vanilla, never as "no mods".
export function loaderText(m: Modloader | null | undefined): string | null {
  if (!m) return null;
  return m.version ? `${m.type} ${m.version}` : m.type;
}
