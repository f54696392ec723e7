// Bringing instances over from other launchers, or from an exported archive.
import { useEffect, useState } from "preact/hooks";
import { invoke, listen } from "../../ipc/client";
import type { DetectedLauncher, ExternalInstance, ImportProgress, IncompleteImport, Installation } from "../../ipc/types";
import { answerText, isAnswerKey, language, presented, t, type TextKey } from "../../i18n";
import { loaderName } from "../../logic/search";
import { navigate } from "../../router";
import { loadInstallations, toast, toastError } from "../../store";
import { ActionButton, Button, EmptyState, ProgressBar } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { ofPackArchive } from "../../i18n/errors";
import { ContentIcon } from "../../components/icon";

const NAMES: Record<string, string> = {
  prism: "Prism Launcher",
  multimc: "MultiMC",
  polymc: "PolyMC",
  curseforge: "CurseForge",
  modrinth: "Modrinth App",
  mojang: "Minecraft Launcher",
  tlauncher: "TLauncher",
  legacylauncher: "Legacy Launcher",
  atlauncher: "ATLauncher",
  gdlauncher: "GDLauncher",
};

function loaderText(i: ExternalInstance): string {
  const m = i.modloader;
  if (!m) return t("main.vanilla");
  return [m.loader_type ? loaderName(m.loader_type) : "", m.version].filter(Boolean).join(" ");
}

// A note of the source ("shared_game_dir") in the page's language.
function warningText(warning: string): string {
  const key = `import.warning.${warning}`;
  return isAnswerKey(language.value, key) ? t(key as TextKey) : warning;
}

const MISSING_FILES = "import.incomplete.missingFiles|";

// The files of an import that did not arrive, as far as they are named; "…"
// stands for those counted but not named.
function missingList(i: IncompleteImport): string {
  const names = i.missing ?? [];
  const count = Number(i.reason.startsWith(MISSING_FILES) ? i.reason.slice(MISSING_FILES.length) : names.length);
  return names.join(", ") + (count > names.length ? ", …" : "");
}

