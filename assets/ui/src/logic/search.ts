// What the search page asks the catalogue commands, and how it reads their
// answers.
import type { Installation } from "../ipc/types";
import type { Language } from "../i18n";

export type Source = "modrinth" | "curseforge";
export type ProjectType = "mod" | "resourcepack" | "shader" | "modpack";
export const SOURCES: Source[] = ["modrinth", "curseforge"];
export const PROJECT_TYPES: ProjectType[] = ["mod", "resourcepack", "shader", "modpack"];
export const SORTS = ["relevance", "downloads", "follows", "updated", "newest"] as const;
export type Sort = (typeof SORTS)[number];
export const LOADERS = ["fabric", "forge", "neoforge", "quilt"] as const;
export const PAGE_SIZE = 20;

export interface SearchForm {
  source: Source;
  projectType: ProjectType;
  query: string;
  gameVersion: string;
  loader: string;
  category: string;
  sort: Sort;
  page: number;
}

// The arguments of search_modifications; an empty field is no filter.
// Only mods and modpacks are built for a loader.
export function searchArgs(f: SearchForm): Record<string, unknown> {
  const opt = (s: string) => (s.trim() ? s.trim() : null);
  return {
    source: f.source,
    projectType: f.projectType,
    offset: Math.max(0, f.page) * PAGE_SIZE,
    pageSize: PAGE_SIZE,
    searchFilter: opt(f.query),
    gameVersion: opt(f.gameVersion),
    modloader: takesLoader(f.projectType) ? opt(f.loader) : null,
    sort: f.sort,
    categories: f.category ? [f.category] : [],
    excludedCategories: [],
  };
}

export function takesLoader(t: ProjectType): boolean {
  return t === "mod" || t === "modpack";
}

export interface Pagination {
  offset: number;
  page_size: number;
  total_count: number;
}

// Pages of an answer: at least one, so that an empty answer still reads
// "1 of 1".
export function pageCount(p: Pagination | null | undefined): number {
  if (!p || p.total_count <= 0) return 1;
  return Math.max(1, Math.ceil(p.total_count / PAGE_SIZE));
}

// The folder a project type's download goes to (download_modification's
// "contentType").
export function contentTypeFor(t: ProjectType): string {
  return t === "resourcepack" ? "resourcepacks" : t === "shader" ? "shaders" : "mods";
}

// The arguments of download_modification for one hit into one installation:
// built for its game version, and for its loader when the hit is a mod.
export function downloadArgs(
  hit: { id: string; name: string; icon_url?: string | null; website_url?: string | null; author?: string | null },
  t: ProjectType,
  source: Source,
  inst: Installation,
): Record<string, unknown> {
  return {
    source,
    installationId: inst.id,
    modificationId: hit.id,
    modificationName: hit.name,
    gameVersion: inst.version,
    loader: t === "mod" && inst.modloader ? inst.modloader.type.toLowerCase() : null,
    iconUrl: hit.icon_url || null,
    websiteUrl: hit.website_url || null,
    contentType: contentTypeFor(t),
    author: hit.author || null,
  };
}

// The count a "{0, plural, …}" is chosen by when the number shown is
// shortened: "1,2 тыс." reads as thousands ("загрузок"), never as 1234
// ("загрузки").
export function shownCount(n: number): number {
  return n >= 1000 ? 1000 : Math.max(0, n);
}

// A count as people read it: 1234567 → "1.2M".
const SHORT_UNITS: Record<Language, string[]> = {
  "en-US": ["", "K", "M", "B"],
  "ru-RU": ["", " тыс.", " млн", " млрд"],
  "uk-UA": ["", " тис.", " млн", " млрд"],
  "de-DE": ["", " Tsd.", " Mio.", " Mrd."],
  "es-ES": ["", " mil", " M", " mil M"],
  "fr-FR": ["", " k", " M", " Md"],
};

export function shortCount(n: number, lang: Language): string {
  const units = SHORT_UNITS[lang] ?? SHORT_UNITS["ru-RU"];
  let v = Math.max(0, n);
  let u = 0;
  while (v >= 1000 && u < units.length - 1) {
    v /= 1000;
    u++;
  }
  const digits = u === 0 || v >= 10 ? 0 : 1;
  return `${v.toLocaleString(lang, { maximumFractionDigits: digits })}${units[u]}`;
}

// The filters a search into `inst` starts from: its game version, and its
// loader where the project type is built for one.
export function filtersFor(inst: Installation, t: ProjectType): Pick<SearchForm, "gameVersion" | "loader"> {
  const loader = inst.modloader ? inst.modloader.type.toLowerCase() : "";
  return { gameVersion: inst.version, loader: takesLoader(t) && (LOADERS as readonly string[]).includes(loader) ? loader : "" };
}

