// Form checks whose messages the pages show next to the field.
import type { TextKey } from "../i18n/strings";

export interface Problem {
  key: TextKey;
  args?: (string | number)[];
}

// Offline names follow the game's own rule for player names.
export function offlineNameProblem(raw: string): Problem | null {
  const name = raw.trim();
  if (name.length < 3 || name.length > 16) return { key: "acc.invalid.length" };
  if (!/^[A-Za-z0-9_]+$/.test(name)) return { key: "acc.invalid.chars" };
  return null;
}

// A whole number within bounds, from what the player typed; null for text
// that is no such number.
export function parseWhole(raw: string, min: number, max: number): number | null {
  const text = raw.trim();
  if (!/^\d+$/.test(text)) return null;
  const n = Number(text);
  return Number.isSafeInteger(n) && n >= min && n <= max ? n : null;
}

export interface InstallationDraft {
  name: string;
  version: string;
  memory: string; // empty: the settings decide
  width: string;
  height: string;
}

// `versionsLoading`: the version list is not in yet, so an empty version is
// not the player's to choose.
export function installationProblems(
  d: InstallationDraft,
  maxMemoryMib: number,
  versionsLoading = false,
): Partial<Record<keyof InstallationDraft, Problem>> {
  const out: Partial<Record<keyof InstallationDraft, Problem>> = {};
  if (!d.name.trim()) out.name = { key: "inst.invalid.name" };
  if (!d.version && !versionsLoading) out.version = { key: "inst.invalid.version" };
  const cap = Math.max(512, Math.floor(maxMemoryMib));
  if (d.memory.trim() && parseWhole(d.memory, 512, cap) === null)
    out.memory = { key: "inst.invalid.memory", args: [cap] };
  const w = d.width.trim(), h = d.height.trim();
  if ((w || h) && (parseWhole(w, 1, 16384) === null || parseWhole(h, 1, 16384) === null))
    out.width = { key: "inst.invalid.size" };
  return out;
}

export function proxyProblems(type: string, host: string, port: string): Problem | null {
  if (type === "none") return null;
  if (!host.trim()) return { key: "set.invalid.host" };
  if (port.trim() && parseWhole(port, 1, 65535) === null) return { key: "set.invalid.port" };
  return null;
}
