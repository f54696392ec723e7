// The launcher's state as the pages share it, kept current by its events.
import { computed, signal } from "@preact/signals";
import { invoke, listen } from "./ipc/client";
import type { Account, CatalogueVersion, CommonConfig, Compatibility, GameState, Installation, LobbySnapshot, ModDownloadProgress, Progress, SkippedFile, VersionList } from "./ipc/types";
import { language, normalizeLanguage, presented } from "./i18n";
import type { ErrorKind } from "./i18n/errors";
import { catalogueWaitOf, type CatalogueWait } from "./logic/catalogue";
import { announceLanguage } from "./i18n/follow";
import { modSyncStep, noModSync, type ModSync } from "./logic/coop";
import { keepsGoing, progressMoved, RateMeter } from "./logic/play";
import { blame, causeLines, endedBy, follow, NO_LAUNCHES, NO_OUTPUT, noteLine, type GameOutput, type LaunchEvent, type Runs, withRunning } from "./logic/running";

export const started = signal(false);
export const config = signal<CommonConfig | null>(null);
export const installations = signal<Installation[]>([]);
export const currentInstallationId = signal<string | null>(null);
export const accounts = signal<Account[]>([]);
export const currentAccount = signal<Account | null>(null);
export const catalogue = signal<VersionList | null>(null);
// Why the game versions are not listed yet; null once they are.
export const catalogueWait = signal<CatalogueWait | null>({ state: "loading" });
// What the start is busy with while the page waits for it.
export const startStep = signal<{ step: string; seq: number } | null>(null);
export function followStartStep(s: { step: string; seq: number } | null | undefined): void {
  if (s && typeof s.step === "string" && (!startStep.value || s.seq >= startStep.value.seq)) startStep.value = s;
}
export const gameStates = signal<Record<string, GameState>>({});
export const progress = signal<Progress | null>(null);
export const speed = signal(0);
// When the download last moved (performance.now()), when it last moved at
// more than a crawl, and a clock that ticks each second only while a
// download runs, so a stall can be told.
export const progressMovedAt = signal(0);
export const progressBriskAt = signal(0);
export const clock = signal(0);
// The games that run, by installation, from their start to their end: a
// loaded game leaves its launch state Idle.
export const runningGames = signal<Runs>({});
// The installation launched last, and whether its game got to run: a failed
// launch offers the logs folder only when there is a game's log to read.
export const lastLaunch = signal<{ id: string; ran: boolean } | null>(null);

// A launch that failed or a game that crashed, shown beside the Play of its
// installation until dismissed: the native text (or the rejected answer), or
// a sentence of the page's own; whether the game got to run, so that its
// logs, crash reports and console help; and which game's output tells why.
export interface GameFailure {
  key: number;
  error?: unknown;
  text?: string;
  installation: string | null;
  ran: boolean;
  run: number;
  // False while it is a guess which of several running games failed.
  settled?: boolean;
}
export const gameErrors = signal<GameFailure[]>([]);
// What the output of the game that ran last says about its failure; lines
// that come after the failure was told (the pipe drains after the exit)
// still count.
export const gameOutput = signal<{ run: number; out: GameOutput }>({ run: 0, out: NO_OUTPUT });
// The failures the launch tells once a game has ended: a crash, a start
// that failed in the game, mods that do not work together.
const GAME_END_KINDS: ErrorKind[] = ["gameCrash", "gameStart", "modConflict"];
let failureSeq = 0;
let runSeq = 0;
let output: GameOutput = NO_OUTPUT;

export function addGameFailure(f: Omit<GameFailure, "key" | "run" | "ran"> & { ran?: boolean }): void {
  if (!f.ran) f = { ...f, settled: true };
  const ran = f.ran ?? false;
  gameErrors.value = [...gameErrors.value, { ...f, ran, run: ran ? runSeq : 0, key: ++failureSeq }].slice(-3);
  if (ran) gameOutput.value = { run: runSeq, out: output };
}
export function dismissGameFailure(key: number): void {
  gameErrors.value = gameErrors.value.filter((f) => f.key !== key);
}
// The lines of the game's output that say why it failed; none for a launch
// whose game never ran.
export function failureCause(f: GameFailure): string[] {
  const o = gameOutput.value;
  return f.ran && o.run === f.run ? causeLines(o.out) : [];
}

let launches = NO_LAUNCHES;
// One event of the launches: the signals the pages read follow it.
export function followLaunch(e: LaunchEvent): void {
  // The end of a game names the one whose failure was told a moment ago.
  const ended = endedBy(launches, e);
  if (ended && gameErrors.value.some((f) => f.settled === false))
    gameErrors.value = gameErrors.value.map((f) => (f.settled === false ? { ...f, installation: ended, settled: true } : f));
  const next = follow(launches, e);
  if (e.kind === "state" && e.state === "Running") {
    runSeq++;
    output = NO_OUTPUT;
  }
  launches = next;
  if (gameStates.value !== next.states) gameStates.value = next.states;
  if (runningGames.value !== next.runs) runningGames.value = next.runs;
  if (lastLaunch.value !== next.last) lastLaunch.value = next.last;
}
// Content downloads, update checks and modpack steps under way, by their
// operation id; an operation leaves with its "done" event.
export const contentProgress = signal<Record<string, ModDownloadProgress>>({});
// The files the last modpack installation left out, until the player has read them.
export const skippedFiles = signal<{ name: string; files: SkippedFile[] } | null>(null);

