// An installation's snapshots (taken by modpack updates and reinstalls) and
// the rollbacks still offered after an update.
import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../../ipc/client";
import type { Installation, PendingRollback, Snapshot } from "../../ipc/types";
import { language, t } from "../../i18n";
import { sameName } from "../../logic/content";
import { formatBytes } from "../../logic/play";
import { installations, loadInstallations, toast, toastError } from "../../store";
import { ActionButton, confirm, EmptyState } from "../../components/ui";
import { ErrorState } from "../../components/error";

function when(ms: number): string {
  return new Date(ms).toLocaleString(language.value, { dateStyle: "medium", timeStyle: "short" });
}

function reasonText(reason: string): string {
  return reason === "modpack_update" ? t("snap.reason.update") : reason === "modpack_reinstall" ? t("snap.reason.reinstall") : reason;
}

async function restore(installationId: string, snapshotId: string): Promise<boolean> {
  try {
    await invoke<Installation>("restore_installation_snapshot", { id: installationId, snapshotId });
    toast(t("snap.restored"));
    await loadInstallations().catch(() => {});
    return true;
  } catch (e) {
    toastError(e);
    return false;
  }
}

export function SnapshotsTab({ inst }: { inst: Installation }) {
  const [list, setList] = useState<Snapshot[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const load = () =>
    invoke<Snapshot[]>("list_installation_snapshots", { id: inst.id })
      .then((l) => {
        setList(l ?? []);
        setError(null);
      })
      .catch((e) => setError(e));
  useEffect(() => {
    setList(null);
    void load();
  }, [inst.id]);

  if (error) return <ErrorState error={error} retry={() => void load()} />;
  if (list === null) return <p class="muted">{t("common.loading")}</p>;
  if (list.length === 0) return <EmptyState title={t("snap.empty")} hint={t("snap.emptyHint")} />;
  return (
    <ul class="content-list" role="list" data-testid="snapshots">
      {list.map((s) => (
        <li key={s.id} class="content-row" data-testid="snapshot-row">
          <div class="content-text">
            <div class="content-name-line">
              <span class="content-name">{reasonText(s.reason)}</span>
              {s.label ? <span class="muted small">{t("snap.fromVersion", s.label)}</span> : null}
              {s.includes_saves ? <span class="badge">{t("snap.withSaves")}</span> : null}
            </div>
            <div class="muted small content-meta">
              {[when(s.created_at), `${s.version}${s.modloader ? ` · ${s.modloader.type}` : ""}`, t("snap.mods", s.mods_count), formatBytes(s.size_bytes)].join(" · ")}
            </div>
          </div>
          <ActionButton
            data-testid="snapshot-restore"
            action={async () => {
              if (!(await confirm(t("snap.restoreConfirm", when(s.created_at)), t("snap.restore")))) return;
              await restore(inst.id, s.id);
              await load();
            }}
          >
            {t("snap.restore")}
          </ActionButton>
          <ActionButton
            variant="ghost"
            data-testid="snapshot-delete"
            action={async () => {
              if (!(await confirm(t("snap.deleteConfirm", when(s.created_at)), t("common.delete")))) return;
              await invoke<null>("delete_installation_snapshot", { id: inst.id, snapshotId: s.id }).catch(toastError);
              await load();
            }}
          >
            {t("common.delete")}
          </ActionButton>
        </li>
      ))}
    </ul>
  );
}

// Offers to take back a modpack update, for one installation or for all;
// a crash of the updated game brings its offer at once.
export function RollbackOffers({ installationId }: { installationId?: string }) {
  const [offers, setOffers] = useState<PendingRollback[]>([]);
  const load = () =>
    invoke<PendingRollback[]>("pending_modpack_rollbacks")
      .then((l) => setOffers((l ?? []).filter((o) => !installationId || o.installation_id === installationId)))
      .catch(() => {});
  useEffect(() => listen("modpack:update_failed", () => void load()), [installationId]);
  // An update, a restore or a reinstall reloads the installations; the
  // offers they made or settled come with them.
  const list = installations.value;
  useEffect(() => void load(), [installationId, list]);
  if (!offers.length) return null;
  return (
    <div class="offers" data-testid="rollback-offers">
      {offers.map((o) => (
        <div key={o.installation_id} class="offer" role="status">
          <div class="offer-text">
            <strong>
              {sameName(o.modpack_name, o.installation_name)
                ? t("snap.offer.titleSame", o.modpack_name)
                : t("snap.offer.title", o.modpack_name, o.installation_name)}
            </strong>
            <div class="muted small">
              {o.from_version || o.to_version ? t("snap.offer.versions", o.from_version ?? "?", o.to_version ?? "?") : ""}
              {o.crashed_at ? ` ${t("snap.offer.crashed", when(o.crashed_at))}` : ""}
            </div>
            {o.failure ? <div class="small offer-failure">{o.failure}</div> : null}
          </div>
          <ActionButton
            variant="primary"
            action={async () => {
              if (await restore(o.installation_id, o.snapshot_id)) {
                await invoke<null>("dismiss_modpack_rollback", { id: o.installation_id }).catch(() => {});
              }
              await load();
            }}
          >
            {t("snap.offer.restore")}
          </ActionButton>
          <ActionButton
            variant="ghost"
            action={async () => {
              await invoke<null>("dismiss_modpack_rollback", { id: o.installation_id }).catch(toastError);
              await load();
            }}
          >
            {t("snap.offer.dismiss")}
          </ActionButton>
        </div>
      ))}
    </div>
  );
}
