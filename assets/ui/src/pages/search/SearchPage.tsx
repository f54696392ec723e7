// One search over Modrinth and CurseForge: filters, pages of hits, a hit's
// details, and installing it into an installation.
import { useEffect, useMemo, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke } from "../../ipc/client";
import type { ApiCategory, ContentFile, Installation, Modification, ModificationPage, ModpackVersion } from "../../ipc/types";
import { language, presented, t, type TextKey } from "../../i18n";
import { ofPackArchive } from "../../i18n/errors";
import { KIND, progressPercent, type ContentKind } from "../../logic/content";
import {
  contentTypeFor,
  downloadArgs,
  filtersFor,
  filtersOnKind,
  fitOf,
  hitAction,
  isInstalled,
  loaderName,
  LOADERS,
  misfitOf,
  pageCount,
  preferredVersion,
  PROJECT_TYPES,
  searchArgs,
  shortCount,
  shownCount,
  shownGameVersion,
  SORTS,
  SOURCES,
  takesLoader,
  versionToInstall,
  type ProjectType,
  type SearchForm,
} from "../../logic/search";
import { catalogue, contentProgress, currentInstallation, installations, loadCatalogue, loadInstallations, toast, toastError } from "../../store";
import { Button, confirm, Dialog, EmptyState, ProgressBar } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { ContentIcon, shownImage } from "../../components/icon";
import { BatchNote } from "../../components/batch_note";
import { favouritesFirst } from "../../logic/favourites";

const VERSION_TYPE: Record<string, TextKey> = {
  release: "search.vtype.release",
  beta: "search.vtype.beta",
  alpha: "search.vtype.alpha",
};

// A catalogue version's line: its kind, game versions and loaders.
function versionLine(v: ModpackVersion): string {
  const kind = VERSION_TYPE[v.version_type];
  return [kind ? t(kind) : v.version_type, v.game_versions.join(", "), v.loaders.map(loaderName).join(", ")].filter(Boolean).join(" · ");
}

const TYPE_LABEL: Record<ProjectType, TextKey> = {
  mod: "search.type.mod",
  resourcepack: "search.type.resourcepack",
  shader: "search.type.shader",
  modpack: "search.type.modpack",
};

// The form outlives a visit to another page.
const form = signal<SearchForm>({ source: "modrinth", projectType: "mod", query: "", gameVersion: "", loader: "", category: "", sort: "relevance", page: 0 });
const target = signal<string>("");
// The installation the filters were last set from: a new target sets them
// afresh, the player's own changes stay until then.
const followed = signal<string | null>(null);
// The files of the target's folder of the searched kind, to tell a hit
// that is already there.
const targetFiles = signal<ContentFile[]>([]);

function loadTargetFiles(inst: Installation | null, type: ProjectType): void {
  if (!inst || type === "modpack") {
    targetFiles.value = [];
    return;
  }
  invoke<ContentFile[]>(KIND[contentTypeFor(type) as ContentKind].list, { id: inst.id })
    .then((files) => (targetFiles.value = files ?? []))
    .catch(() => (targetFiles.value = []));
}

// What a hit is not built for in the target installation, as short marks.
function HitMarks({ hit, type, source, inst }: { hit: Modification; type: ProjectType; source: SearchForm["source"]; inst: Installation | null }) {
  if (!inst || type === "modpack") return null;
  const fit = fitOf(hit, type, inst);
  const installed = isInstalled(hit, source, targetFiles.value);
  if (fit.version && fit.loader && !installed) return null;
  return (
    <div class="hit-marks">
      {installed ? <span class="chip chip-ok" data-testid="hit-installed">{t("play.search.installed", inst.name)}</span> : null}
      {!fit.version ? <span class="chip chip-warn" data-testid="hit-misfit">{t("play.search.otherVersion", inst.version)}</span> : null}
      {!fit.loader ? (
        <span class="chip chip-warn" data-testid="hit-misfit">
          {inst.modloader ? t("play.search.otherLoader", loaderName(inst.modloader.type)) : t("play.search.needsLoader")}
        </span>
      ) : null}
    </div>
  );
}

function setForm(patch: Partial<SearchForm>): void {
  form.value = { ...form.value, page: 0, ...patch };
}

function targetInstallation(): Installation | null {
  return installations.value.find((i) => i.id === target.value) ?? currentInstallation.value;
}

