// Play for one installation, wherever it is shown: the button while idle,
// the download with its Cancel while it downloads or prepares, Stop while
// the game runs. The main bar shows it large, cards and the installation
// page compact.
import { useState } from "preact/hooks";
import { invoke, isUnknownCommand } from "../ipc/client";
import type { GameState, Installation } from "../ipc/types";
import { t } from "../i18n";
import { formatBytes, lastPlayedText, playTimeParts, playView } from "../logic/play";
import { clock, currentAccount, gameErrors, gameStates, progress, progressMovedAt, speed } from "../store";
import { Button, ProgressBar } from "./ui";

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
