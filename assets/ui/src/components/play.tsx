// Play for one installation, wherever it is shown: the button while idle,
// the download with its Cancel while it downloads or prepares, Stop while
// the game runs. The main bar shows it large, cards and the installation
// page compact.
import { useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke, isUnknownCommand } from "../ipc/client";
import type { GameState, Installation } from "../ipc/types";
import { t } from "../i18n";
import { formatBytes, lastPlayedText, playTimeParts, playView } from "../logic/play";
import { saysNoVisualVm, serverAddressProblem } from "../logic/worlds";
import { clock, currentAccount, gameErrors, gameStates, progress, progressMovedAt, speed } from "../store";
import { Button, Dialog, Field, ProgressBar } from "./ui";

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

export function PlayControl({ inst, compact }: { inst: Installation; compact?: boolean }) {
  const state = gameStates.value[inst.id];
  const silent = state === "Downloading" ? Math.max(0, clock.value - progressMovedAt.value) : 0;
  const view = playView(state, progress.value, !!currentAccount.value, silent);
  const [busy, setBusy] = useState(false);
  const box = `play-box ${compact ? "play-compact" : ""}`;

  const run = async (name: "start_minecraft" | "stop_minecraft") => {
    setBusy(true);
    try {
      await invoke<null>(name, { installation: inst.id });
    } catch (e) {
      // A launch that could not begin is shown where a failed launch is.
      gameErrors.value = [...gameErrors.value, isUnknownCommand(e) ? t("main.unavailable") : e instanceof Error ? e.message : String(e)].slice(-3);
    } finally {
      setBusy(false);
    }
  };
  const cancel = (
    <Button variant="danger" class="play-cancel" busy={busy} onClick={() => run("stop_minecraft")} data-testid="play-cancel" aria-label={`${t("play.cancel")}: ${inst.name}`}>
      {t("play.cancel")}
    </Button>
  );

  if (view.kind === "downloading") {
    const label = view.total > 0 ? t(`main.phase.${view.phase}`) : t("play.connecting");
    const note =
      view.stalledFor !== null ? t("play.stalled", view.stalledFor) : view.total > 0 ? t("main.files", view.done, view.total) : t("play.connectingHint");
    return (
      <div class={box} data-testid="play-state" data-state="Downloading">
        <div class="play-line">
          <strong>{label}</strong>
          <span class="play-percent" data-testid="play-percent">{view.percent} %</span>
        </div>
        <ProgressBar percent={view.percent} label={label} />
        <div class="play-line muted">
          <span class={view.stalledFor !== null ? "play-stalled" : undefined} data-testid="play-note" role={view.stalledFor !== null ? "status" : undefined}>
            {note}
          </span>
          <span>{view.phase === "downloading" && speed.value > 0 && view.stalledFor === null ? t("main.speed", formatBytes(speed.value)) : ""}</span>
        </div>
        {cancel}
      </div>
    );
  }
  if (view.kind === "processing")
    return (
      <div class={box} data-testid="play-state" data-state="Processing">
        <div class="play-line">
          <strong>{t("main.processing")}</strong>
          <span class="spinner" aria-hidden="true" />
        </div>
        {cancel}
      </div>
    );
  if (view.kind === "running")
    return (
      <div class={box} data-testid="play-state" data-state="Running">
        <div class="play-running">{t("main.running")}</div>
        <Button variant="danger" class="play-btn" busy={busy} onClick={() => run("stop_minecraft")} data-testid="stop">
          {t("main.stop")}
        </Button>
      </div>
    );
  return (
    <div class={box} data-testid="play-state" data-state="Idle">
      <Button
        variant="primary"
        class="play-btn"
        busy={busy}
        disabled={!view.enabled}
        title={view.enabled ? undefined : t("play.needAccount")}
        onClick={() => run("start_minecraft")}
        data-testid="play"
        aria-label={compact ? `${t("main.play")}: ${inst.name}` : undefined}
      >
        {compact ? `▶ ${t("main.play")}` : t("main.play")}
      </Button>
    </div>
  );
}

// A launch that could not begin is shown where a failed launch is.
function reportStartFailure(e: unknown) {
  gameErrors.value = [...gameErrors.value, isUnknownCommand(e) ? t("main.unavailable") : e instanceof Error ? e.message : String(e)].slice(-3);
}

// This build has no VisualVM to download: told once by the launch, then
// said calmly beside the choice instead of failing again.
export const visualVmMissing = signal(false);

// A launch failure that only says this build has no VisualVM is no failure
// to show: it marks the choice instead. The failures that remain.
export function takeVisualVmFailures(errors: string[]): string[] {
  const rest = errors.filter((e) => !saysNoVisualVm(e));
  if (rest.length !== errors.length) visualVmMissing.value = true;
  return rest;
}

type StartVariant = "fast" | "jfr" | "visualvm";

// The other ways to start an installation, beside Play: the quick start in
// the shared game folder, a start under a profiler, and one that joins a
// server. Offered while the installation is idle.
export function PlayMenu({ inst }: { inst: Installation }) {
  const state = gameStates.value[inst.id];
  const view = playView(state, progress.value, !!currentAccount.value, 0);
  const [connecting, setConnecting] = useState(false);
  if (view.kind !== "play") return null;

  const start = async (variant: StartVariant) => {
    try {
      if (variant === "fast") await invoke<null>("start_fast_minecraft", { fastInstallation: inst, withOptifine: !!inst.optifine });
      else await invoke<null>("start_minecraft_with_profiler", { installation: inst.id, profiler: variant });
    } catch (e) {
      reportStartFailure(e);
    }
  };
  const item = (variant: StartVariant, label: string, hint: string, disabled = false) => (
    <button type="button" role="menuitem" disabled={disabled} onClick={() => void start(variant)} data-testid={`play-${variant}`}>
      <span>{label}</span>
      <span class="muted small">{hint}</span>
    </button>
  );
  return (
    <>
      <details class="menu play-menu">
        <summary
          class={`btn btn-secondary ${view.enabled ? "" : "disabled"}`}
          aria-label={t("play.more", inst.name)}
          aria-disabled={view.enabled ? undefined : "true"}
          title={view.enabled ? t("play.more", inst.name) : t("play.needAccount")}
          onClick={(e) => !view.enabled && e.preventDefault()}
          data-testid="play-more"
        >
          ▾
        </summary>
        <div class="menu-items" role="menu">
          {item("fast", t("play.fast"), t("play.fastHint"))}
          {item("jfr", t("play.jfr"), t("play.jfrHint"))}
          {item("visualvm", t("play.visualvm"), visualVmMissing.value ? t("play.visualvmMissing") : t("play.visualvmHint"), visualVmMissing.value)}
          <button type="button" role="menuitem" onClick={() => setConnecting(true)} data-testid="play-connect">
            <span>{t("play.connect")}</span>
            <span class="muted small">{t("play.connectHint")}</span>
          </button>
        </div>
      </details>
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
      await invoke<null>("start_minecraft_connected", { installation: inst.id, server: address.trim() });
      onClose();
    } catch (e) {
      reportStartFailure(e);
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
