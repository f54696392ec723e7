// The shared store of mod and pack files: what it holds and saves, the sweep
// of files no installation uses, and a store left at its former place.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { ResourceStoreStats, SweepReport } from "../../ipc/types";
import { t } from "../../i18n";
import { formatBytes } from "../../logic/play";
import { toast, toastError } from "../../store";
import { ActionButton, confirm } from "../../components/ui";
import { ErrorState } from "../../components/error";

type LegacyStore = { path: string; bytes: number };

export function ResourceStore() {
  const [stats, setStats] = useState<ResourceStoreStats | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const [legacy, setLegacy] = useState<LegacyStore | null>(null);
  const load = () => {
    invoke<ResourceStoreStats>("get_resource_store_stats")
      .then((s) => {
        setStats(s);
        setProblem(null);
      })
      .catch((e) => setProblem(e));
    invoke<LegacyStore | null>("get_legacy_store_info").then(setLegacy).catch(() => {});
  };
  useEffect(load, []);

  const sweep = async () => {
    try {
      const r = await invoke<SweepReport>("sweep_resource_store");
      toast(t("store.swept", r.reaped, formatBytes(r.reclaimed_bytes)));
    } catch (e) {
      toastError(e);
    }
    load();
  };
  const dropLegacy = async () => {
    if (!legacy || !(await confirm(t("store.legacyConfirm", legacy.path), t("common.delete")))) return;
    try {
      await invoke<null>("delete_legacy_store");
      toast(t("store.legacyDeleted"));
    } catch (e) {
      toastError(e);
    }
    load();
  };

  return (
    <div class="store" data-testid="resource-store">
      <h3 class="store-title">{t("store.title")}</h3>
      {problem ? (
        <ErrorState error={problem} retry={load} />
      ) : stats ? (
        <dl class="store-stats">
          <dt>{t("store.physical")}</dt>
          <dd>{formatBytes(stats.physical_bytes)}</dd>
          <dt>{t("store.reclaimed")}</dt>
          <dd>{formatBytes(stats.reclaimed_bytes)}</dd>
          <dt>{t("store.files")}</dt>
          <dd>{stats.file_count}</dd>
          {stats.unlinkable_installations ? (
            <>
              <dt>{t("store.unlinkable")}</dt>
              <dd>{stats.unlinkable_installations}</dd>
            </>
          ) : null}
        </dl>
      ) : (
        <p class="muted small">{t("common.loading")}</p>
      )}
      <ActionButton action={sweep} data-testid="store-sweep">{t("store.sweep")}</ActionButton>
      {legacy ? (
        <div class="store-legacy">
          <p class="small">{t("store.legacy", legacy.path, formatBytes(legacy.bytes))}</p>
          <ActionButton variant="danger" action={dropLegacy}>{t("store.legacyDelete")}</ActionButton>
        </div>
      ) : null}
    </div>
  );
}
