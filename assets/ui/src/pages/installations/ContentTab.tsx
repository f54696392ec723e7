// One content folder of an installation: its files with their switches,
// adding by the file dialog or by dropping, and the updates of files whose
// origin is known.
import { useCallback, useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../../ipc/client";
import type { ContentFile, ContentUpdate, ContentUpdateCheck, Installation } from "../../ipc/types";
import { t, type TextKey } from "../../i18n";
import {
  acceptedPaths,
  checkSummary,
  displayName,
  KIND,
  pathsFromUriList,
  progressPercent,
  shownVersion,
  staleAfterUpdate,
  updateCheckId,
  updatesByRow,
  visibleRows,
  type ContentKind,
} from "../../logic/content";
import { formatBytes } from "../../logic/play";
import { contentProgress, reporting, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, EmptyState, ProgressBar, Toggle } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { ContentIcon } from "../../components/icon";
import { Menu, MenuItem } from "../../components/menus";

const KIND_LABEL: Record<ContentKind, TextKey> = {
  mods: "content.kind.mods",
  resourcepacks: "content.kind.resourcepacks",
  shaders: "content.kind.shaders",
};
const EMPTY_HINT: Record<ContentKind, TextKey> = {
  mods: "content.emptyHint.mods",
  resourcepacks: "content.emptyHint.resourcepacks",
  shaders: "content.emptyHint.shaders",
};

function iconKey(r: ContentFile): string {
  return `${r.filename}\u0000${r.modified_at}`;
}

function loaderOf(inst: Installation, kind: ContentKind): string | null {
  return kind === "mods" && inst.modloader ? inst.modloader.type.toLowerCase() : null;
}

export function ContentTab({ inst, kind }: { inst: Installation; kind: ContentKind }) {
  const cmds = KIND[kind];
  const id = inst.id;
  const [rows, setRows] = useState<ContentFile[] | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [filter, setFilter] = useState("");
  const [updates, setUpdates] = useState<ContentUpdate[]>([]);
  const [report, setReport] = useState<ContentUpdateCheck | null>(null);
  const [checking, setChecking] = useState(false);
  const [updatingAll, setUpdatingAll] = useState(false);
  const [dragging, setDragging] = useState(false);
  const [supportsShaders, setSupportsShaders] = useState(true);
  const [icons, setIcons] = useState<Record<string, string | null>>({});
  const asked = useRef(new Set<string>());

  const load = useCallback(async () => {
    try {
      setRows((await invoke<ContentFile[]>(cmds.list, { id })) ?? []);
      setError(null);
    } catch (e) {
      setError(e);
    }
  }, [id, kind]);

  // The watcher tells of every change in the folder, the launcher's own
  // included; a folder that cannot be watched is still listed.
  useEffect(() => {
    setRows(null);
    setUpdates([]);
    setReport(null);
    void load();
    invoke<null>(cmds.watch, { id }).catch(() => {});
    const off = listen(cmds.changed, (who) => {
      if (who === id) void load();
    });
    if (kind === "shaders") invoke<boolean>("installation_supports_shaders", { id }).then(setSupportsShaders).catch(() => {});
    return () => {
      off();
      invoke<null>(cmds.unwatch, { id }).catch(() => {});
    };
  }, [id, kind]);

  // Icons come from inside the files, one at a time.
  useEffect(() => {
    const icon = cmds.icon;
    if (!icon || !rows) return;
    let live = true;
    void (async () => {
      for (const r of rows) {
        const key = iconKey(r);
        if (asked.current.has(key)) continue;
        asked.current.add(key);
        const src = await invoke<string | null>(icon, { id, filename: r.filename }).catch(() => null);
        // An icon belongs to the file as it is, whichever listing asked.
        if (src) setIcons((m) => ({ ...m, [key]: src }));
        if (!live) return;
      }
    })();
    return () => {
      live = false;
    };
  }, [rows]);

  const act = (f: () => Promise<unknown>) => async () => {
    await reporting(f);
    await load();
  };

  const add = async (paths: string[]) => {
    if (!paths.length) return;
    try {
      await invoke<null>(cmds.add, { id, paths });
      toast(t("content.added", paths.length));
    } catch (e) {
      toastError(e);
    }
    await load();
  };

  const addByDialog = async () => {
    const picked = await invoke<string | string[] | null>("plugin:dialog|open", {
      title: t("content.addTitle", t(KIND_LABEL[kind])),
      multiple: true,
      filters: [{ name: t(KIND_LABEL[kind]), extensions: cmds.extensions }],
    }).catch((e) => {
      toastError(e);
      return null;
    });
    await add(picked == null ? [] : Array.isArray(picked) ? picked : [picked]);
  };

  const onDrop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const paths = pathsFromUriList(e.dataTransfer?.getData("text/uri-list") ?? "");
    const taken = acceptedPaths(kind, paths);
    if (!taken.length) {
      toast(paths.length ? t("content.dropWrongType", cmds.extensions.map((x) => `.${x}`).join(", ")) : t("content.dropNoPath"), "error");
      return;
    }
    void add(taken);
  };

  const remove = (r: ContentFile) => async () => {
    if (!(await confirm(t("content.deleteConfirm", displayName(r)), t("common.delete")))) return;
    await act(() => invoke<null>(cmds.remove, { id, filename: r.filename }))();
  };

  const clearMods = async () => {
    if (!(await confirm(t("content.clearModsConfirm"), t("content.clearModsAction")))) return;
    await act(() => invoke<null>("clear_installation_mods", { id }))();
  };

  const check = async () => {
    setChecking(true);
    try {
      const answer = await invoke<ContentUpdateCheck>(cmds.checkUpdates, { id });
      setUpdates(answer?.updates ?? []);
      setReport(answer ?? { updates: [], failed: [], unchecked: [] });
    } catch (e) {
      toastError(e);
    } finally {
      setChecking(false);
    }
  };

  // The provider's newest file comes down beside the old one, which then
  // goes; a download under the same name has replaced it already.
  const updateOne = async (r: ContentFile, u: ContentUpdate) => {
    const name = await invoke<string>("download_modification", {
      source: u.source,
      installationId: id,
      modificationId: u.project_id,
      modificationName: displayName(r),
      gameVersion: inst.version,
      loader: loaderOf(inst, kind),
      iconUrl: r.icon_url,
      websiteUrl: r.website_url,
      contentType: cmds.contentType,
      author: r.authors,
    });
    const stale = staleAfterUpdate(r.filename, name);
    if (stale) await invoke<null>(cmds.remove, { id, filename: stale });
    setUpdates((list) => list.filter((x) => x.mod_id !== u.mod_id));
  };

  const updateAll = async () => {
    setUpdatingAll(true);
    let failed = 0;
    try {
      for (const u of updates) {
        const r = rows?.find((x) => x.id === u.mod_id);
        if (!r) continue;
        try {
          await updateOne(r, u);
        } catch (e) {
          failed++;
          toastError(e);
        }
      }
    } finally {
      setUpdatingAll(false);
      await load();
    }
    if (!failed) toast(t("content.updatedAll"));
  };

  const list = rows ? visibleRows(rows, filter) : [];
  const byRow = rows ? updatesByRow(rows, updates) : new Map<string, ContentUpdate>();
  const checkProgress = contentProgress.value[updateCheckId(kind, id)];
  const summary = rows && report && !checking ? checkSummary(rows, { ...report, updates }) : null;
  const nameOf = (rowId: string) => {
    const r = rows?.find((x) => x.id === rowId);
    return r ? displayName(r) : rowId;
  };

  return (
    <div
      class={`content-tab ${dragging ? "dragging" : ""}`}
      data-testid={`content-${kind}`}
      onDragOver={(e) => {
        e.preventDefault();
        if (e.dataTransfer) e.dataTransfer.dropEffect = "copy";
        setDragging(true);
      }}
      onDragLeave={(e) => {
        if (e.currentTarget === e.target) setDragging(false);
      }}
      onDrop={onDrop}
    >
      <div class="content-bar">
        <input
          type="search"
          class="content-filter"
          placeholder={t("content.filter")}
          aria-label={t("content.filter")}
          value={filter}
          onInput={(e) => setFilter(e.currentTarget.value)}
        />
        <Button variant="primary" onClick={addByDialog} data-testid="content-add">
          + {t("content.add")}
        </Button>
        <ActionButton action={() => invoke<null>(cmds.openDir, { id }).catch(toastError)}>{t("inst.openFolder")}</ActionButton>
        {kind === "mods" && (rows?.length ?? 0) > 0 ? (
          <Button variant="danger" onClick={() => void clearMods()} data-testid="content-clear-mods">
            {t("content.clearMods")}
          </Button>
        ) : null}
        <Button busy={checking} onClick={check} data-testid="content-check">
          {t("content.checkUpdates")}
        </Button>
        {byRow.size > 0 ? (
          <Button variant="primary" busy={updatingAll} onClick={updateAll} data-testid="content-update-all">
            {t("content.updateAll", byRow.size)}
          </Button>
        ) : null}
      </div>
      {checkProgress && checkProgress.total > 0 ? (
        <div class="content-note">
          <span class="muted small">{t("content.checking", checkProgress.current, checkProgress.total)}</span>
          <ProgressBar percent={progressPercent(checkProgress) ?? 0} label={t("content.checkUpdates")} />
        </div>
      ) : summary ? (
        <>
          {summary.failed.length ? (
            <div class="content-note warn small" role="alert" data-testid="content-check-failed">
              <span>{t("content.checkFailed", summary.failed.length, summary.lookedUp)}</span>
              <details>
                <summary>{t("content.checkFailedDetails")}</summary>
                <ul>
                  {summary.failed.map((f) => (
                    <li key={f.mod_id}>{`${nameOf(f.mod_id)}: ${f.error}`}</li>
                  ))}
                </ul>
              </details>
            </div>
          ) : null}
          {summary.unchecked ? (
            <div class="content-note muted small" role="status" data-testid="content-check-unchecked">
              {t("content.unchecked", summary.unchecked)}
            </div>
          ) : null}
          {summary.upToDate ? (
            <div class="content-note muted small" role="status">{t("content.noUpdates")}</div>
          ) : null}
        </>
      ) : null}
      {kind === "shaders" && !supportsShaders ? <div class="content-note warn small">{t("content.noShaderLoader")}</div> : null}
      {kind === "mods" && !inst.modloader ? <div class="content-note warn small" data-testid="content-no-loader">{t("play.noModLoader")}</div> : null}
      {error ? (
        <ErrorState error={error} retry={() => void load()} />
      ) : rows === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : rows.length === 0 ? (
        <EmptyState title={t("content.empty", t(KIND_LABEL[kind]))} hint={t(EMPTY_HINT[kind])} />
      ) : (
        <ul class="content-list" role="list">
          {list.map((r) => {
            const u = byRow.get(r.id);
            const p = u ? contentProgress.value[u.project_id] : undefined;
            const pct = progressPercent(p);
            const name = displayName(r);
            return (
              <li key={r.id} class={`content-row ${r.enabled ? "" : "off"}`} data-testid="content-row" data-filename={r.filename}>
                <ContentIcon src={icons[iconKey(r)] ?? r.icon_url} name={name} size={40} />
                <div class="content-text">
                  <div class="content-name-line">
                    <span class="content-name" title={r.description ?? name}>{name}</span>
                    {u ? <span class="badge" data-testid="content-update-badge">{t("content.newVersion", u.new_version)}</span> : null}
                  </div>
                  <div class="muted small content-meta" title={r.filename}>
                    {[shownVersion(r), r.authors, r.filename, formatBytes(r.filesize)].filter(Boolean).join(" · ")}
                  </div>
                  {p ? (
                    <div class="row content-progress">
                      <ProgressBar percent={pct ?? 0} label={name} />
                      <Button variant="ghost" onClick={() => void invoke<null>("cancel_download", { id: p.id }).catch(toastError)}>
                        {t("common.cancel")}
                      </Button>
                    </div>
                  ) : null}
                </div>
                {u && !p ? (
                  <ActionButton action={async () => {
                    try {
                      await updateOne(r, u);
                    } catch (e) {
                      toastError(e);
                    }
                    await load();
                  }} disabled={updatingAll}>
                    {t("content.update")}
                  </ActionButton>
                ) : null}
                <Toggle
                  id={`toggle-${kind}-${r.id}`}
                  testid="content-toggle"
                  label={r.enabled ? t("content.switchOff", name) : t("content.switchOn", name)}
                  checked={r.enabled}
                  hideLabel
                  onChange={act(() => invoke<string>(cmds.toggle, { id, filename: r.filename }))}
                />
                <Menu buttonClass="btn btn-ghost" aria-label={t("content.more", name)} summary="⋯">
                    <MenuItem onClick={act(() => invoke<null>(cmds.show, { id, filename: r.filename }))}>
                      {t("content.showFile")}
                    </MenuItem>
                    <MenuItem class="danger" data-testid="content-delete" onClick={remove(r)}>
                      {t("common.delete")}
                    </MenuItem>
                </Menu>
              </li>
            );
          })}
          {list.length === 0 ? <li class="muted">{t("content.noMatch")}</li> : null}
        </ul>
      )}
      <p class="muted small content-drop-hint">{t("content.dropHint")}</p>
    </div>
  );
}
