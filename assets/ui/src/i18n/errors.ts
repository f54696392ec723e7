// Failures as the player reads them. The native side answers with display
// texts written for logs ("Version manifest: request to http://… failed after
// 2 attempts: … Couldn't connect to server") and, beside them, the failure's
// kind where it knows it; the page says what kind of failure it was and what
// to do, in its own language, and keeps the native text, cleaned of secrets,
// for "Details". The wording tables below are the fallback for answers that
// come without a kind: fixed sentences and texts relayed from outside.
import { answerText, isAnswerKey, translate, type Language } from "./translate";
import type { TextKey } from "./strings";

export type ErrorKind =
  | "key"
  | "signIn"
  | "gameStart"
  | "gameCrash"
  | "modConflict"
  | "sessionExpired"
  | "cancelled"
  | "notConfigured"
  | "offline"
  | "timeout"
  | "slow"
  | "refused"
  | "broken"
  | "unresolved"
  | "lookupTimeout"
  | "proxyRefused"
  | "unreadable"
  | "http"
  | "disk"
  | "permission"
  | "file"
  | "invalid"
  | "unsupported"
  | "damaged"
  | "missing"
  | "program"
  | "native"
  | "unknown";

export interface PresentedError {
  kind: ErrorKind;
  // The sentence shown: what happened and what to do.
  text: string;
  // The native text without secrets, for "Details"; null when the sentence says it all.
  details: string | null;
  status?: number;
}

// The launch's own verdicts, which come in Russian and quote the game's
// output; the argument is the exit code or the account's name.
const GAME: [ErrorKind, TextKey, RegExp][] = [
  ["modConflict", "err.game.modConflict", /^Моды несовместимы друг с другом/],
  ["gameStart", "err.game.start", /^Игра не смогла запуститься \(код выхода: ([^)]*)\)/],
  ["gameCrash", "err.game.crash", /^Игра аварийно завершилась \(код выхода: ([^)]*)\)/],
  ["sessionExpired", "err.game.sessionExpired", /^Сессия аккаунта (.+?) истекла/],
];

// Refusals of the account list, the skin lookup and the skin library, fixed
// Russian sentences said in the page's language; arguments from the groups.
const FIXED: [TextKey, RegExp][] = [
  ["acc.rename.taken", /^Аккаунт с таким именем уже существует$/],
  ["acc.rename.notOffline", /^Нельзя переименовать Microsoft аккаунт$/],
  ["acc.rename.gone", /^Аккаунт не найден$/],
  ["skins.error.noMicrosoft", /^Microsoft аккаунт не найден$/],
  ["skins.lookup.notFound", /^Скин по данному нику или ссылке не найден$/],
  ["skins.error.savedGone", /^Скин не найден$/],
  ["skins.error.notPng", /^Файл не является PNG$/],
  ["skins.error.size", /^Скин должен быть 64×64 или 64×32 пикселя \(получено (\d+)×(\d+)\)$/],
];

