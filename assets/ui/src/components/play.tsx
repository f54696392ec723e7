// Play for one installation, wherever it is shown: the button while idle,
// the download with its Cancel while it downloads or prepares, Stop while
// its game runs (also once it has loaded and the launch state is Idle
// again). The main bar shows it large, cards and the installation page
// compact; a launch's failure stands beside it (LaunchFailures).
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useMemo, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke, isUnknownCommand } from "../ipc/client";
import type { CommandName, GameState, Installation } from "../ipc/types";
import { presented, t } from "../i18n";
import { rawText } from "../i18n/errors";
import { formatBytes, lastPlayedText, playTimeParts, playView, sizePair, type PlayView } from "../logic/play";
import { saysNoVisualVm, serverAddressProblem } from "../logic/worlds";
import { navigate } from "../router";
import {
  addGameFailure,
  clock,
  config,
  currentAccount,
  dismissGameFailure,
  failureCause,
  followLaunch,
  gameErrors,
  gameStates,
  installations,
  progress,
  progressBriskAt,
  progressMovedAt,
  runningGames,
  speed,
  toastError,
  type GameFailure,
} from "../store";
import { ActionButton, Button, confirm, Dialog, Field, ProgressBar } from "./ui";
import { ErrorState } from "./error";
import { Menu, MenuItem } from "./menus";

// The state an installation shows: its launch state, or Running while its
// loaded game plays on.
export function shownState(id: string): GameState | undefined {
  return gameStates.value[id] ?? (runningGames.value[id] ? "Running" : undefined);
}

export function stateText(state: GameState | undefined): string {
  return t(`play.state.${state ?? "Idle"}`);
}

// "Played 2 h 5 min · yesterday", or that it was never played.
export function playedText(inst: Installation): string {
  const last = lastPlayedText(inst.last_launch_time, Date.now());
  if (!last) return t("play.never");
  const { hours, minutes } = playTimeParts(inst.played_time);
  if (hours === 0 && minutes === 0) return t("play.lastOnly", last);
  const time = hours > 0 ? t("play.timeHours", hours, minutes) : t("play.timeMinutes", minutes);
  return t("play.played", time, last);
}

function viewOf(inst: Installation): PlayView {
  const state = gameStates.value[inst.id];
  const now = clock.value;
  const quiet =
    state === "Downloading"
      ? { silentMs: Math.max(0, now - progressMovedAt.value), slowMs: Math.max(0, now - progressBriskAt.value) }
      : undefined;
  return playView(state, progress.value, !!currentAccount.value, quiet, runningGames.value[inst.id]);
}

// A start of the installation, from any of its controls. One whose game
// runs asks first: a second game in the same folder writes over the first
// one's worlds and settings. False when the player kept the one game.
// Whether a start of `inst` may go on: while its game runs, only once the
// player has said so, since both games would write the same worlds.
// A quick start plays in the shared game folder: the question says so.
export async function mayStartAgain(inst: Installation, quick = false): Promise<boolean> {
  const runs = !!runningGames.value[inst.id] || gameStates.value[inst.id] === "Running";
  return !runs || (await confirm(t(quick ? "play.againFastConfirm" : "play.againConfirm", inst.name), t("play.againAction")));
}

export async function startGame(inst: Installation, command: CommandName, args: Record<string, unknown>): Promise<boolean> {
  if (!(await mayStartAgain(inst, command === "start_fast_minecraft"))) return false;
  try {
    await invoke<null>(command, args);
  } catch (e) {
    // A launch that could not begin is shown where a failed launch is.
    addGameFailure(isUnknownCommand(e) ? { text: t("main.unavailable"), installation: inst.id } : { error: e, installation: inst.id });
  }
  return true;
}