// Installing one hit: into the chosen installation, or, for a modpack, as a
// new installation (of `versionId`, else the catalogue's preferred version).
// Progress comes as events under the hit's id. A hit the installation
// already holds, or that nothing of fits, offers no install; one not built
// for it asks first and is no primary action.
// The packs installed while the window is open, by project: their dialog
// says so instead of offering a second installation.
const installedPacks = signal<Record<string, string>>({});

function InstallButton({
  hit,
  type,
  source,
  versionId,
  versionsPending,
}: {
  hit: Modification;
  type: ProjectType;
  source: SearchForm["source"];
  versionId?: string | null;
  // The pack's versions are not listed yet: the install waits for them, so
  // that it is of the version the player then sees chosen.
  versionsPending?: boolean;
}) {
  const [busy, setBusy] = useState(false);
  const p = contentProgress.value[hit.id];
  const inst = targetInstallation();
  const misfit = inst && type !== "modpack" ? misfitOf(fitOf(hit, type, inst), type, inst) : null;
  const action = hitAction(type, inst, misfit, !!inst && type !== "modpack" && isInstalled(hit, source, targetFiles.value));
  const install = async () => {
    if (inst && misfit === "noLoader" && !(await confirm(t("play.search.noLoaderConfirm", hit.name, inst.name), t("search.installAnyway")))) return;
    if (inst && misfit === "version" && !(await confirm(t("search.ask.version", hit.name, inst.version), t("search.installAnyway")))) return;
    setBusy(true);
    try {
      if (type === "modpack") {
        const made = await invoke<Installation>("install_modpack", {
          source,
          modpackId: hit.id,
          modpackName: hit.name,
          iconUrl: hit.icon_url || null,
          websiteUrl: hit.website_url || null,
          author: hit.author || null,
          versionId: versionId || null,
        });
        installedPacks.value = { ...installedPacks.value, [hit.id]: made?.name ?? hit.name };
        toast(t("search.packInstalled", hit.name));
        void loadInstallations().catch(() => {});
      } else {
        if (!inst) return;
        await invoke<string>("download_modification", downloadArgs(hit, type, source, inst));
        toast(t("search.installed", hit.name, inst.name));
        loadTargetFiles(inst, type);
      }
    } catch (e) {
      if (presented(e).kind === "cancelled") toast(t("search.cancelled"));
      else toastError(type === "modpack" ? ofPackArchive(e) : e);
      // A mod whose dependency failed is in place all the same.
      if (inst && type !== "modpack") loadTargetFiles(inst, type);
    } finally {
      setBusy(false);
    }
  };
  if (busy || p) {
    const pct = progressPercent(p);
    return (
      <div class="search-progress" data-testid="search-progress">
        <ProgressBar percent={pct ?? 0} label={hit.name} />
        <span class="muted small">{pct === null ? t("common.loading") : `${pct}%`}</span>
        {p ? <BatchNote progress={p} testid="search-progress-note" /> : null}
        <Button variant="ghost" onClick={() => void invoke<null>("cancel_download", { id: hit.id }).catch(toastError)} data-testid="search-cancel">
          {t("common.cancel")}
        </Button>
      </div>
    );
  }
  const packDone = type === "modpack" ? installedPacks.value[hit.id] : undefined;
  if (packDone !== undefined) {
    return (
      <Button variant="ghost" class="hit-action" disabled data-testid="search-install" data-action="installed">
        ✓ {t("search.packInstalledAs", packDone)}
      </Button>
    );
  }
  if (action === "installed") {
    return (
      <Button variant="ghost" class="hit-action" disabled data-testid="search-install" data-action={action}>
        ✓ {t("search.installedState")}
      </Button>
    );
  }
  const unfit = action === "unfit" && inst?.modloader ? t("search.unfit", loaderName(inst.modloader.type)) : undefined;
  return (
    <Button
      variant={action === "install" ? "primary" : "secondary"}
      class="hit-action"
      onClick={install}
      busy={versionsPending}
      disabled={action === "none" || action === "unfit"}
      title={unfit}
      data-testid="search-install"
      data-action={action}
    >
      {type === "modpack" ? t("search.installPack") : t("search.install")}
    </Button>
  );
}

