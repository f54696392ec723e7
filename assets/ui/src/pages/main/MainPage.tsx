import { useEffect, useState } from "preact/hooks";
import { invoke, isUnknownCommand } from "../../ipc/client";
import type { MainMedia } from "../../ipc/types";
import { t } from "../../i18n";
import { formatBytes, loaderText, playView } from "../../logic/play";
import {
  currentAccount,
  currentInstallation,
  currentInstallationId,
  gameErrors,
  gameStates,
  installations,
  lastLaunch,
  progress,
  speed,
  toastError,
} from "../../store";
import { ActionButton, Button, ErrorState, ProgressBar } from "../../components/ui";
import { AccountHead } from "../skins/AccountHead";
import { InstallationIcon } from "../../components/icon";
import { navigate } from "../../router";

function Background() {
  const [media, setMedia] = useState<MainMedia | null>(null);
  const [fallback, setFallback] = useState<string | null>(null);
  useEffect(() => {
    invoke<MainMedia | null>("get_main_media")
      .then((m) => (m ? setMedia(m) : invoke<string>("get_main_animation").then(setFallback)))
      .catch(() => {});
  }, []);
  if (media?.kind === "image") return <img class="main-bg" src={media.url} alt="" />;
  const src = media?.url ?? fallback;
  if (!src) return <div class="main-bg main-bg-plain" />;
  return <video class="main-bg" src={src} autoplay muted loop playsInline aria-hidden="true" />;
}

function PlayButton() {
  const inst = currentInstallation.value;
  const state = inst ? gameStates.value[inst.id] : undefined;
  const view = playView(state, progress.value, !!inst && !!currentAccount.value);
  const [busy, setBusy] = useState(false);

  const run = async (name: "start_minecraft" | "stop_minecraft") => {
    if (!inst) return;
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

  if (view.kind === "downloading") {
    const label = t(`main.phase.${view.phase}`);
    return (
      <div class="play-box" data-testid="play-state" data-state="Downloading">
        <div class="play-line">
          <strong>{label}</strong>
          <span class="play-percent" data-testid="play-percent">{view.percent} %</span>
        </div>
        <ProgressBar percent={view.percent} label={label} />
        <div class="play-line muted">
          <span>{t("main.files", view.done, view.total)}</span>
          <span>{view.phase === "downloading" && speed.value > 0 ? t("main.speed", formatBytes(speed.value)) : ""}</span>
        </div>
      </div>
    );
  }
  if (view.kind === "processing")
    return (
      <div class="play-box" data-testid="play-state" data-state="Processing">
        <Button variant="primary" class="play-btn" busy disabled>
          {t("main.processing")}
        </Button>
      </div>
    );
  if (view.kind === "running")
    return (
      <div class="play-box" data-testid="play-state" data-state="Running">
        <div class="play-running">{t("main.running")}</div>
        <Button variant="danger" class="play-btn" busy={busy} onClick={() => run("stop_minecraft")} data-testid="stop">
          {t("main.stop")}
        </Button>
      </div>
    );
  return (
    <div class="play-box" data-testid="play-state" data-state="Idle">
      <Button variant="primary" class="play-btn" busy={busy} disabled={!view.enabled} onClick={() => run("start_minecraft")} data-testid="play">
        {t("main.play")}
      </Button>
    </div>
  );
}

// A failed launch with what helps next: again, the game's logs when it ran,
// and the console settings, which decide when the console opens.
function LaunchError({ text, onDismiss }: { text: string; onDismiss: () => void }) {
  const last = lastLaunch.value;
  const id = last?.id ?? currentInstallation.value?.id;
  const again = async () => {
    if (!id) return;
    onDismiss();
    try {
      await invoke<null>("start_minecraft", { installation: id });
    } catch (e) {
      gameErrors.value = [...gameErrors.value, e instanceof Error ? e.message : String(e)].slice(-3);
    }
  };
  return (
    <div class="game-error" data-testid="game-error">
      <ErrorState error={text} title={t("main.gameError")} retry={id ? () => void again() : undefined} onDismiss={onDismiss}>
        {last?.ran && id ? (
          <ActionButton variant="ghost" action={() => invoke<null>("open_installation_logs", { id }).catch(toastError)} data-testid="game-error-logs">
            {t("err.launch.logs")}
          </ActionButton>
        ) : null}
        <Button variant="ghost" onClick={() => navigate("settings", "console")} data-testid="game-error-console">{t("err.launch.console")}</Button>
      </ErrorState>
      <p class="muted small">{t("err.launch.hint")}</p>
    </div>
  );
}

export function MainPage() {
  const inst = currentInstallation.value;
  const account = currentAccount.value;
  const select = async (id: string) => {
    try {
      await invoke<null>("set_current_installation", { installation: id });
      currentInstallationId.value = id;
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <section class="page page-main" aria-labelledby="main-title">
      <Background />
      <div class="main-shade" />
      <h1 id="main-title" class="sr-only">{t("nav.main")}</h1>
      <div class="main-errors">
        {gameErrors.value.map((text, i) => (
          <LaunchError key={i} text={text} onDismiss={() => (gameErrors.value = gameErrors.value.filter((_, j) => j !== i))} />
        ))}
      </div>
      <div class="main-bar">
        <div class="main-inst">
          {inst ? (
            <>
              <InstallationIcon icon={inst.icon} name={inst.name} size={56} />
              <div class="main-inst-text">
                <label class="sr-only" for="main-switch">{t("main.switch")}</label>
                <select id="main-switch" class="main-switch" value={inst.id} onChange={(e) => select(e.currentTarget.value)} data-testid="main-installation-switch">
                  {installations.value.map((i) => (
                    <option value={i.id} key={i.id}>{i.name}</option>
                  ))}
                </select>
                <span class="sr-only" data-testid="main-installation">{inst.name}</span>
                <div class="muted main-inst-meta">
                  {inst.version} · {loaderText(inst.modloader) ?? t("main.vanilla")}
                </div>
              </div>
            </>
          ) : (
            <div class="main-inst-text">
              <div class="main-inst-name">{t("main.noInstallation")}</div>
              <button type="button" class="link" onClick={() => navigate("installations")}>{t("main.createFirst")}</button>
            </div>
          )}
        </div>
        <PlayButton />
        <div class="main-account">
          {account ? (
            <>
              <AccountHead account={account} size={40} />
              <div>
                <div class="muted small">{t("main.account")}</div>
                <div data-testid="main-account">{account.username}</div>
              </div>
            </>
          ) : (
            <div>
              <div class="muted small">{t("main.noAccount")}</div>
              <button type="button" class="link" onClick={() => navigate("accounts")}>{t("main.addAccount")}</button>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
