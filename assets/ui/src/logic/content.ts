// The three content folders of an installation and what the pages do with
// their listings; no page state here.
import type {
  CommandName,
  ContentFile,
  ContentUpdate,
  ContentUpdateCheck,
  ContentUpdateFailure,
  EventName,
  ModDownloadProgress,
} from "../ipc/types";

export type ContentKind = "mods" | "resourcepacks" | "shaders";
export const CONTENT_KINDS: ContentKind[] = ["mods", "resourcepacks", "shaders"];

export interface KindCommands {
  list: CommandName;
  add: CommandName;
  remove: CommandName;
  toggle: CommandName;
  show: CommandName;
  openDir: CommandName;
  watch: CommandName;
  unwatch: CommandName;
  checkUpdates: CommandName;
  // Only mods and resource packs carry icons inside their files.
  icon: CommandName | null;
  changed: EventName;
  extensions: string[];
  // The `contentType` that download_modification files a download under.
  contentType: string;
}

export const KIND: Record<ContentKind, KindCommands> = {
  mods: {
    list: "get_installation_mods",
    add: "add_mod_files",
    remove: "delete_mod",
    toggle: "toggle_mod",
    show: "show_mod_file",
    openDir: "open_installation_mods_dir",
    watch: "watch_mods_dir",
    unwatch: "unwatch_mods_dir",
    checkUpdates: "check_mod_updates",
    icon: "get_mod_icon",
    changed: "mods:changed",
    extensions: ["jar"],
    contentType: "mods",
  },
  resourcepacks: {
    list: "get_installation_resourcepacks",
    add: "add_resourcepack_files",
    remove: "delete_resourcepack",
    toggle: "toggle_resourcepack",
    show: "show_resourcepack_file",
    openDir: "open_installation_resourcepacks_dir",
    watch: "watch_resourcepacks_dir",
    unwatch: "unwatch_resourcepacks_dir",
    checkUpdates: "check_resourcepack_updates",
    icon: "get_resourcepack_icon",
    changed: "resourcepacks:changed",
    extensions: ["zip"],
    contentType: "resourcepacks",
  },
  shaders: {
    list: "get_installation_shaders",
    add: "add_shader_files",
    remove: "delete_shader",
    toggle: "toggle_shader",
    show: "show_shader_file",
    openDir: "open_installation_shaders_dir",
    watch: "watch_shaders_dir",
    unwatch: "unwatch_shaders_dir",
    checkUpdates: "check_shader_updates",
    icon: null,
    changed: "shaders:changed",
    extensions: ["zip"],
    contentType: "shaders",
  },
};

// The progress id of a kind's update check, as the check commands send it.
export function updateCheckId(kind: ContentKind, installationId: string): string {
  return `updates:${kind}:${installationId}`;
}

// Local paths of a drop: file URIs of a "text/uri-list" (comments and other
// schemes left out), percent-decoded. Only local files: "file:///…" or
// "file://localhost/…".
export function pathsFromUriList(text: string): string[] {
  const out: string[] = [];
  for (const raw of text.split(/\r?\n/)) {
    const line = raw.trim();
    if (!line || line.startsWith("#")) continue;
    const m = /^file:\/\/(localhost)?(\/.*)$/i.exec(line);
    if (!m) continue;
    try {
      const path = decodeURIComponent(m[2]);
      if (!path.includes("\0")) out.push(path);
    } catch {
      // A malformed escape is no path.
    }
  }
  return out;
}

// Dropped files that the kind's folder takes, by extension.
export function acceptedPaths(kind: ContentKind, paths: string[]): string[] {
  const exts = KIND[kind].extensions;
  return paths.filter((p) => exts.some((e) => p.toLowerCase().endsWith(`.${e}`)));
}

// The name a row shows: the metadata name, else the file name without the
// ".disabled" suffix.
export function displayName(f: ContentFile): string {
  return f.name.trim() || f.filename.replace(/\.disabled$/, "");
}

// The version a row names: none where the file carries none (the listing
// writes "?" for a pack without one).
export function shownVersion(f: Pick<ContentFile, "version">): string {
  const v = (f.version ?? "").trim();
  return v === "?" ? "" : v;
}

// Whether two names read as one, as the player sees them: a modpack's
// installation often carries the pack's own name.
export function sameName(a: string, b: string): boolean {
  return a.trim().localeCompare(b.trim(), undefined, { sensitivity: "base" }) === 0;
}

// Rows by name, case-insensitively; a filter text matches name, file name or
// authors.
export function visibleRows(rows: ContentFile[], filter: string): ContentFile[] {
  const q = filter.trim().toLocaleLowerCase();
  return rows
    .filter((r) => !q || [displayName(r), r.filename, r.authors ?? ""].some((s) => s.toLocaleLowerCase().includes(q)))
    .sort((a, b) => displayName(a).localeCompare(displayName(b), undefined, { sensitivity: "base" }));
}

// Updates keyed by the row they belong to; those whose row is gone are
// dropped.
export function updatesByRow(rows: ContentFile[], updates: ContentUpdate[]): Map<string, ContentUpdate> {
  const ids = new Set(rows.map((r) => r.id));
  return new Map(updates.filter((u) => ids.has(u.mod_id)).map((u) => [u.mod_id, u]));
}

// What an update check can honestly say about the rows still listed: the
// failed lookups, how many rows were looked up and how many were not, and
// whether everything is known to be up to date (nothing failed, nothing left
// unchecked, no update).
export interface CheckSummary {
  failed: ContentUpdateFailure[];
  lookedUp: number;
  unchecked: number;
  upToDate: boolean;
}

export function checkSummary(rows: ContentFile[], check: ContentUpdateCheck): CheckSummary {
  const ids = new Set(rows.map((r) => r.id));
  const unchecked = check.unchecked.filter((id) => ids.has(id)).length;
  const failed = check.failed.filter((f) => ids.has(f.mod_id));
  const updates = updatesByRow(rows, check.updates).size;
  return {
    failed,
    lookedUp: rows.length - unchecked,
    unchecked,
    upToDate: !failed.length && !unchecked && !updates,
  };
}

// The row's file to delete after its update came down as `newName`: the old
// one, unless the download replaced it under the same name.
export function staleAfterUpdate(oldName: string, newName: string): string | null {
  const base = (n: string) => n.replace(/\.disabled$/, "");
  return base(oldName) === base(newName) ? null : oldName;
}

// A progress event as a share of the whole (by its bytes where the batch
// knows them), or null while the total is unknown (or the operation is done).
export function progressPercent(p: ModDownloadProgress | null | undefined): number | null {
  if (!p || p.phase === "done") return null;
  if (p.bytes_total && p.bytes_total > 0) return Math.min(100, Math.round(((p.bytes ?? 0) / p.bytes_total) * 100));
  if (p.total <= 0) return null;
  return Math.min(100, Math.round((p.current / p.total) * 100));
}

// What holds a batch's transfers (a pack's or the game files'), as the key
// and arguments of its note: none while bytes move.
export type HeldNote = ["download.waiting"] | ["download.retrying", number, number];
export function heldNote(p: (Pick<ModDownloadProgress, "link" | "attempt" | "attempts"> & { phase: string }) | null | undefined): HeldNote | null {
  if (!p || p.phase === "done" || !p.link) return null;
  if (p.link === "retrying") return ["download.retrying", p.attempt ?? 0, p.attempts ?? 0];
  return ["download.waiting"];
}