function DownloadView({ inst, view, box, mark, cancel }: { inst: Installation; view: Extract<PlayView, { kind: "downloading" }>; box: string; mark: string; cancel: ComponentChildren }) {
  const counted = view.total > 0 || view.counts === "nothing";
  const label = counted ? t(`main.phase.${view.phase}`) : t("play.connecting");
  const amount = !counted
    ? t("play.connectingHint")
    : view.counts === "bytes"
      ? t("play.bytes", ...sizePair(view.done, view.total))
      : view.counts === "files"
        ? t("main.files", view.done.toLocaleString(), view.total)
        : "";
  const stall = view.stall;
  const showSpeed = view.counts === "bytes" && speed.value > 0 && !stall?.silent;
  return (
    <div class={box} data-play-control={mark} data-testid="play-state" data-state="Downloading" aria-label={`${label}: ${inst.name}`}>
      <div class="play-line">
        <strong>{label}</strong>
        <span class="play-percent" data-testid="play-percent">{view.percent} %</span>
      </div>
      <ProgressBar percent={view.percent} label={label} />
      <div class="play-line muted">
        <span data-testid="play-amount" data-counts={view.counts}>{amount}</span>
        <span data-testid="play-speed">{showSpeed ? t("main.speed", formatBytes(speed.value)) : ""}</span>
      </div>
      {/* Before the notes, so that a note appearing never moves the button from under the pointer. */}
      {cancel}
      {view.held ? (
        <div class="play-stalled small" data-testid="play-held" role="status">
          {view.held[0] === "download.retrying" ? t(view.held[0], view.held[1], view.held[2]) : t(view.held[0])}
        </div>
      ) : null}
      {stall ? (
        <div class="play-stalled small" data-testid="play-note" role="status">
          {stall.silent ? t("play.stalled", stall.seconds) : t("play.crawling", stall.seconds)}
        </div>
      ) : null}
    </div>
  );
}

// The play control that holds the focus, kept while its pressed button is
// replaced (Play by Cancel, Cancel by Stop, Stop by Play): the focus then
// goes to the control that took its place instead of falling to the page.
let playControls = 0;
let focusedControl: string | null = null;
if (typeof document !== "undefined") {
  document.addEventListener("focusin", (e) => {
    focusedControl = (e.target as Element | null)?.closest?.("[data-play-control]")?.getAttribute("data-play-control") ?? null;
  });
  // Focus that leaves for nowhere while its control stays usable was the
  // player's doing; a control that went busy (disabled) or away was not.
  document.addEventListener("focusout", (e) => {
    const from = e.target as Element;
    queueMicrotask(() => {
      const usable = from.isConnected && !from.matches(":disabled");
      if (usable && document.activeElement === document.body) focusedControl = null;
    });
  });
}

export function PlayControl({ inst, compact }: { inst: Installation; compact?: boolean }) {
  const view = viewOf(inst);
  const [busy, setBusy] = useState(false);
  const mark = useMemo(() => `play-${++playControls}`, []);
  const box = `play-box ${compact ? "play-compact" : ""} ${mark}`;
  useLayoutEffect(() => {
    if (focusedControl !== mark) return;
    const lost = !document.activeElement || document.activeElement === document.body;
    if (lost) document.querySelector<HTMLElement>(`.${mark} button:not(:disabled)`)?.focus();
  });

  const play = async () => {
    setBusy(true);
    try {
      await startGame(inst, "start_minecraft", { installation: inst.id });
    } finally {
      setBusy(false);
    }
  };
  // Cancel ends a launch; Stop ends the game, and with it what the page
  // follows of it (its own Idle may come before or after the answer).
  const stop = async (game: boolean) => {
    setBusy(true);
    try {
      await invoke<null>("stop_minecraft", { installation: inst.id });
      if (game) followLaunch({ kind: "stopped", id: inst.id });
    } catch (e) {
      toastError(isUnknownCommand(e) ? t("main.unavailable") : e);
    } finally {
      setBusy(false);
    }
  };
  const cancel = (
    <Button variant="danger" class="play-cancel" busy={busy} onClick={() => stop(false)} data-testid="play-cancel" aria-label={`${t("play.cancel")}: ${inst.name}`}>
      {t("play.cancel")}
    </Button>
  );

  if (view.kind === "downloading") return <DownloadView inst={inst} view={view} box={box} mark={mark} cancel={cancel} />;
  if (view.kind === "processing")
    return (
      <div class={box} data-play-control={mark} data-testid="play-state" data-state="Processing">
        <div class="play-line">
          <strong>{t("main.processing")}</strong>
          <span class="spinner" aria-hidden="true" />
        </div>
        {cancel}
      </div>
    );
  if (view.kind === "running")
    return (
      <div class={box} data-play-control={mark} data-testid="play-state" data-state="Running" data-game={view.loaded ? "loaded" : "starting"}>
        <div class="play-running" role="status" data-testid="play-running">
          <span class="play-live" aria-hidden="true" />
          {view.loaded ? t("play.inGame") : t("main.running")}
        </div>
        <Button variant="danger" class="play-btn" busy={busy} onClick={() => stop(true)} data-testid="stop" aria-label={compact ? `${t("main.stop")}: ${inst.name}` : undefined}>
          {compact ? `■ ${t("main.stop")}` : t("main.stop")}
        </Button>
      </div>
    );
  return (
    <div class={box} data-play-control={mark} data-testid="play-state" data-state="Idle">
      <Button
        variant="primary"
        class="play-btn"
        busy={busy}
        disabled={!view.enabled}
        title={view.enabled ? undefined : t("play.needAccount")}
        onClick={play}
        data-testid="play"
        aria-label={compact ? `${t("main.play")}: ${inst.name}` : undefined}
      >
        {compact ? `▶ ${t("main.play")}` : t("main.play")}
      </Button>
    </div>
  );
}

