// The social service's answers as the pages read them. The launcher hands
// them on untouched and the service shapes them, so every reader here takes
// the usual spellings of a field and never trusts a type.

type Obj = Record<string, unknown>;

const obj = (v: unknown): Obj | null => (v && typeof v === "object" && !Array.isArray(v) ? (v as Obj) : null);

// The first string (or number, as text) under one of `keys`.
export function str(o: unknown, ...keys: string[]): string {
  const r = obj(o);
  if (!r) return "";
  for (const k of keys) {
    const v = r[k];
    if (typeof v === "string" && v) return v;
    if (typeof v === "number" && Number.isFinite(v)) return String(v);
  }
  return "";
}

export function num(o: unknown, ...keys: string[]): number | null {
  const r = obj(o);
  if (!r) return null;
  for (const k of keys) {
    const v = r[k];
    if (typeof v === "number" && Number.isFinite(v)) return v;
    if (Array.isArray(v)) return v.length;
  }
  return null;
}

export function flag(o: unknown, ...keys: string[]): boolean | null {
  const r = obj(o);
  if (!r) return null;
  for (const k of keys) if (typeof r[k] === "boolean") return r[k] as boolean;
  return null;
}

// One page of any list answer: a bare array, or an object holding the list
// and perhaps the cursor of the next page.
export interface Page {
  items: unknown[];
  next: string | null;
}

export function pageOf(answer: unknown): Page {
  if (Array.isArray(answer)) return { items: answer, next: null };
  const r = obj(answer);
  if (!r) return { items: [], next: null };
  const list = ["items", "content", "data", "results", "comments", "profiles", "posts", "tags", "users"].map((k) => r[k]).find(Array.isArray);
  const next = str(r, "nextCursor", "next_cursor", "cursor");
  return { items: (list as unknown[] | undefined) ?? [], next: next || null };
}

// The items of `more` after those of `shown`, without the ones already shown.
export function appendPage<T>(shown: T[], more: T[], key: (item: T) => string): T[] {
  const seen = new Set(shown.map(key).filter(Boolean));
  return [...shown, ...more.filter((i) => !key(i) || !seen.has(key(i)))];
}

export interface Person {
  nickname: string;
  name: string;
  bio: string;
  followers: number | null;
  following: number | null;
  posts: number | null;
  // Whether the signed-in player follows them; null when not said.
  followed: boolean | null;
}

export function personOf(p: unknown): Person {
  const inner = obj(obj(p)?.profile) ?? obj(obj(p)?.user) ?? p;
  const nickname = str(inner, "nickname", "username", "login", "handle", "name");
  return {
    nickname,
    name: str(inner, "displayName", "display_name", "name", "nickname") || nickname,
    bio: str(inner, "bio", "about", "description", "status"),
    followers: num(inner, "followersCount", "followers_count", "followers"),
    following: num(inner, "followingCount", "following_count", "followingTotal", "following"),
    posts: num(inner, "postsCount", "posts_count", "postCount"),
    followed: flag(inner, "isFollowing", "is_following", "followedByMe", "followed", "following"),
  };
}

export interface Post {
  id: string;
  author: string;
  authorName: string;
  text: string;
  tags: string[];
  createdAt: string;
  likes: number | null;
  liked: boolean;
  bookmarked: boolean;
  comments: number | null;
  views: number | null;
  own: boolean | null;
}

function authorOf(o: unknown): { nickname: string; name: string } {
  const r = obj(o);
  const a = r?.author ?? r?.user ?? r?.profile;
  if (obj(a)) {
    const p = personOf(a);
    return { nickname: p.nickname, name: p.name };
  }
  const nickname = (typeof a === "string" && a) || str(r, "authorNickname", "author_nickname", "nickname", "username");
  return { nickname, name: str(r, "authorName", "author_name", "displayName") || nickname };
}

function tagList(v: unknown): string[] {
  if (!Array.isArray(v)) return [];
  return v.map((t) => (typeof t === "string" ? t : str(t, "tag", "name", "slug"))).filter(Boolean);
}

export function postOf(p: unknown): Post {
  const r = obj(p) ?? {};
  const author = authorOf(r);
  return {
    id: str(r, "id", "postId", "uuid", "_id"),
    author: author.nickname,
    authorName: author.name,
    text: str(r, "text", "content", "body", "message", "title"),
    tags: tagList(r.tags),
    createdAt: str(r, "createdAt", "created_at", "publishedAt", "date"),
    likes: num(r, "likeCount", "likesCount", "like_count", "likes"),
    liked: flag(r, "liked", "likedByMe", "isLiked", "is_liked") ?? false,
    bookmarked: flag(r, "bookmarked", "bookmarkedByMe", "isBookmarked", "is_bookmarked") ?? false,
    comments: num(r, "commentCount", "commentsCount", "comment_count", "comments"),
    views: num(r, "viewCount", "viewsCount", "view_count", "views"),
    own: flag(r, "mine", "isMine", "own", "isOwn", "canDelete", "can_delete"),
  };
}

