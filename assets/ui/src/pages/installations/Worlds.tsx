// An installation's worlds: each world folder the storage report lists, with
// its size and the picture the game saved for it, and the total of the saves
// folder.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Installation, InstallationStorageInfo, StorageInfo } from "../../ipc/types";
import { t } from "../../i18n";
import { formatBytes } from "../../logic/play";
import { gameDirectory, totalBytes, worldRows, type WorldRow } from "../../logic/worlds";
import { config, toastError } from "../../store";
import { ActionButton, EmptyState } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { localImageUrl, Picture } from "../../components/icon";

function storageOf(answer: StorageInfo | null, id: string): InstallationStorageInfo | null {
  const list = Array.isArray(answer?.installations) ? (answer.installations as InstallationStorageInfo[]) : [];
  return list.find((i) => i && i.id === id) ?? null;
}

function World({ row, inst }: { row: WorldRow; inst: Installation }) {
  // Without its path, the installation's folder is the nearest one to open.
  const open = () =>
    (row.path ? invoke<null>("plugin:opener|open_path", { path: row.path }) : invoke<null>("open_installation_dir", { id: inst.id })).catch(toastError);
  return (
    <li class="world-row" data-testid="world-row">
      <Picture src={row.path ? localImageUrl(`${row.path}/icon.png`) : null} name={row.name} size={48} class="world-icon" />
      <div class="world-text">
        <strong class="world-name" title={row.name} data-testid="world-name">{row.name}</strong>
        <span class="muted small" data-testid="world-size">{formatBytes(row.bytes)}</span>
      </div>
      <ActionButton variant="ghost" action={open} aria-label={`${t("inst.openFolder")}: ${row.name}`} data-testid="world-open">
        {t("inst.openFolder")}
      </ActionButton>
    </li>
  );
}

export function Worlds({ inst }: { inst: Installation }) {
  const [record, setRecord] = useState<InstallationStorageInfo | null | undefined>(undefined);
  const [failed, setFailed] = useState<unknown>(null);
  const [size, setSize] = useState<number | null>(null);
  const load = async () => {
    setFailed(null);
    invoke<number>("installation_saves_size", { id: inst.id }).then(setSize).catch(() => setSize(null));
    try {
      setRecord(storageOf(await invoke<StorageInfo>("get_storage_info"), inst.id));
    } catch (e) {
      setFailed(e);
    }
  };
  useEffect(() => {
    setRecord(undefined);
    setSize(null);
    void load();
  }, [inst.id]);

  const dir = record ? gameDirectory(inst, record, config.value?.minecraft_settings.default_installations_path) : null;
  const rows = worldRows(record ?? null, dir);
  const total = size ?? totalBytes(rows);
  const folder = () => invoke<null>("open_installation_dir", { id: inst.id }).catch(toastError);

  return (
    <div class="worlds" data-testid="content-worlds">
      <div class="content-bar worlds-bar">
        <div class="worlds-total">
          <span class="muted small">{t("worlds.size")}</span>
          <strong class="worlds-size" data-testid="worlds-size">{record === undefined && size === null ? t("common.loading") : formatBytes(total)}</strong>
          {record ? <span class="muted small" data-testid="worlds-count">{t("worlds.count", rows.length)}</span> : null}
        </div>
        <ActionButton action={folder}>{t("worlds.open")}</ActionButton>
        <ActionButton variant="ghost" action={load} data-testid="worlds-refresh">{t("worlds.refresh")}</ActionButton>
      </div>
      {failed ? (
        <ErrorState error={failed} title={t("worlds.failed")} retry={() => void load()} />
      ) : record === undefined ? (
        <p class="muted">{t("common.loading")}</p>
      ) : rows.length === 0 ? (
        <EmptyState title={t("worlds.empty")} hint={t("worlds.hint")} />
      ) : (
        <ul class="world-list" aria-label={t("content.kind.worlds")}>
          {rows.map((r) => <World key={r.name} row={r} inst={inst} />)}
        </ul>
      )}
    </div>
  );
}