export function ImportPage() {
  const [launchers, setLaunchers] = useState<DetectedLauncher[] | null>(null);
  const [kind, setKind] = useState<string | null>(null);
  const [root, setRoot] = useState<string | null>(null);
  const [instances, setInstances] = useState<ExternalInstance[] | null>(null);
  const [picked, setPicked] = useState<Set<string>>(new Set());
  // What this page brought over: shown as done, never offered again.
  const [imported, setImported] = useState<Set<string>>(new Set());
  const [scanError, setScanError] = useState<unknown>(null);
  const [progress, setProgress] = useState<ImportProgress | null>(null);
  const [importing, setImporting] = useState<string | null>(null);
  // The instances of the last import that did not come over whole, with why.
  const [notWhole, setNotWhole] = useState<IncompleteImport[]>([]);

  useEffect(() => {
    invoke<DetectedLauncher[]>("detect_launchers").then(setLaunchers).catch((e) => {
      setLaunchers([]);
      toastError(e);
    });
    return listen("import:progress", (p) => setProgress(p.phase === "done" ? null : p));
  }, []);

  const scan = async (k: string, folder: string | null) => {
    setKind(k);
    setRoot(folder);
    setInstances(null);
    setScanError(null);
    setPicked(new Set());
    setNotWhole([]);
    try {
      const list = (await invoke<ExternalInstance[]>("scan_launcher_instances", { kind: k, root: folder })) ?? [];
      setInstances(list);
      setPicked(new Set(list.filter((i) => !i.unreadable).map((i) => i.id)));
    } catch (e) {
      setScanError(e);
      setInstances([]);
    }
  };
  const pickFolder = async (k: string) => {
    const folder = await invoke<string | null>("plugin:dialog|open", { title: t("import.pickFolder"), directory: true }).catch(() => null);
    if (folder) await scan(k, folder);
  };

  const run = async (operation: string, f: () => Promise<void>, archive = false) => {
    setImporting(operation);
    try {
      await f();
    } catch (e) {
      if (presented(e).kind === "cancelled") toast(t("import.cancelled"));
      else toastError(archive ? ofPackArchive(e) : e);
    } finally {
      setImporting(null);
      setProgress(null);
      await loadInstallations().catch(() => {});
    }
  };
  const importPicked = () =>
    run(`import:${kind}`, async () => {
      setNotWhole([]);
      const out = await invoke<{ installations: Installation[]; incomplete: IncompleteImport[] }>("import_launcher_instances", { kind, root, ids: [...picked] });
      setNotWhole(out.incomplete);
      // One the launcher could not read was not imported: it stays on offer.
      const left = new Set(out.incomplete.filter((i) => !i.reason.startsWith(MISSING_FILES)).map((i) => i.id));
      setImported(new Set([...imported, ...[...picked].filter((id) => !left.has(id))]));
      setPicked(new Set());
      toast(t("import.done", out.installations.length));
      const missing = out.incomplete.filter((i) => i.reason.startsWith(MISSING_FILES)).length;
      if (missing) toast(t("import.incomplete", missing), "error");
    });
  const importArchive = async () => {
    const path = await invoke<string | null>("plugin:dialog|open", { title: t("import.archive"), filters: [{ name: "ZIP", extensions: ["zip", "mrpack"] }] }).catch(() => null);
    if (!path) return;
    await run(path.split("/").pop() ?? "", async () => {
      const inst = await invoke<Installation>("import_modpack_archive", { path });
      toast(t("import.archiveDone", inst.name));
    }, true);
  };

  const found = (launchers ?? []).filter((l) => l.root || l.unsupported);
  const others = (launchers ?? []).filter((l) => !l.root && !l.unsupported);
  const pct = progress && progress.total > 0 ? Math.round((progress.current / progress.total) * 100) : 0;

  return (
    <section class="page" aria-labelledby="import-title">
      <header class="page-head">
        <div class="detail-title">
          <Button variant="ghost" onClick={() => navigate("installations")} aria-label={t("detail.back")}>←</Button>
          <h1 id="import-title">{t("import.title")}</h1>
        </div>
        <Button onClick={importArchive} disabled={!!importing} data-testid="import-archive">{t("import.archive")}</Button>
      </header>
      {importing ? (
        <div class="content-note" data-testid="import-progress">
          <span class="muted small">{progress ? t(`import.phase.${progress.phase}` as TextKey, progress.current, progress.total) : t("common.loading")}</span>
          <div class="row content-progress">
            <ProgressBar percent={pct} label={t("import.title")} />
            <Button variant="ghost" onClick={() => void invoke<null>("cancel_import", { id: importing }).catch(toastError)}>{t("common.cancel")}</Button>
          </div>
        </div>
      ) : null}
      {notWhole.length ? (
        <div class="content-note warn small" role="alert" data-testid="import-not-whole">
          <span>{t("import.notWhole")}</span>
          <ul>
            {notWhole.map((i) => {
              const known = isAnswerKey(language.value, i.reason);
              // A failure of a known kind says what happened and what to do; any other asks to try again.
              const said = known ? null : i.kind ? presented({ message: i.reason, kind: i.kind, status: i.status, subject: i.subject }) : null;
              const why = known ? answerText(language.value, i.reason) : said ? said.text : t("import.notImported");
              const details = known ? null : said ? said.details : i.reason;
              return (
                <li key={i.id} data-testid="import-not-whole-item">
                  <span class="content-name">{instances?.find((x) => x.id === i.id)?.name ?? i.id}</span>
                  {": "}
                  <span data-testid="import-not-whole-why">{why}</span>
                  {i.missing?.length ? (
                    <div class="import-missing" data-testid="import-missing">
                      {t("import.incomplete.files", missingList(i))}
                    </div>
                  ) : null}
                  {details ? (
                    <details>
                      <summary>{t("err.details")}</summary>
                      <span>{details}</span>
                    </details>
                  ) : null}
                </li>
              );
            })}
          </ul>
        </div>
      ) : null}
      {launchers === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : (
        <div class="import-layout">
          <ul class="launcher-list" role="list" aria-label={t("import.launchers")}>
            {[...found, ...others].map((l) => (
              <li key={l.kind} class={`launcher ${kind === l.kind ? "active" : ""}`} data-testid={`launcher-${l.kind}`}>
                <button type="button" class="launcher-main" disabled={!l.root} onClick={() => void scan(l.kind, null)}>
                  <span class="launcher-name">{NAMES[l.kind] ?? l.kind}</span>
                  <span class="muted small">
                    {l.root ? t("import.count", l.instance_count) : l.unsupported ? t("import.unsupported") : t("import.notFound")}
                  </span>
                </button>
                <Button variant="ghost" onClick={() => void pickFolder(l.kind)} aria-label={t("import.pickFolderFor", NAMES[l.kind] ?? l.kind)}>…</Button>
              </li>
            ))}
          </ul>
          <div class="import-instances">
            {!kind ? (
              <EmptyState title={t("import.choose")} hint={t("import.chooseHint")} />
            ) : scanError ? (
              <ErrorState error={scanError} />
            ) : instances === null ? (
              <p class="muted">{t("common.loading")}</p>
            ) : instances.length === 0 ? (
              <EmptyState title={t("import.none")} />
            ) : (
              <>
                <ul class="content-list" role="list">
                  {instances.filter((i) => !i.unreadable).map((i) => (
                    <li key={i.id} class="content-row" data-testid="import-instance">
                      <input
                        type="checkbox"
                        aria-label={i.name}
                        disabled={imported.has(i.id)}
                        checked={picked.has(i.id)}
                        onChange={(e) => {
                          const next = new Set(picked);
                          if (e.currentTarget.checked) next.add(i.id);
                          else next.delete(i.id);
                          setPicked(next);
                        }}
                      />
                      <ContentIcon src={i.icon_path} name={i.name} size={40} />
                      <div class="content-text">
                        <span class="content-name-line">
                          <span class="content-name">{i.name}</span>
                          {imported.has(i.id) ? <span class="badge" data-testid="import-done">✓ {t("import.imported")}</span> : null}
                        </span>
                        <span class="muted small content-meta">
                          {[i.minecraft_version, loaderText(i), t("import.counts", i.mod_count, i.resourcepack_count, i.shaderpack_count, i.world_count)].join(" · ")}
                        </span>
                        {i.warning ? <span class="warn small">{warningText(i.warning)}</span> : null}
                      </div>
                    </li>
                  ))}
                  {/* Listed so that the launcher's count holds, with why each cannot come over. */}
                  {instances.filter((i) => i.unreadable).map((i, n) => (
                    <li key={`unreadable-${n}`} class="content-row import-unreadable" data-testid="import-unreadable">
                      <span class="import-unreadable-mark" aria-hidden="true">!</span>
                      <ContentIcon src={null} name={i.name} size={40} />
                      <div class="content-text">
                        <span class="content-name-line">
                          <span class="content-name">{i.name}</span>
                          <span class="badge import-unreadable-badge">{t("import.unreadable")}</span>
                        </span>
                        <span class="warn small import-unreadable-why" data-testid="import-unreadable-why">{answerText(language.value, i.unreadable)}</span>
                      </div>
                    </li>
                  ))}
                </ul>
                <div class="row import-go">
                  <ActionButton variant={picked.size ? "primary" : "secondary"} disabled={!picked.size || !!importing} action={importPicked} data-testid="import-go">
                    {t("import.go", picked.size)}
                  </ActionButton>
                </div>
              </>
            )}
          </div>
        </div>
      )}
    </section>
  );
}