// What Install puts into the installation: the catalogue's choice for its
// game version and loader, named before the player asks for it.
function FileToInstall({ hit, type, source, inst }: { hit: Modification; type: ProjectType; source: SearchForm["source"]; inst: Installation }) {
  const [versions, setVersions] = useState<ModpackVersion[] | null>(null);
  useEffect(() => {
    let live = true;
    setVersions(null);
    invoke<ModpackVersion[]>("get_modpack_versions", { source, modpackId: hit.id })
      .then((v) => live && setVersions(v ?? []))
      .catch(() => live && setVersions([]));
    return () => {
      live = false;
    };
  }, [hit.id, source]);
  const loader = type === "mod" && inst.modloader ? loaderName(inst.modloader.type) : null;
  const chosen = versions ? versionToInstall(versions, type, inst) : null;
  const rule = chosen?.other
    ? t("search.fileOther", inst.version)
    : loader
      ? t("search.fileFor", inst.version, loader)
      : t("search.fileForGame", inst.version);
  return (
    <section data-testid="details-file">
      <h2>{t("search.willInstall")}</h2>
      {versions === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : chosen ? (
        <div class="version-row">
          <span class="version-name" data-testid="details-file-name">{chosen.version.name || chosen.version.version_number}</span>
          <span class="muted small">{versionLine(chosen.version)}</span>
        </div>
      ) : versions.length && loader ? (
        <p class="warn">{t("search.unfit", loader)}</p>
      ) : null}
      {versions !== null && (chosen || !loader || !versions.length) ? <p class="muted small">{rule}</p> : null}
    </section>
  );
}

function Details({ hit, type, source, onClose }: { hit: Modification; type: ProjectType; source: SearchForm["source"]; onClose: () => void }) {
  const inst = targetInstallation();
  const [versions, setVersions] = useState<ModpackVersion[] | null>(null);
  const [versionId, setVersionId] = useState<string | null>(null);
  useEffect(() => {
    if (type === "modpack")
      invoke<ModpackVersion[]>("get_modpack_versions", { source, modpackId: hit.id })
        .then((v) => {
          setVersions(v ?? []);
          setVersionId(preferredVersion(v ?? [])?.id ?? null);
        })
        .catch((e) => {
          setVersions([]);
          toastError(e);
        });
  }, [hit.id]);
  const lang = language.value;
  return (
    <Dialog title={hit.name} onClose={onClose} wide footer={<><Button onClick={onClose}>{t("common.close")}</Button><InstallButton hit={hit} type={type} source={source} versionId={versionId} versionsPending={type === "modpack" && versions === null} /></>}>
      <div class="details">
        <div class="details-head">
          <ContentIcon src={hit.icon_url} name={hit.name} size={64} />
          <div class="details-text">
            <p>{hit.description}</p>
            <p class="muted small">
              {[hit.author && t("search.by", hit.author), t("search.downloads", shownCount(hit.downloads), shortCount(hit.downloads, lang)), hit.follows ? t("search.follows", shownCount(hit.follows), shortCount(hit.follows, lang)) : ""].filter(Boolean).join(" · ")}
            </p>
            {hit.website_url ? (
              <button type="button" class="link" onClick={() => void invoke<null>("plugin:opener|open_url", { url: hit.website_url }).catch(toastError)}>
                {t("search.website")}
              </button>
            ) : null}
            <HitMarks hit={hit} type={type} source={source} inst={inst} />
          </div>
        </div>
        {/* The choice first: the first view shows it, above the gallery. */}
        {type === "modpack" ? (
          <section>
            <h2 id="pack-versions-title">{t("search.chooseVersion")}</h2>
            {versions === null ? <p class="muted">{t("common.loading")}</p> : versions.length === 0 ? <p class="muted">{t("search.noVersions")}</p> : (
              <div class="version-list version-choice" role="radiogroup" aria-labelledby="pack-versions-title">
                {versions.slice(0, 30).map((v) => (
                  <div key={v.id}>
                    <label class={`version-row ${versionId === v.id ? "chosen" : ""}`}>
                      <input type="radio" name="pack-version" value={v.id} checked={versionId === v.id} onChange={() => setVersionId(v.id)} data-testid="pack-version-choice" />
                      <span class="version-name">{v.name || v.version_number}</span>
                      <span class="muted small">{versionLine(v)}</span>
                    </label>
                  </div>
                ))}
              </div>
            )}
          </section>
        ) : inst ? (
          <FileToInstall hit={hit} type={type} source={source} inst={inst} />
        ) : null}
        {shownImage(hit.featured_gallery) ? <img class="details-gallery" src={hit.featured_gallery} alt="" data-testid="details-gallery" /> : null}
        {hit.versions.length ? (
          <section>
            <h2>{t("search.gameVersions")}</h2>
            <div class="chips">{hit.versions.slice(0, 40).map((v) => <span class="chip" key={v}>{v}</span>)}</div>
          </section>
        ) : null}
        {hit.loader.length ? (
          <section>
            <h2>{t("search.tags")}</h2>
            <div class="chips">{hit.loader.map((v) => <span class="chip" key={v}>{loaderName(v)}</span>)}</div>
          </section>
        ) : null}
        {type !== "modpack" && hit.files.length ? (
          <section>
            <h2>{t("search.files")}</h2>
            <ul class="version-list" role="list">
              {hit.files.slice(0, 30).map((f) => (
                <li key={f.id} class="version-row">
                  <span class="version-name">{f.file_name}</span>
                  <span class="muted small">{[f.versions.join(", "), f.loader.map(loaderName).join(", ")].filter(Boolean).join(" · ")}</span>
                </li>
              ))}
            </ul>
          </section>
        ) : null}
        {hit.dependencies.length ? (
          <section>
            <h2>{t("search.dependencies")}</h2>
            <div class="chips">{hit.dependencies.map((d) => <span class="chip" key={d.id}>{d.name}</span>)}</div>
          </section>
        ) : null}
      </div>
    </Dialog>
  );
}

