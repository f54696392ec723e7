// What the co-op page reads out of the player's input and the lobby records.
import type { Compatibility, CompatibilityPolicy, LobbyRuntime, ModSyncProgress, TunnelState } from "../ipc/types";

// A lobby code as the launcher accepts it: trimmed, ASCII capitals lowered,
// 10 to 64 letters a-z and digits.
export function normalizeCode(text: string): string | null {
  const code = text.trim().replace(/[A-Z]/g, (c) => c.toLowerCase());
  return /^[a-z0-9]{10,64}$/.test(code) ? code : null;
}

// The lobby a player typed or pasted: a bare code, or an invitation link
// "wrenfold://join/CODE" or "wrenfold://join?session=CODE". A non-empty
// first path segment decides; the query counts only without one.
export function parseLobbyInput(text: string): string | null {
  const input = text.trim();
  if (!/^[a-z][a-z0-9+.-]*:/i.test(input)) return normalizeCode(input);
  let url: URL;
  try {
    url = new URL(input);
  } catch {
    return null;
  }
  if (url.protocol !== "wrenfold:" || url.host !== "join") return null;
  const first = url.pathname.replace(/^\//, "").split("/")[0] ?? "";
  if (first) return normalizeCode(first);
  const session = url.searchParams.get("session");
  return session === null ? null : normalizeCode(session);
}

// The host's one choice: guests on their own installations must still run
// the same game version; every other difference is only reported.
export function hostPolicy(allowDifferentSetup: boolean): CompatibilityPolicy | undefined {
  return allowDifferentSetup ? { mods: "warn", loader: "warn", modpack: "warn", mc_version: "block" } : undefined;
}

const LOADER_NAMES: Record<string, string> = { fabric: "Fabric", forge: "Forge", neoforge: "NeoForge", quilt: "Quilt" };

// "1.21", "1.20.1 · Fabric 0.15.7", or the modpack's name with its game version.
export function runtimeLine(r: LobbyRuntime): string {
  const parts = [r.mc_version];
  const loader = r.loader && r.loader.type !== "vanilla" ? LOADER_NAMES[r.loader.type] ?? r.loader.type : null;
  if (loader) parts.push([loader, r.loader?.version].filter(Boolean).join(" "));
  if (r.modpack?.name) parts.unshift(r.modpack.name);
  return parts.join(" · ");
}

export const COMPAT_FIELDS = ["mc_version", "loader", "loader_version", "modpack", "modpack_version", "mods"] as const;

export interface MismatchLine {
  // One of COMPAT_FIELDS, or null for a field this launcher does not know.
  field: (typeof COMPAT_FIELDS)[number] | null;
  rawField: string;
  blocking: boolean;
  expected: string;
  actual: string;
}

// The service's differences as the page lists them; a value the service
// left out shows as a dash.
export function mismatchLines(c: Compatibility | null | undefined): MismatchLine[] {
  return (c?.mismatches ?? []).map((m) => ({
    field: (COMPAT_FIELDS as readonly string[]).includes(m.field) ? (m.field as MismatchLine["field"]) : null,
    rawField: m.field,
    blocking: m.enforcement === "block",
    expected: m.expected ?? "—",
    actual: m.actual ?? "—",
  }));
}

export type TunnelView = { key: "lobby.tunnel.disconnected" | "lobby.tunnel.connecting" | "lobby.tunnel.connected" | "lobby.tunnel.reconnecting" | "lobby.tunnel.closed" | "lobby.tunnel.failed"; args: (string | number)[]; tone: "idle" | "busy" | "good" | "bad" };

export function tunnelView(s: TunnelState | null | undefined): TunnelView {
  switch (s?.state) {
    case "connecting":
      return { key: "lobby.tunnel.connecting", args: [], tone: "busy" };
    case "connected":
      return { key: "lobby.tunnel.connected", args: [s.players], tone: "good" };
    case "failed":
      if (s.reason === "reconnecting") return { key: "lobby.tunnel.reconnecting", args: [], tone: "busy" };
      if (s.reason === "session_closed") return { key: "lobby.tunnel.closed", args: [], tone: "bad" };
      return { key: "lobby.tunnel.failed", args: [s.reason], tone: "bad" };
    default:
      return { key: "lobby.tunnel.disconnected", args: [], tone: "idle" };
  }
}

export type ModSyncView = {
  key: "coop.mods.installing" | "coop.mods.done" | "coop.mods.doneFailed";
  args: (string | number)[];
  percent: number;
  busy: boolean;
};

// The run as the events tell it: the last progress, the failed mods and the
// labels still on their way.
export type ModSync = { progress: ModSyncProgress | null; failed: string[]; active: string[] };
export const noModSync: ModSync = { progress: null, failed: [], active: [] };

// An entry's start leaves the count as it was and its end raises it, and both
// carry its label: only labels that have started and not ended are "now".
export function modSyncStep(s: ModSync, p: ModSyncProgress): ModSync {
  if (p.phase === "done") return { ...s, progress: p, active: [] };
  const ended = s.progress !== null && p.current > s.progress.current;
  let active = s.active;
  if (!ended) active = [...active, p.name];
  else {
    const i = active.indexOf(p.name);
    if (i >= 0) active = [...active.slice(0, i), ...active.slice(i + 1)];
  }
  return { ...s, progress: p, active };
}

// The lobby's content installation as the guest reads it; null before one ran.
export function modSyncView(p: ModSyncProgress | null, failed: readonly string[], active: readonly string[] = []): ModSyncView | null {
  if (!p) return null;
  const total = Math.max(0, p.total);
  const current = Math.min(Math.max(0, p.current), total);
  const percent = total ? Math.round((current / total) * 100) : 100;
  if (p.phase === "done") {
    const installed = Math.max(0, total - failed.length);
    return failed.length
      ? { key: "coop.mods.doneFailed", args: [installed, total], percent, busy: false }
      : { key: "coop.mods.done", args: [total], percent, busy: false };
  }
  const now = active.length ? active[active.length - 1] : p.name;
  return { key: "coop.mods.installing", args: [current, total, now], percent, busy: true };
}