// The co-op lobby the launcher is in, and what the lobby told the player
// last: a removal, or the service's verdict on a join.
export const lobby = signal<LobbySnapshot | null>(null);
export type LobbyNotice = { kind: "kicked" } | { kind: "rejected" | "warnings"; compatibility: Compatibility };
export const lobbyNotice = signal<LobbyNotice | null>(null);
// A join link's lobby, offered on the co-op page until joined or dismissed.
export const offeredLobby = signal<string | null>(null);
// The lobby's missing content as it is installed, and the mods that failed.
export const lobbyMods = signal<ModSync>(noModSync);

export const currentInstallation = computed(
  () => installations.value.find((i) => i.id === currentInstallationId.value) ?? installations.value[0] ?? null,
);

// ---- toasts -------------------------------------------------------------------

export interface Toast {
  id: number;
  text: string;
  kind: "info" | "error";
}
export const toasts = signal<Toast[]>([]);
let toastSeq = 0;

// Confirmations are toasts; a failure stands beside the control that failed.
export function toast(text: string, kind: Toast["kind"] = "info"): void {
  if (kind === "error") return showFailure(undefined, text);
  const id = ++toastSeq;
  toasts.value = [...toasts.value, { id, text, kind }].slice(-4);
  setTimeout(() => dismissToast(id), 4000);
}
export function dismissToast(id: number): void {
  toasts.value = toasts.value.filter((t) => t.id !== id);
}
export function toastError(e: unknown): void {
  showFailure(e ?? "unknown error");
}

// The failure of an action, shown beside the control that started it (the
// last one pressed) until dismissed: the rejected answer, or a sentence.
export interface Failure {
  id: number;
  error?: unknown;
  text?: string;
  // The control that failed, while it is on the page.
  control: Element | null;
}
export const failure = signal<Failure | null>(null);
let lastControl: Element | null = null;
const control = (target: EventTarget | null) =>
  target instanceof Element ? target.closest("button, a, input, select, label, [role=tab]") : null;
if (typeof document !== "undefined") {
  document.addEventListener("pointerdown", (e) => (lastControl = control(e.target) ?? lastControl), true);
  document.addEventListener("keydown", (e) => (e.key === "Enter" || e.key === " ") && (lastControl = control(document.activeElement)), true);
}
export function showFailure(error: unknown, text?: string): void {
  const shown = lastControl?.isConnected && lastControl.getBoundingClientRect().width > 0;
  failure.value = { id: ++toastSeq, error, text, control: shown ? lastControl : null };
}

// Runs a button's command; its failure is shown, not thrown.
export async function reporting(f: () => Promise<unknown>): Promise<void> {
  try {
    await f();
  } catch (e) {
    toastError(e);
  }
}

// ---- loading -------------------------------------------------------------------

export async function loadConfig(): Promise<void> {
  const c = await invoke<CommonConfig>("get_common_config");
  config.value = c;
  language.value = normalizeLanguage(c.language);
}

// Saves the whole settings document; the view follows what was saved.
export async function saveConfig(next: CommonConfig): Promise<void> {
  await invoke<null>("save_common_config", { config: next });
  config.value = next;
  language.value = normalizeLanguage(next.language);
  announceLanguage(next.language);
}

export async function loadInstallations(): Promise<void> {
  const [all, current] = await Promise.all([
    invoke<Installation[]>("get_all_installations"),
    invoke<Installation | string | null>("get_current_installation").catch(() => null),
  ]);
  installations.value = all ?? [];
  const id = typeof current === "string" ? current : current?.id ?? null;
  currentInstallationId.value = id ?? all?.[0]?.id ?? null;
}

export async function loadAccounts(): Promise<void> {
  const [all, current] = await Promise.all([
    invoke<Account[]>("get_all_accounts"),
    invoke<Account | null>("get_current_profile").catch(() => null),
  ]);
  accounts.value = all ?? [];
  currentAccount.value = current ?? null;
}

// The catalogue lists the newest first.
export async function loadCatalogue(): Promise<void> {
  let versions: CatalogueVersion[];
  try {
    versions = (await invoke<CatalogueVersion[] | null>("get_minecraft_versions")) ?? [];
  } catch (e) {
    if (!catalogue.value) catalogueWait.value = catalogueWaitOf(e);
    throw e;
  }
  const newest = (type: string) => versions.find((v) => v.type === type)?.id ?? "";
  catalogue.value = { latest: { release: newest("release"), snapshot: newest("snapshot") }, versions };
  catalogueWait.value = null;
}