// A failed launch with what helps next: again; for a game that ran, the
// lines of its output that say why, its logs and crash reports folders and
// the console settings, which decide when the console opens. A launch that
// failed before its game ran is titled as such: there is no game to read.
// A start refused while the installation is busy (an update, an install, a
// start under way) failed at nothing: it says so, and offers no "again" that
// could only be refused the same way until that work ends.
export function LaunchError({ failure: f, compact }: { failure: GameFailure; compact?: boolean }) {
  const id = f.installation;
  const inst = id ? installations.value.find((i) => i.id === id) : undefined;
  const cause = failureCause(f);
  const again = () => {
    dismissGameFailure(f.key);
    if (inst) void startGame(inst, "start_minecraft", { installation: inst.id });
  };
  const kind = f.error !== undefined ? presented(f.error).kind : "key";
  const refused = rawText(f.error ?? "").startsWith("inst.busy.");
  const title = refused ? t("play.notStarted") : !f.ran ? t("play.launchFailed") : kind === "gameCrash" ? t("play.crashed") : t("main.gameError");
  return (
    <div class="game-error" data-testid="game-error" data-installation={id ?? ""} data-ran={f.ran ? "true" : "false"}>
      <ErrorState error={f.error} text={f.text} title={title} retry={inst && !refused ? again : undefined} onDismiss={() => dismissGameFailure(f.key)}>
        {f.ran && id ? (
          <>
            <ActionButton variant="ghost" action={() => invoke<null>("open_installation_crash_reports", { id }).catch(toastError)} data-testid="game-error-crash-reports">
              {t("err.launch.crashReports")}
            </ActionButton>
            <ActionButton variant="ghost" action={() => invoke<null>("open_installation_logs", { id }).catch(toastError)} data-testid="game-error-logs">
              {t("err.launch.logs")}
            </ActionButton>
            <Button variant="ghost" onClick={() => navigate("settings", "console")} data-testid="game-error-console">{t("err.launch.console")}</Button>
          </>
        ) : null}
      </ErrorState>
      {cause.length ? (
        <div class="game-cause">
          <div class="muted small">{t("play.cause")}</div>
          <pre class="game-error-text" data-testid="game-cause">{cause.join("\n")}</pre>
        </div>
      ) : null}
      {f.ran && !compact && !consoleOpensByItself() ? <p class="muted small" data-testid="game-error-hint">{t("err.launch.hint")}</p> : null}
    </div>
  );
}

// Whether a setting already opens the console after a start or a crash.
function consoleOpensByItself(): boolean {
  const c = config.value?.console_settings;
  return !!(c?.show_console_after_game_launching || c?.show_console_after_game_crashing);
}

// The failures of one installation's launches, beside its Play; a card
// leaves out the hint about the console.
export function LaunchFailures({ inst, compact }: { inst: Installation; compact?: boolean }) {
  const mine = gameErrors.value.filter((f) => f.installation === inst.id && !saysNoVisualVm(rawText(f.error ?? "")));
  if (!mine.length) return null;
  return (
    <div class="launch-failures" data-testid="launch-failures">
      {mine.map((f) => (
        <LaunchError key={f.key} failure={f} compact={compact} />
      ))}
    </div>
  );
}

