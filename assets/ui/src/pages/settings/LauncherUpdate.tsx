// The launcher's own update: the offer of the configured channel, its notes
// as plain text, and installing it with progress, where this copy can
// replace itself.
import { useEffect, useState } from "preact/hooks";
import { computed, signal } from "@preact/signals";
import { invoke, listen } from "../../ipc/client";
import type { AvailableUpdate, DownloadProgress, UpdaterInstallSupport } from "../../ipc/types";
import { presented, t } from "../../i18n";
import { formatBytes } from "../../logic/play";
import { downloadPercent, installFailureKey, noteParagraphs } from "../../logic/updater";
import { ActionButton, Button, ProgressBar } from "../../components/ui";
import { ErrorState } from "../../components/error";

type State =
  | { kind: "idle" }
  | { kind: "checking" }
  | { kind: "current" }
  | { kind: "offer"; update: AvailableUpdate }
  | { kind: "installing"; update: AvailableUpdate; progress: DownloadProgress | null }
  | { kind: "installed"; update: AvailableUpdate }
  | { kind: "unconfigured" }
  | { kind: "checkFailed"; error: unknown }
  | { kind: "installFailed"; update: AvailableUpdate; error: unknown };

// The running launcher's version, once an update offer has named it.
export const launcherVersion = signal<string | null>(null);

// Kept while the window is open: an install under way goes on when the
// settings page is left and shows again when it comes back.
const state = signal<State>({ kind: "idle" });
// A build without updates: the settings of updates do nothing there.
export const updatesUnavailable = computed(() => state.value.kind === "unconfigured");

async function check(): Promise<void> {
  state.value = { kind: "checking" };
  try {
    const update = await invoke<AvailableUpdate | null>("check_for_update");
    if (update) launcherVersion.value = update.currentVersion;
    state.value = update ? { kind: "offer", update } : { kind: "current" };
  } catch (e) {
    state.value = presented(e).kind === "notConfigured" ? { kind: "unconfigured" } : { kind: "checkFailed", error: e };
  }
}

async function install(update: AvailableUpdate): Promise<void> {
  state.value = { kind: "installing", update, progress: null };
  const stop = listen("updater://progress", (progress) => {
    if (state.value.kind === "installing") state.value = { ...state.value, progress };
  });
  try {
    await invoke<null>("download_and_install_update");
    state.value = { kind: "installed", update };
  } catch (e) {
    state.value = presented(e).kind === "notConfigured" ? { kind: "unconfigured" } : { kind: "installFailed", update, error: e };
  } finally {
    stop();
  }
}

function Notes({ update }: { update: AvailableUpdate }) {
  const paragraphs = noteParagraphs(update.notes);
  return (
    <div class="update-notes" data-testid="update-notes">
      <h3>{t("set.update.notes")}</h3>
      {paragraphs.length ? paragraphs.map((p, i) => <p key={i}>{p}</p>) : <p class="muted">{t("set.update.noNotes")}</p>}
    </div>
  );
}

function Progress({ update, progress }: { update: AvailableUpdate; progress: DownloadProgress | null }) {
  const percent = downloadPercent(progress);
  const size =
    progress == null
      ? ""
      : progress.contentLength != null
        ? t("set.update.downloaded", formatBytes(progress.downloaded), formatBytes(progress.contentLength))
        : t("set.update.downloadedOnly", formatBytes(progress.downloaded));
  return (
    <div class="update-progress" role="status" data-testid="update-progress">
      <p>{t("set.update.installing", update.version)}</p>
      {percent != null ? <ProgressBar percent={percent} label={t("set.update.progress")} /> : null}
      {size ? <span class="muted small">{size}</span> : null}
    </div>
  );
}

export function LauncherUpdate({ auto }: { auto: boolean }) {
  const [support, setSupport] = useState<UpdaterInstallSupport | null>(null);
  useEffect(() => {
    invoke<UpdaterInstallSupport>("updater_install_support").then(setSupport).catch(() => setSupport("notAnAppImage"));
    if (auto && state.value.kind === "idle") void check();
  }, []);

  const s = state.value;
  const busy = s.kind === "checking" || s.kind === "installing";
  const canInstall = support === "supported";
  let body;
  switch (s.kind) {
    case "idle":
      body = auto ? null : <p class="muted small">{t("set.update.off")}</p>;
      break;
    case "checking":
      body = <p class="muted" role="status">{t("set.update.checking")}</p>;
      break;
    case "current":
      body = <p role="status">{t("set.update.current")}</p>;
      break;
    case "unconfigured":
      body = <p class="muted" role="status" data-testid="update-unconfigured">{t("set.update.unconfigured")}</p>;
      break;
    case "checkFailed":
      body = <ErrorState error={s.error} title={t("set.update.checkFailed")} retry={() => void check()} testid="update-error" />;
      break;
    case "installing":
      body = <Progress update={s.update} progress={s.progress} />;
      break;
    case "installed":
      body = <p role="status" class="update-done">{t("set.update.installed", s.update.version)}</p>;
      break;
    default:
      body = (
        <>
          <p role="status" class="update-found">{t("set.update.found", s.update.version, s.update.currentVersion)}</p>
          <Notes update={s.update} />
          {s.kind === "installFailed" ? (
            <ErrorState
              error={s.error}
              title={t("set.update.installFailed")}
              sentence={(kind) => {
                const key = installFailureKey(kind);
                return key ? t(key) : null;
              }}
              retry={canInstall ? () => void install(s.update) : undefined}
              testid="update-error"
            />
          ) : null}
          {canInstall ? (
            s.kind === "offer" ? (
              <Button variant="primary" onClick={() => void install(s.update)} data-testid="update-install">
                {t("set.update.install", s.update.version)}
              </Button>
            ) : null
          ) : support ? (
            <p class="muted small" data-testid="update-cannot-install">{t(support === "readOnlyMount" ? "set.update.readOnly" : "set.update.notAppImage")}</p>
          ) : null}
        </>
      );
  }
  return (
    <div class="update-row" data-testid="launcher-update" data-state={s.kind}>
      {body}
      {/* A failed check offers its own retry; a build without updates has nothing to check. */}
      {s.kind !== "installed" && s.kind !== "unconfigured" && s.kind !== "checkFailed" ? (
        <div class="row">
          <ActionButton action={check} disabled={busy} data-testid="update-check">{t("set.update.check")}</ActionButton>
        </div>
      ) : null}
    </div>
  );
}