export async function loadGameStates(): Promise<void> {
  try {
    const s = await invoke<Record<string, GameState> | [string, GameState][] | null>("get_game_state");
    if (Array.isArray(s)) gameStates.value = Object.fromEntries(s);
    else if (s && typeof s === "object") gameStates.value = { ...s };
    launches = { ...launches, states: gameStates.value };
    const running = await invoke<{ id: string; run: number }[]>("get_running_games").catch(() => []);
    launches = withRunning(launches, running ?? []);
    runningGames.value = launches.runs;
    lastLaunch.value = launches.last;
    // A page loaded again while a download stands still hears no event:
    // it reads where the download is.
    if (Object.values(gameStates.value).includes("Downloading") && !progress.value) {
      const p = await invoke<Progress | null>("get_download_progress").catch(() => null);
      if (p && !progress.value) progress.value = p;
    }
    progressMovedAt.value = progressBriskAt.value = performance.now();
    tickWhileDownloading();
  } catch {
    // Builds without the launch commands have no states to show.
  }
}

export async function loadLobby(): Promise<void> {
  lobby.value = (await invoke<LobbySnapshot | null>("get_lobby_state")) ?? null;
}

const meter = new RateMeter();
let ticker: ReturnType<typeof setInterval> | null = null;

function tickWhileDownloading(): void {
  const downloading = Object.values(gameStates.value).includes("Downloading");
  if (downloading && !ticker) {
    clock.value = performance.now();
    ticker = setInterval(() => (clock.value = performance.now()), 1000);
  } else if (!downloading && ticker) {
    clearInterval(ticker);
    ticker = null;
  }
}

export function startListening(): void {
  listen("game_manager:state", ([id, state]) => {
    if (state === "Downloading" && gameStates.value[id] !== "Downloading") progressMovedAt.value = progressBriskAt.value = performance.now();
    followLaunch({ kind: "state", id, state });
    if (state !== "Downloading") {
      progress.value = null;
      meter.reset();
      speed.value = 0;
    }
    tickWhileDownloading();
  });
  // A stop clears the display with a null report.
  listen("downloader:progress", (p) => {
    const before = progress.value;
    progress.value = p ?? null;
    if (!p) {
      meter.reset();
      speed.value = 0;
      return;
    }
    const now = performance.now();
    meter.add(now, p.current_value);
    speed.value = meter.perSecond();
    if (progressMoved(before, p)) progressMovedAt.value = now;
    if (keepsGoing(before, p, speed.value)) progressBriskAt.value = now;
  });
  listen("installation:played_time", ([id]) => {
    followLaunch({ kind: "playedTime", id });
    void loadInstallations().catch(() => {});
  });
  // The game's output says why it failed; only the game that ran last is read.
  listen("game:log", (payload) => {
    output = noteLine(output, typeof payload === "string" ? payload : payload.line);
    if (gameErrors.value.some((f) => f.ran && f.run === runSeq)) gameOutput.value = { run: runSeq, out: output };
  });
  listen("mod-download:progress", (p) => {
    const next = { ...contentProgress.value };
    if (p.phase === "done") delete next[p.id];
    else next[p.id] = p;
    contentProgress.value = next;
    if (p.phase === "done" && p.skipped?.length) skippedFiles.value = { name: p.name, files: p.skipped };
  });
  // A failure names no installation: whose it is follows from when it comes.
  // The event carries the failure's kind beside its text: presented reads both.
  listen("game:error", (error) => {
    const afterRun = GAME_END_KINDS.includes(presented(error).kind);
    const b = blame(launches, afterRun);
    addGameFailure({ error, installation: b.id, ran: b.ran, settled: b.settled });
  });
  listen("installation:created", () => void loadInstallations().catch(() => {}));
  listen("installation:current", () => void loadInstallations().catch(() => {}));
  listen("profile:current", () => void loadAccounts().catch(() => {}));
  listen("profile:created", () => void loadAccounts().catch(() => {}));
  listen("profile:removed", () => void loadAccounts().catch(() => {}));
  listen("wrenfold:changed", () => void loadAccounts().catch(() => {}));
  listen("versions:updated", () => void loadCatalogue().catch(() => {}));
  // An attempt of the first fetch failed; the next one comes by itself.
  listen("versions:failed", (error) => {
    if (!catalogue.value) catalogueWait.value = { state: "failed", error };
  });
  listen("launcher:start_step", followStartStep);
  listen("lobby:state", (s) => {
    lobby.value = s ?? null;
  });
  listen("lobby:tunnel_state", (tunnel) => {
    if (lobby.value) lobby.value = { ...lobby.value, tunnel };
  });
  listen("lobby:kicked", () => {
    lobby.value = null;
    lobbyNotice.value = { kind: "kicked" };
  });
  listen("lobby:join_rejected", (compatibility) => {
    lobbyNotice.value = { kind: "rejected", compatibility };
  });
  listen("lobby:join_warnings", (compatibility) => {
    lobbyNotice.value = { kind: "warnings", compatibility };
  });
  listen("lobby:mods", (progress) => {
    lobbyMods.value = modSyncStep(lobbyMods.value, progress);
  });
  listen("lobby:mods_failed", (failed) => {
    lobbyMods.value = { ...lobbyMods.value, failed: failed ?? [] };
  });
}