// This build has no VisualVM to download: told once by the launch, then
// said calmly beside the choice instead of failing again.
export const visualVmMissing = signal(false);

// A launch failure that only says this build has no VisualVM is no failure
// to show: it marks the choice instead. The failures that remain.
export function takeVisualVmFailures(errors: GameFailure[]): GameFailure[] {
  const rest = errors.filter((e) => !saysNoVisualVm(rawText(e.error ?? "")));
  if (rest.length !== errors.length) visualVmMissing.value = true;
  return rest;
}

type StartVariant = "fast" | "jfr" | "visualvm";

// The other ways to start an installation, beside Play: the quick start in
// the shared game folder, a start under a profiler, and one that joins a
// server. Offered while no launch is under way; while the game runs, a
// start asks first.
export function PlayMenu({ inst }: { inst: Installation }) {
  const view = viewOf(inst);
  const [connecting, setConnecting] = useState(false);
  if (view.kind !== "play" && view.kind !== "running") return null;
  const enabled = !!currentAccount.value;

  const start = async (variant: StartVariant) => {
    if (variant === "fast") await startGame(inst, "start_fast_minecraft", { fastInstallation: inst, withOptifine: !!inst.optifine });
    else await startGame(inst, "start_minecraft_with_profiler", { installation: inst.id, profiler: variant });
  };
  const item = (variant: StartVariant, label: string, hint: string, disabled = false) => (
    <MenuItem disabled={disabled} onClick={() => void start(variant)} data-testid={`play-${variant}`}>
      <span>{label}</span>
      <span class="muted small">{hint}</span>
    </MenuItem>
  );
  return (
    <>
      <Menu
        class="play-menu"
        buttonClass={`btn btn-secondary ${enabled ? "" : "disabled"}`}
        aria-label={t("play.more", inst.name)}
        aria-disabled={enabled ? undefined : "true"}
        title={enabled ? t("play.more", inst.name) : t("play.needAccount")}
        onClick={(e) => !enabled && e.preventDefault()}
        data-testid="play-more"
        summary="▾"
      >
          {item("fast", t("play.fast"), t("play.fastHint"))}
          {item("jfr", t("play.jfr"), t("play.jfrHint"))}
          {item("visualvm", t("play.visualvm"), visualVmMissing.value ? t("play.visualvmMissing") : t("play.visualvmHint"), visualVmMissing.value)}
          <MenuItem onClick={() => setConnecting(true)} data-testid="play-connect">
            <span>{t("play.connect")}</span>
            <span class="muted small">{t("play.connectHint")}</span>
          </MenuItem>
      </Menu>
      {connecting ? <ConnectDialog inst={inst} onClose={() => setConnecting(false)} /> : null}
    </>
  );
}

// The address of the server a start joins; the installation's own server
// setting stays as it is.
function ConnectDialog({ inst, onClose }: { inst: Installation; onClose: () => void }) {
  const [address, setAddress] = useState(inst.other_settings.server ?? "");
  const [tried, setTried] = useState(false);
  const [busy, setBusy] = useState(false);
  const problem = serverAddressProblem(address);
  const go = async () => {
    setTried(true);
    if (problem) return;
    setBusy(true);
    try {
      await startGame(inst, "start_minecraft_connected", { installation: inst.id, server: address.trim() });
      onClose();
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog
      title={t("play.connectTitle", inst.name)}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t("common.cancel")}</Button>
          <Button variant="primary" busy={busy} onClick={go} data-testid="connect-start">{t("play.connectStart")}</Button>
        </>
      }
    >
      <form onSubmit={(e) => { e.preventDefault(); void go(); }}>
        <Field id="connect-address" label={t("inst.serverAddress")} problem={tried && problem ? t(problem) : null} hint={t("play.connectAddressHint")}>
          <input
            id="connect-address"
            value={address}
            placeholder="mc.example.org:25565"
            autoComplete="off"
            spellcheck={false}
            onInput={(e) => setAddress(e.currentTarget.value)}
            aria-invalid={tried && !!problem}
            data-testid="connect-address"
          />
        </Field>
      </form>
    </Dialog>
  );
}