export function SearchPage() {
  const f = form.value;
  const [query, setQuery] = useState(f.query);
  const [page, setPage] = useState<ModificationPage | null>(null);
  const [error, setError] = useState<unknown>(null);
  const [loading, setLoading] = useState(false);
  const [categories, setCategories] = useState<ApiCategory[]>([]);
  const [open, setOpen] = useState<Modification | null>(null);
  const args = useMemo(() => searchArgs(f), [f]);

  useEffect(() => {
    if (!catalogue.value) loadCatalogue().catch(() => {});
  }, []);

  // Typing settles before a search goes out.
  useEffect(() => {
    const timer = setTimeout(() => query !== form.value.query && setForm({ query }), 350);
    return () => clearTimeout(timer);
  }, [query]);

  useEffect(() => {
    let live = true;
    setCategories([]);
    invoke<ApiCategory[]>("get_modification_categories", { source: f.source, projectType: f.projectType })
      .then((c) => live && setCategories(c ?? []))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [f.source, f.projectType]);

  const search = () => {
    let live = true;
    setLoading(true);
    setError(null);
    invoke<ModificationPage>("search_modifications", args)
      .then((p) => live && setPage(p))
      .catch((e) => live && setError(e ?? "unknown error"))
      .finally(() => live && setLoading(false));
    return () => {
      live = false;
    };
  };
  useEffect(search, [args]);

  const inst = targetInstallation();
  useEffect(() => {
    if (inst && f.projectType !== "modpack" && followed.value !== inst.id) {
      followed.value = inst.id;
      setForm(filtersFor(inst, f.projectType));
    }
  }, [inst?.id, f.projectType]);
  useEffect(() => loadTargetFiles(inst, f.projectType), [inst?.id, f.projectType]);

  const releases = (catalogue.value?.versions ?? []).filter((v) => v.type === "release");
  const pages = pageCount(page?.pagination);
  const lang = language.value;

  return (
    <section class="page page-search" aria-labelledby="search-title">
      <header class="page-head">
        <h1 id="search-title">{t("search.title")}</h1>
        <div class="segmented" role="group" aria-label={t("search.source")}>
          {SOURCES.map((s) => (
            <button type="button" key={s} class={f.source === s ? "active" : ""} aria-pressed={f.source === s} data-testid={`source-${s}`} onClick={() => setForm({ source: s, category: "" })}>
              {s === "modrinth" ? "Modrinth" : "CurseForge"}
            </button>
          ))}
        </div>
      </header>
      <div class="search-filters">
        <input type="search" class="search-query" placeholder={t("search.query")} aria-label={t("search.query")} value={query} onInput={(e) => setQuery(e.currentTarget.value)} data-testid="search-query" />
        <select aria-label={t("search.type")} value={f.projectType} onChange={(e) => setForm({ ...filtersOnKind(f, e.currentTarget.value as ProjectType, inst), category: "" })} data-testid="search-type">
          {PROJECT_TYPES.map((p) => <option key={p} value={p}>{t(TYPE_LABEL[p])}</option>)}
        </select>
        <select aria-label={t("search.gameVersion")} value={f.gameVersion} data-testid="search-version" onChange={(e) => setForm({ gameVersion: e.currentTarget.value })}>
          <option value="">{t("search.anyVersion")}</option>
          {releases.map((v) => <option key={v.id} value={v.id}>{v.id}</option>)}
        </select>
        {takesLoader(f.projectType) ? (
          <select aria-label={t("search.loader")} value={f.loader} data-testid="search-loader" onChange={(e) => setForm({ loader: e.currentTarget.value })}>
            <option value="">{t("search.anyLoader")}</option>
            {LOADERS.map((l) => <option key={l} value={l}>{loaderName(l)}</option>)}
          </select>
        ) : null}
        <select aria-label={t("search.category")} value={f.category} onChange={(e) => setForm({ category: e.currentTarget.value })}>
          <option value="">{t("search.anyCategory")}</option>
          {categories.map((c) => <option key={c.id} value={c.id}>{c.name}</option>)}
        </select>
        <select aria-label={t("search.sort")} value={f.sort} onChange={(e) => setForm({ sort: e.currentTarget.value as SearchForm["sort"] })}>
          {SORTS.map((s) => <option key={s} value={s}>{t(`search.sort.${s}` as TextKey)}</option>)}
        </select>
      </div>
      {f.projectType !== "modpack" ? (
        <div class="search-target row">
          <label for="search-target" class="muted small">{t("search.into")}</label>
          <select id="search-target" value={inst?.id ?? ""} onChange={(e) => (target.value = e.currentTarget.value)} data-testid="search-target">
            {installations.value.length === 0 ? <option value="">{t("search.noInstallation")}</option> : null}
            {favouritesFirst(installations.value).map(({ item: i }) => <option key={i.id} value={i.id}>{`${i.name} · ${i.version}${i.modloader ? ` · ${i.modloader.type}` : ""}`}</option>)}
          </select>
        </div>
      ) : null}
      {error ? (
        <ErrorState error={error} title={t("err.title.search")} retry={search} />
      ) : page === null ? (
        <p class="muted">{t("common.loading")}</p>
      ) : page.mods.length === 0 ? (
        <EmptyState title={t("search.nothing")} hint={t("search.nothingHint")} />
      ) : (
        <ul class={`hit-list ${loading ? "loading" : ""}`} role="list" aria-busy={loading}>
          {page.mods.map((h) => (
            <li key={h.id} class="hit" data-testid="search-hit">
              <button type="button" class="hit-main" onClick={() => setOpen(h)} title={t("search.details", h.name)}>
                <ContentIcon src={h.icon_url} name={h.name} size={48} />
                <div class="hit-text">
                  <div class="hit-name">
                    <span>{h.name}</span>
                    {h.author ? <span class="muted small">{t("search.by", h.author)}</span> : null}
                  </div>
                  <div class="hit-desc muted small">{h.description}</div>
                  <div class="muted small">{t("search.downloads", shownCount(h.downloads), shortCount(h.downloads, lang))}{h.versions.length ? ` · ${shownGameVersion(h.versions, f.gameVersion)}` : ""}</div>
                  <HitMarks hit={h} type={f.projectType} source={f.source} inst={inst} />
                </div>
              </button>
              <InstallButton hit={h} type={f.projectType} source={f.source} />
            </li>
          ))}
        </ul>
      )}
      {page && page.mods.length ? (
        <nav class="pager" aria-label={t("search.resultPages")}>
          <Button disabled={f.page === 0} onClick={() => (form.value = { ...f, page: f.page - 1 })} aria-label={t("search.prevPage")}>←</Button>
          <span class="muted">{t("search.page", f.page + 1, pages)}</span>
          <Button disabled={f.page + 1 >= pages} onClick={() => (form.value = { ...f, page: f.page + 1 })} data-testid="search-next" aria-label={t("search.nextPage")}>→</Button>
        </nav>
      ) : null}
      {open ? <Details hit={open} type={f.projectType} source={f.source} onClose={() => setOpen(null)} /> : null}
    </section>
  );
}
