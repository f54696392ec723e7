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