// Whether a hit is built for the installation: its game version, and for a
// mod its loader. A hit that names no versions or loaders is not judged.
export function fitOf(
  hit: { versions: string[]; loader: string[] },
  t: ProjectType,
  inst: Installation,
): { version: boolean; loader: boolean } {
  const version = hit.versions.length === 0 || hit.versions.includes(inst.version);
  const loaders = hit.loader.map((l) => l.toLowerCase()).filter((l) => (LOADERS as readonly string[]).includes(l));
  const own = inst.modloader?.type.toLowerCase() ?? "";
  const loader = t !== "mod" || loaders.length === 0 || (own !== "" && loaders.includes(own));
  return { version, loader };
}

// Whether the installation already holds a file of this project from this
// catalogue.
export function isInstalled(hit: { id: string }, source: Source, files: { project_id: string | null; source: string | null }[]): boolean {
  return files.some((f) => f.project_id === hit.id && (f.source ?? "").toLowerCase() === source);
}

// Loaders and shader loaders as their makers write them; the same in every
// language. A tag that is no loader reads with a capital first letter.
const LOADER_NAMES: Record<string, string> = {
  fabric: "Fabric",
  forge: "Forge",
  neoforge: "NeoForge",
  quilt: "Quilt",
  liteloader: "LiteLoader",
  iris: "Iris",
  optifine: "OptiFine",
  canvas: "Canvas",
  minecraft: "Minecraft",
};

export function loaderName(id: string): string {
  const known = LOADER_NAMES[id.toLowerCase()];
  if (known) return known;
  return id ? id[0].toUpperCase() + id.slice(1) : id;
}

// The game version a hit's line names: the filtered one when the hit is
// built for it, else its newest (the catalogue lists them oldest first).
export function shownGameVersion(versions: string[], filter: string): string {
  if (filter && versions.includes(filter)) return filter;
  return versions.length ? versions[versions.length - 1] : "";
}

// Why installing a hit into `inst` needs the player's word first: a mod into
// an installation without a loader (the game would not load it), or a hit
// not built for its game version (the newest file of another version comes).
// A mod not built for the installation's loader has no file to come at all.
export type Misfit = "noLoader" | "version" | "loader";

export function misfitOf(fit: { version: boolean; loader: boolean }, t: ProjectType, inst: Installation): Misfit | null {
  if (t === "mod" && !inst.modloader) return "noLoader";
  if (!fit.loader) return "loader";
  if (!fit.version) return "version";
  return null;
}

// What a hit's Install button does: install at once (primary), ask first
// (secondary), or nothing, because the hit is already there, nothing of it
// fits, or there is no installation to put it in.
export type HitAction = "install" | "ask" | "installed" | "unfit" | "none";

export function hitAction(t: ProjectType, inst: Installation | null, misfit: Misfit | null, installed: boolean): HitAction {
  if (t === "modpack") return "install";
  if (!inst) return "none";
  if (installed) return "installed";
  if (misfit === "loader") return "unfit";
  return misfit ? "ask" : "install";
}

// The filters after the kind of project changes. A modpack becomes a new
// installation, so the target's version and loader stop filtering (a filter
// the player chose stays); back from modpacks, the target's filters return.
export function filtersOnKind(
  f: Pick<SearchForm, "projectType" | "gameVersion" | "loader">,
  to: ProjectType,
  inst: Installation | null,
): Pick<SearchForm, "projectType" | "gameVersion" | "loader"> {
  if (to === f.projectType || !inst) return { projectType: to, gameVersion: f.gameVersion, loader: f.loader };
  if (to === "modpack") {
    const own = filtersFor(inst, f.projectType);
    const ownLoader = filtersFor(inst, "mod").loader;
    return {
      projectType: to,
      gameVersion: f.gameVersion === own.gameVersion ? "" : f.gameVersion,
      loader: f.loader === own.loader || f.loader === ownLoader ? "" : f.loader,
    };
  }
  if (f.projectType === "modpack") return { projectType: to, ...filtersFor(inst, to) };
  return { projectType: to, gameVersion: f.gameVersion, loader: f.loader };
}

// One version of a project as get_modpack_versions lists it, newest first.
export interface ProjectVersion {
  id: string;
  version_type: string;
  game_versions: string[];
  loaders: string[];
}

// The version taken when none is named: the first release, else the first.
export function preferredVersion<V extends ProjectVersion>(versions: V[]): V | null {
  return versions.find((v) => v.version_type === "release") ?? versions[0] ?? null;
}

// The version download_modification takes for `inst`, as it asks the
// catalogue: the preferred one built for the installation's game version
// (and, for a mod, its loader); when none is, the preferred one of any game
// version. `other` says the game version is not the installation's.
export function versionToInstall<V extends ProjectVersion>(
  versions: V[],
  t: ProjectType,
  inst: Installation,
): { version: V; other: boolean } | null {
  const args = downloadArgs({ id: "", name: "" }, t, "modrinth", inst);
  const loader = typeof args.loader === "string" ? args.loader : null;
  const forLoader = loader ? versions.filter((v) => v.loaders.some((l) => l.toLowerCase() === loader)) : versions;
  const own = preferredVersion(forLoader.filter((v) => v.game_versions.includes(inst.version)));
  if (own) return { version: own, other: false };
  const any = preferredVersion(forLoader);
  return any ? { version: any, other: true } : null;
}
