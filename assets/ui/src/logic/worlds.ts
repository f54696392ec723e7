// The installation page's worlds, launch variants and OptiFine choice, as
// pure functions of what the commands answered.
import type { Installation, InstallationStorageInfo, LoaderType, OptifineVersion } from "../ipc/types";

export interface WorldRow {
  name: string;
  bytes: number;
  // The world's folder, when the installation's game folder is known.
  path: string | null;
}

function parentOf(path: string): string | null {
  const cut = path.replace(/\/+$/, "").lastIndexOf("/");
  return cut > 0 ? path.slice(0, cut) : null;
}

// The installation's game folder as far as the answers tell it: its own
// folder, else the configured installations folder with its id, or the
// folder around its listed mods and resource packs. Nothing when none tells.
export function gameDirectory(
  inst: Pick<Installation, "id" | "game_directory">,
  storage: Pick<InstallationStorageInfo, "mods" | "resourcepacks"> | null,
  installationsPath: string | null | undefined,
): string | null {
  // An own folder that is not absolute lies wherever the launcher runs: no
  // other folder stands in for it.
  if (inst.game_directory != null) return inst.game_directory.startsWith("/") ? inst.game_directory.replace(/\/+$/, "") : null;
  if (installationsPath?.startsWith("/")) return `${installationsPath.replace(/\/+$/, "")}/${inst.id}`;
  const file = storage?.mods[0]?.path ?? storage?.resourcepacks[0]?.path;
  const folder = file?.startsWith("/") ? parentOf(file) : null;
  return folder ? parentOf(folder) : null;
}

// The world folders in name order, with their paths where the game folder is
// known. A name that could leave the saves folder gets no path.
export function worldRows(storage: InstallationStorageInfo | null, gameDir: string | null): WorldRow[] {
  const rows = (storage?.worlds ?? []).map((w) => ({
    name: w.name,
    bytes: Math.max(0, Number(w.bytes) || 0),
    path: gameDir && w.name && w.name !== "." && w.name !== ".." && !w.name.includes("/") ? `${gameDir}/saves/${w.name}` : null,
  }));
  return rows.sort((a, b) => a.name.localeCompare(b.name, undefined, { sensitivity: "base", numeric: true }) || (a.name < b.name ? -1 : 1));
}

export function totalBytes(rows: WorldRow[]): number {
  return rows.reduce((sum, r) => sum + r.bytes, 0);
}

// A server address the player typed for a start that joins it: a host name,
// IPv4 or bracketed IPv6 address, optionally with a port. The problem's text
// key, or null when it will do.
export function serverAddressProblem(text: string): "play.connectEmpty" | "play.connectInvalid" | null {
  const s = text.trim();
  if (!s) return "play.connectEmpty";
  const m = /^(\[[0-9a-fA-F:.]+\]|[^\s:/[\]@]+)(?::(\d{1,5}))?$/.exec(s);
  if (!m) return "play.connectInvalid";
  if (m[2] !== undefined && (Number(m[2]) < 1 || Number(m[2]) > 65535)) return "play.connectInvalid";
  const host = m[1];
  if (!host.startsWith("[") && !/^[\p{L}\p{N}](?:[\p{L}\p{N}_-]*[\p{L}\p{N}])?(?:\.[\p{L}\p{N}](?:[\p{L}\p{N}_-]*[\p{L}\p{N}])?)*\.?$/u.test(host))
    return "play.connectInvalid";
  return null;
}

// "HD U I6", the way OptiFine names its builds.
export function optifineLabel(v: Pick<OptifineVersion, "type" | "patch">): string {
  return `${v.type} ${v.patch}`.replace(/_/g, " ").replace(/\s+/g, " ").trim();
}

export function isPreview(v: Pick<OptifineVersion, "filename">): boolean {
  return /^preview_/i.test(v.filename);
}

export function sameOptifine(a: OptifineVersion | null | undefined, b: OptifineVersion | null | undefined): boolean {
  return !!a && !!b && a.mcversion === b.mcversion && a.type === b.type && a.patch === b.patch;
}

function forgeUsable(forge: string | null | undefined): boolean {
  return !!forge && forge.trim() !== "" && !forge.includes("N/A");
}

// The builds the form offers for the game version and loader: with Forge
// only those that name a Forge build they run with; with the loaders OptiFine
// does not run on, none.
export function optifineChoices(builds: OptifineVersion[], version: string, loader: LoaderType | "" | null): OptifineVersion[] {
  if (loader && loader !== "Forge") return [];
  return builds.filter((b) => b.mcversion === version && (loader !== "Forge" || forgeUsable(b.forge)));
}

// A launch failure that only says this build has no VisualVM to download;
// the launch sends it twice, with and without its "VisualVM: " prefix.
export function saysNoVisualVm(text: string): boolean {
  return /VisualVM download is not configured in this build/.test(text);
}
