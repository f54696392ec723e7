// The server catalogue's records as the servers tab reads them. The service
// decides the shape of its records and of its page object; these readers
// take the usual spellings and leave out what they do not find.

type Rec = Record<string, unknown>;

const isRec = (v: unknown): v is Rec => !!v && typeof v === "object" && !Array.isArray(v);

function str(v: unknown): string {
  if (typeof v === "string") return v.trim();
  if (typeof v === "number" && Number.isFinite(v)) return String(v);
  return "";
}

function first(o: Rec, ...keys: string[]): string {
  for (const k of keys) {
    const s = str(o[k]);
    if (s) return s;
  }
  return "";
}

function count(v: unknown): number | null {
  const n = typeof v === "string" && v.trim() !== "" ? Number(v) : v;
  return typeof n === "number" && Number.isFinite(n) && n >= 0 ? Math.floor(n) : null;
}

function firstCount(o: Rec, ...keys: string[]): number | null {
  for (const k of keys) {
    const n = count(o[k]);
    if (n !== null) return n;
  }
  return null;
}

// Only web addresses are offered as links: anything else ("javascript:",
// "file:") stays text.
export function webUrl(v: unknown): string | null {
  const s = str(v);
  return /^https?:\/\/[^\s/]+/i.test(s) ? s : null;
}

export interface ServerInfo {
  id: string;
  name: string;
  // What the game is told to join: the host, with the port when not the default.
  address: string;
  description: string;
  versions: string[];
  online: number | null;
  max: number | null;
  tags: string[];
  website: string | null;
}

function words(v: unknown): string[] {
  if (Array.isArray(v))
    return v.map((x) => (isRec(x) ? first(x, "name", "title", "label", "value", "id") : str(x))).filter(Boolean);
  const s = str(v);
  return s ? s.split(/\s*,\s*/).filter(Boolean) : [];
}

export function serverInfo(record: unknown): ServerInfo {
  const o = isRec(record) ? record : {};
  const host = first(o, "address", "ip", "host", "hostname", "serverAddress", "server_address");
  const port = firstCount(o, "port");
  const address = host && port !== null && port !== 25565 && !/:\d+$/.test(host) ? `${host}:${port}` : host;
  const players = isRec(o.players) ? o.players : {};
  const versions = words(o.versions ?? o.gameVersions ?? o.game_versions);
  const version = first(o, "version", "gameVersion", "game_version");
  return {
    id: first(o, "id", "uuid", "slug"),
    name: first(o, "name", "title") || host,
    address,
    description: first(o, "description", "shortDescription", "short_description", "summary"),
    versions: versions.length ? versions : version ? [version] : [],
    online: firstCount(o, "online", "onlinePlayers", "online_players", "playersOnline", "players_online") ?? firstCount(players, "online"),
    max: firstCount(o, "maxPlayers", "max_players", "slots") ?? firstCount(players, "max"),
    tags: words(o.tags ?? o.categories ?? o.modes),
    website: webUrl(o.website ?? o.websiteUrl ?? o.website_url ?? o.site ?? o.url),
  };
}

// The whole record of `details` over the list's record: the details know more.
export function mergedInfo(listed: unknown, details: unknown): ServerInfo {
  const a = serverInfo(listed);
  if (!isRec(details)) return a;
  const b = serverInfo(details);
  return {
    id: a.id || b.id,
    name: b.name || a.name,
    address: b.address || a.address,
    description: b.description.length > a.description.length ? b.description : a.description,
    versions: b.versions.length ? b.versions : a.versions,
    online: b.online ?? a.online,
    max: b.max ?? a.max,
    tags: b.tags.length ? b.tags : a.tags,
    website: b.website ?? a.website,
  };
}

export interface RuleItem {
  title: string;
  text: string;
}

// The rules as the service lists them: texts, or records with a title and a text.
export function ruleItems(rules: unknown): RuleItem[] {
  if (!Array.isArray(rules)) return [];
  const out: RuleItem[] = [];
  for (const r of rules) {
    if (isRec(r)) {
      const title = first(r, "title", "name", "header");
      const text = first(r, "text", "description", "content", "body", "rule");
      if (title || text) out.push({ title, text: text === title ? "" : text });
    } else if (str(r)) out.push({ title: "", text: str(r) });
  }
  return out;
}

export interface CatalogPaging {
  // The page shown, counted from 0 as the service counts.
  index: number;
  // The number of pages when the service says; null when it does not.
  count: number | null;
  hasNext: boolean;
}

// Where the catalogue stands: from the service's page object where it tells
// ("number"/"totalPages" and their kin), else from a full page meaning that
// more may follow.
export function catalogPaging(page: unknown, shown: number, size: number, asked: number): CatalogPaging {
  const p = isRec(page) ? page : {};
  const index = firstCount(p, "number", "page", "current", "index") ?? asked;
  let pages = firstCount(p, "totalPages", "total_pages", "pageCount", "page_count", "pages");
  if (pages === null) {
    const total = firstCount(p, "totalElements", "total_elements", "total", "totalItems", "count");
    const per = firstCount(p, "size", "pageSize", "page_size") || size;
    if (total !== null && per > 0) pages = Math.ceil(total / per);
  }
  const last = typeof p.last === "boolean" ? p.last : null;
  const hasNext = last !== null ? !last : pages !== null ? index + 1 < pages : shown >= size && shown > 0;
  return { index, count: pages, hasNext };
}

// The installation a join starts or adds to: the player's choice while it is
// listed, else the current one, else the first. The list may arrive after
// the dialog opened (it comes with the launcher's start).
export function joinTarget(list: readonly { id: string }[], chosen: string | null, current: string | null): string {
  for (const id of [chosen, current]) if (id !== null && list.some((i) => i.id === id)) return id;
  return list[0]?.id ?? "";
}