export interface Comment {
  id: string;
  author: string;
  authorName: string;
  text: string;
  createdAt: string;
  own: boolean | null;
}

export function commentOf(c: unknown): Comment {
  const r = obj(c) ?? {};
  const author = authorOf(r);
  return {
    id: str(r, "id", "commentId", "uuid", "_id"),
    author: author.nickname,
    authorName: author.name,
    text: str(r, "text", "content", "body", "message"),
    createdAt: str(r, "createdAt", "created_at", "date"),
    own: flag(r, "mine", "isMine", "own", "isOwn", "canDelete", "can_delete"),
  };
}

// Whether the signed-in player wrote it: the service's own word when it
// gives one, else the author's nickname against the player's.
export function isOwn(item: { own: boolean | null; author: string }, me: string | null | undefined): boolean {
  if (item.own !== null) return item.own;
  return !!me && !!item.author && item.author.toLowerCase() === me.toLowerCase();
}

// The post as shown once the player's like is changed.
export function withLike(post: Post, liked: boolean): Post {
  if (post.liked === liked) return post;
  const likes = post.likes === null ? null : Math.max(0, post.likes + (liked ? 1 : -1));
  return { ...post, liked, likes };
}

export function withCommentCount(post: Post, delta: number): Post {
  return post.comments === null ? post : { ...post, comments: Math.max(0, post.comments + delta) };
}

export const MAX_POST = 5000;
export const MAX_COMMENT = 1000;

// The "#tags" of a text, once each, in the order written, without "#".
export function tagsIn(text: string): string[] {
  const out: string[] = [];
  for (const m of text.matchAll(/(^|[^\p{L}\p{N}_&])#([\p{L}\p{N}_-]{1,40})/gu)) {
    const tag = m[2].toLowerCase();
    if (!out.includes(tag)) out.push(tag);
  }
  return out;
}

// What a new post sends, or the key of what is wrong with the text.
export function newPost(text: string): { post: { text: string; tags: string[] } } | { problem: "social.postEmpty" | "social.postTooLong" } {
  const body = text.trim();
  if (!body) return { problem: "social.postEmpty" };
  if ([...body].length > MAX_POST) return { problem: "social.postTooLong" };
  return { post: { text: body, tags: tagsIn(body) } };
}

export function newComment(text: string): { text: string } | { problem: "social.commentEmpty" | "social.commentTooLong" } {
  const body = text.trim();
  if (!body) return { problem: "social.commentEmpty" };
  if ([...body].length > MAX_COMMENT) return { problem: "social.commentTooLong" };
  return { text: body };
}

export interface Tag {
  tag: string;
  count: number | null;
}

export function tagsOf(answer: unknown): Tag[] {
  return pageOf(answer)
    .items.map((t) => (typeof t === "string" ? { tag: t, count: null } : { tag: str(t, "tag", "name", "slug"), count: num(t, "count", "posts", "postCount", "uses") }))
    .filter((t) => t.tag)
    .map((t) => ({ ...t, tag: t.tag.replace(/^#/, "") }));
}

// The player's report on an item: its state as the service names it, or
// null when there is none.
export function reportOf(answer: unknown): { status: string } | null {
  const r = obj(answer);
  if (!r) return null;
  return { status: str(r, "status", "state", "resolution") || "pending" };
}

// The reasons a player can give; the service reads them as these words.
export const REPORT_REASONS = ["spam", "abuse", "nsfw", "stolen", "other"] as const;
export type ReportReason = (typeof REPORT_REASONS)[number];

export interface ReportArgs {
  reasons: string[];
  stolenFrom?: string;
  comment?: string;
}

export function reportArgs(reasons: readonly string[], stolenFrom: string, comment: string): ReportArgs | { problem: "social.reportNoReason" | "social.reportNoSource" } {
  if (!reasons.length) return { problem: "social.reportNoReason" };
  const out: ReportArgs = { reasons: [...reasons] };
  if (reasons.includes("stolen")) {
    if (!stolenFrom.trim()) return { problem: "social.reportNoSource" };
    out.stolenFrom = stolenFrom.trim();
  }
  if (comment.trim()) out.comment = comment.trim();
  return out;
}

// What a profile edit sends: the fields the player can change, trimmed.
export function profileEdit(name: string, bio: string): { displayName: string; bio: string } | { problem: "social.nameTooLong" | "social.bioTooLong" } {
  const displayName = name.trim();
  if ([...displayName].length > 64) return { problem: "social.nameTooLong" };
  if ([...bio.trim()].length > 500) return { problem: "social.bioTooLong" };
  return { displayName, bio: bio.trim() };
}

// A time of the service as the page shows it; the text itself when it is no date.
export function when(iso: string, lang: string): string {
  if (!iso) return "";
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return iso.slice(0, 40);
  return new Intl.DateTimeFormat(lang, { dateStyle: "medium", timeStyle: "short" }).format(d);
}