// The kinds read from the wording of texts that come from outside (a
// library's or a server's message, relayed without a kind), most telling
// first: a launch that failed because its download could not connect is a
// connection failure, whatever step it names. The native side's own
// failures come with their kind.
const KINDS: [WordedKind, RegExp][] = [
  ["cancelled", /^\s*(cancell?ed|canceled)\.?\s*$|operation (was )?cancell?ed|operation aborted/i],
  ["offline", /network is unreachable|no route to host/i],
  ["lookupTimeout", /resolving timed out|was not looked up in time/i],
  ["unresolved", /could(n't| not) resolve (host|proxy)|name or service not known|temporary failure in name resolution|getaddrinfo|nodename nor servname/i],
  ["proxyRefused", /\bproxy\b.* refused the sign-in|407 proxy authentication required/i],
  // The HTTP client's low-speed floor: the server answers, but only a trickle.
  ["slow", /the server is too slow|operation too slow/i],
  ["timeout", /timed out|timeout was reached|\btimeout\b/i],
  ["broken", /connection reset|connection was reset|empty reply from server|the server sent no response|recv failure|send failure|broken pipe|broke off|transferred a partial file/i],
  ["refused", /couldn't connect to server|could not connect|connection refused|failed to connect to|ssl connect error|ssl certificate problem|connect to .* failed/i],
  ["unreadable", /failed to parse .* response|\| body: |missing field `|unexpected response content/i],
];

type WordedKind = "cancelled" | "offline" | "lookupTimeout" | "unresolved" | "proxyRefused" | "slow" | "timeout" | "broken" | "refused" | "unreadable";

// The host a kindless lookup or proxy failure names in its wording.
const WORDED_HOST = /could(?:n't| not) resolve (?:host|proxy): ([^\s,;:()]+)|the name (\S+) was not looked up in time|the proxy (\S+) refused the sign-in/i;

const HTTP = /\bHTTP(?: status)? (\d{3})\b|\bstatus (\d{3})\b/i;

// The kinds the native side sends beside its text (src/platform/error.hpp).
type SentKind = "cancelled" | "notConfigured" | "offline" | "timeout" | "slow" | "refused" | "broken" | "unresolved" | "lookupTimeout" | "proxyRefused" | "unreadable" | "http" | "disk" | "permission" | "file" | "invalid" | "unsupported" | "damaged" | "missing" | "program";
const SENT_KINDS: readonly string[] = ["cancelled", "notConfigured", "offline", "timeout", "slow", "refused", "broken", "unresolved", "lookupTimeout", "proxyRefused", "unreadable", "http", "disk", "permission", "file", "invalid", "unsupported", "damaged", "missing", "program"];

// The kinds whose sentence names the host they are about, when it is known.
const HOST_KINDS: readonly string[] = ["unresolved", "lookupTimeout", "proxyRefused"];

interface Sent {
  kind: SentKind;
  status?: number;
  // The file the failure is about, when the answer names one.
  subject?: string;
  // The host a name lookup or the proxy's refusal is about, or the server
  // whose answer failed (a status, a reply that does not read).
  host?: string;
  // A modpack archive's own failure (marked by ofPackArchive).
  archive?: boolean;
}

// A subject longer than this is cut: it stands inside a sentence.
const MAX_SUBJECT = 120;

// The kind a rejected command carries (a CommandError, or the bridge's
// { message, kind, status, subject }), if any.
function sentKind(value: unknown): Sent | null {
  if (!value || typeof value !== "object") return null;
  const v = value as { kind?: unknown; status?: unknown; subject?: unknown; host?: unknown; archive?: unknown };
  if (typeof v.kind !== "string" || !SENT_KINDS.includes(v.kind)) return null;
  return {
    kind: v.kind as SentKind,
    status: typeof v.status === "number" ? v.status : undefined,
    subject: bounded(v.subject),
    host: bounded(v.host),
    archive: v.archive === true || undefined,
  };
}

// A name that stands inside a sentence, cut when it is too long.
function bounded(value: unknown): string | undefined {
  const text = typeof value === "string" ? value.trim() : "";
  if (!text) return undefined;
  return text.length > MAX_SUBJECT ? text.slice(0, MAX_SUBJECT) + "…" : text;
}

// The sentence of a kind, naming its host where the kind has one.
function kindText(lang: Language, kind: SentKind | WordedKind, host: string | undefined): string {
  if (host && HOST_KINDS.includes(kind)) return translate(lang, `err.${kind}.host` as TextKey, host);
  return translate(lang, `err.${kind}` as TextKey);
}

// The failure of a call that reads a modpack archive: a damaged one that
// names no file inside the pack is the archive itself, said in its own words.
export function ofPackArchive(e: unknown): unknown {
  const sent = sentKind(e);
  if (sent?.kind !== "damaged" || sent.subject) return e;
  return { message: rawText(e), kind: "damaged", archive: true };
}

// A sentence about the server a failed answer came from, when the answer
// names one and no file: the lookup kinds name their host themselves.
function atHost(lang: Language, sent: Sent, text: string): string {
  return sent.host && !sent.subject && !HOST_KINDS.includes(sent.kind) ? translate(lang, "err.atHost", sent.host, text) : text;
}

function fromKind(lang: Language, sent: Sent, details: string | null): PresentedError | null {
  const { subject } = sent;
  if (sent.kind === "http") {
    if (sent.status === undefined || sent.status < 400) return null;
    const key = httpKey(sent.status);
    const text = !subject
      ? translate(lang, key, sent.status)
      : key === "err.http.notFound"
        ? translate(lang, "err.http.notFoundOf", sent.status, subject)
        : translate(lang, "err.about", subject, translate(lang, key, sent.status));
    return { kind: "http", status: sent.status, text: atHost(lang, sent, text), details };
  }
  const text = sent.kind === "damaged" && sent.archive ? translate(lang, "err.damagedArchive") : kindText(lang, sent.kind, sent.host);
  if (sent.kind === "cancelled") return { kind: sent.kind, text, details };
  return { kind: sent.kind, text: subject ? translate(lang, "err.about", subject, text) : atHost(lang, sent, text), details };
}

// Test builds say which answers still came without a kind, so that the
// wording tables can shrink.
const TEST_BUILD = (import.meta as { env?: { MODE?: string } }).env?.MODE === "test";
function noteKindless(raw: string): void {
  if (TEST_BUILD) console.warn(`presentError: an answer without a kind, read by its wording: ${raw.slice(0, 200)}`);
}

function httpKey(status: number): TextKey {
  if (status === 401 || status === 403) return "err.http.auth";
  if (status === 404 || status === 410) return "err.http.notFound";
  if (status === 429) return "err.http.tooMany";
  if (status >= 500) return "err.http.server";
  return "err.http.other";
}

const SIGN_IN_KEYS = /^(social|lobby|skins)\.error\.signInRequired$/;

// The kinds of the native side's own sentences that the page acts on.
const REASON_KINDS: Partial<Record<string, ErrorKind>> = {
  "err.game.sessionExpired": "sessionExpired",
  "err.account.signInAgain": "sessionExpired",
};

// The native side's own sentences that say all there is, what to do
// included: the failure's kind is said by the sentence, and a cause's
// sentence after it ("try again later") would only contradict it.
const WHOLE_REASONS: readonly string[] = [
  "err.installationGone",
  "err.versionMissing",
  "err.versionFileDamaged",
  "err.start.optifineInstaller",
  "err.account.signInAgain",
];

// Answers that say themselves what comes next (the launcher tries again by
// itself): their cause is told by its kind alone, without a sentence's own
// "try again".
const CAUSE_ONLY: Partial<Record<string, (kind: ErrorKind) => TextKey>> = {
  "versions.loadingFailed": (kind) => {
    const known = ["offline", "refused", "timeout", "slow", "broken", "unresolved", "lookupTimeout", "proxyRefused", "http", "unreadable"];
    return `versions.cause.${known.includes(kind) ? kind : "other"}` as TextKey;
  },
};

// The page's sentence for a failure the native side named one for
// ("err.start.optifineList|1.20.1"), if it did and the page has it.
function reasonOf(lang: Language, value: unknown): string | null {
  if (!value || typeof value !== "object") return null;
  const reason = (value as { reason?: unknown }).reason;
  return typeof reason === "string" && isAnswerKey(lang, reason) ? reason : null;
}

// The raw answer of a rejected command: a CommandError's value, an error
// record's message (a "game:error" event's too), or the text itself.
export function rawText(value: unknown): string {
  if (value instanceof Error && "value" in value) value = (value as { value: unknown }).value;
  if (value instanceof Error) return value.message;
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && typeof (value as { message?: unknown }).message === "string")
    return (value as { message: string }).message;
  try {
    return JSON.stringify(value) ?? String(value);
  } catch {
    return String(value);
  }
}

// A native text the player can read as it is: short, one sentence in the
// page's script, with no address, body or code in it.
function readable(lang: Language, text: string): boolean {
  if (text.length > 160 || /[{}[\]|`<>\\]|:\/\/|\n/.test(text)) return false;
  const cyrillic = /[А-Яа-яЁёІіЇїЄєҐґ]/.test(text);
  // Native texts are Russian or English: another window says them in its
  // own words and keeps them for the details.
  if (lang === "ru-RU") return cyrillic && !/[A-Za-z]{4,}/.test(text);
  if (lang === "uk-UA") return cyrillic && !/[A-Za-z]{4,}/.test(text) && !/[ЫыЭэЁёЪъ]/.test(text) && /[ІіЇїЄєҐґ]/.test(text);
  return lang === "en-US" && !cyrillic;
}

// Whether a key's argument is a native text rather than a value the key
// names: one the presenter knows the kind of, one with an address, a body or
// the "step: cause" of a native message, or one too long for a name.
function nativeArgument(lang: Language, arg: string, sent: Sent | null): boolean {
  if (arg.length > 200 || /:\/\/|[{}]/.test(arg)) return true;
  if (/\S: \S/.test(arg) && arg.trim().split(/\s+/).length >= 4) return true;
  if (!arg.trim()) return false;
  if (isAnswerKey(lang, arg)) return true;
  const kind = present(lang, sent ? { message: arg, ...sent } : arg, false).kind;
  return kind !== "native" && kind !== "unknown";
}

export function presentError(lang: Language, value: unknown): PresentedError {
  return present(lang, value, true);
}

function present(lang: Language, value: unknown, top: boolean): PresentedError {
  const raw = rawText(value);
  const key = raw.split("|")[0];
  const sent = sentKind(value);
  if (isAnswerKey(lang, raw)) {
    // An argument that carries a native text (a failure's cause) is said in
    // plain words too, by the answer's kind where it came with one, the text
    // itself kept for the details; a name or a number stays as it is. The
    // kind is the cause's, and a key names its cause last; a file that the
    // key names in another place is not named again.
    const args = raw.split("|").slice(1);
    const plain = args.map((a, i) => {
      const named = sent?.subject !== undefined && args.some((b, j) => j !== i && b === sent.subject);
      const own = i === args.length - 1 && sent ? { ...sent, subject: named ? undefined : sent.subject } : null;
      if (!nativeArgument(lang, a, own)) return a;
      const cause = present(lang, own ? { message: a, ...own } : a, false);
      const causeOnly = CAUSE_ONLY[key];
      return causeOnly ? translate(lang, causeOnly(cause.kind), cause.status ?? "") : cause.text;
    });
    const changed = plain.some((a, i) => a !== args[i]);
    return {
      kind: SIGN_IN_KEYS.test(key) ? "signIn" : "key",
      text: answerText(lang, [key, ...plain].join("|")),
      details: changed ? scrub(args.join("\n")) : null,
    };
  }
  const reason = reasonOf(lang, value);
  if (reason) {
    // Its own sentence, then what its cause was, where the answer gave
    // the cause's kind; the native text stays behind "Details".
    const details = scrub(raw) || null;
    const whole = WHOLE_REASONS.includes(reason.split("|")[0]);
    const cause = sent && !whole ? fromKind(lang, { ...sent, subject: undefined }, details) : null;
    if (cause?.kind === "cancelled") return cause;
    const own = answerText(lang, reason);
    return {
      kind: REASON_KINDS[reason.split("|")[0]] ?? (whole ? sent?.kind : cause?.kind) ?? "key",
      text: cause ? translate(lang, "err.withCause", own, cause.text) : own,
      details,
      ...(cause?.status !== undefined ? { status: cause.status } : {}),
    };
  }
  for (const [text, re] of FIXED) {
    const m = re.exec(raw.trim());
    if (m) return { kind: "key", text: translate(lang, text, ...m.slice(1)), details: null };
  }
  const details = scrub(raw) || null;
  for (const [kind, text, re] of GAME) {
    const m = re.exec(raw);
    if (!m) continue;
    // The verdict is the sentence; the details keep only the game's own lines.
    const lines = raw.includes("\n\n") ? scrub(raw.slice(raw.indexOf("\n\n") + 2)) || null : null;
    return { kind, text: translate(lang, text, m[1] === "неизвестен" ? translate(lang, "err.game.unknownCode") : m[1] ?? ""), details: lines };
  }
  if (sent) {
    const p = fromKind(lang, sent, details);
    if (p) return p;
  } else if (top) {
    noteKindless(raw);
  }
  for (const [kind, re] of KINDS) {
    if (!re.test(raw)) continue;
    const named = WORDED_HOST.exec(raw);
    const host = named ? bounded(named[1] ?? named[2] ?? named[3]) : undefined;
    return { kind, text: kindText(lang, kind, host), details };
  }
  const http = HTTP.exec(raw);
  if (http) {
    const status = Number(http[1] ?? http[2]);
    if (status >= 400) return { kind: "http", status, text: translate(lang, httpKey(status), status), details };
  }
  if (readable(lang, raw.trim()) && raw.trim()) return { kind: "native", text: scrub(raw.trim()), details: null };
  return { kind: "unknown", text: translate(lang, "err.unknown"), details };
}

export const NETWORK_KINDS: readonly ErrorKind[] = ["offline", "timeout", "slow", "refused", "broken", "unresolved", "lookupTimeout", "proxyRefused"];

// ---- secrets out of the details ------------------------------------------------

const MAX_DETAILS = 4000;
const SECRET_NAME = "access_?token|refresh_?token|id_?token|accessToken|refreshToken|idToken|token|code|client_secret|secret|password|passwd|api_?key|apiKey|x-api-key|assertion|session|ticket|signature|sig";
const SIGN_IN_URL = /(^|\.)(login\.live\.com|login\.microsoftonline\.com|login\.microsoft\.com|account\.live\.com)$|oauth|authori[sz]e|\/auth\b|\/login\b|\/token\b/i;

function scrubUrl(found: string): string {
  // Sentence punctuation after an address is not part of it.
  const tail = /[.,:;)]+$/.exec(found)?.[0] ?? "";
  const url = found.slice(0, found.length - tail.length);
  const m = /^([a-z][a-z0-9+.-]*:\/\/)(?:[^@/?#\s]*@)?([^/?#\s]*)([^?#\s]*)(\?[^#\s]*)?(#\S*)?$/i.exec(url);
  if (!m) return found;
  const [, scheme, host, path, query = "", fragment = ""] = m;
  if (SIGN_IN_URL.test(host) || SIGN_IN_URL.test(path)) return scheme + host + path + (query || fragment ? "?…" : "") + tail;
  const cleaned = query.replace(new RegExp(`([?&](?:${SECRET_NAME})=)[^&]*`, "gi"), "$1***");
  return scheme + host + path + cleaned + (fragment ? "#…" : "") + tail;
}

// The native text with user info, tokens, codes and sign-in addresses taken
// out, bounded in length.
export function scrub(text: string): string {
  let out = text
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]+/gi, scrubUrl)
    .replace(/\b(Bearer|Basic)\s+[A-Za-z0-9._~+/=-]+/gi, "$1 ***")
    .replace(/\beyJ[A-Za-z0-9_-]{6,}(\.[A-Za-z0-9_-]*){1,2}/g, "***")
    .replace(new RegExp(`("(?:${SECRET_NAME})"\\s*:\\s*)"[^"]*"`, "gi"), '$1"***"')
    .replace(new RegExp(`\\b((?:${SECRET_NAME})=)[^\\s&"',;]+`, "gi"), "$1***");
  if (out.length > MAX_DETAILS) out = out.slice(0, MAX_DETAILS) + "…";
  return out.trim();
}
