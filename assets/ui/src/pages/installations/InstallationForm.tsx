import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { CatalogueVersion, Image, Installation, JavaInstallation, LoaderType, OptifineVersion } from "../../ipc/types";
import { errorText, language, t } from "../../i18n";
import { installationProblems } from "../../logic/validation";
import { isPreview, optifineChoices, optifineLabel, sameOptifine } from "../../logic/worlds";
import { catalogue, catalogueWait, loadCatalogue, toast, toastError } from "../../store";
import { CatalogueWaitNote } from "../../components/catalogue";
import { ActionButton, Button, confirm, Dialog, Field } from "../../components/ui";
import { IconPicker, iconLabel } from "../../components/icon";

const LOADERS: LoaderType[] = ["Fabric", "Quilt", "Forge", "NeoForge"];
const LOADER_COMMAND = {
  Fabric: "get_fabric_versions",
  Quilt: "get_quilt_versions",
  Forge: "get_forge_versions",
  NeoForge: "get_neoforge_versions",
} as const;

// Loader lists come as plain names, or as a record with every build.
function buildNames(answer: unknown): string[] {
  const list = Array.isArray(answer)
    ? answer
    : answer && typeof answer === "object" && Array.isArray((answer as { all_versions?: unknown[] }).all_versions)
      ? (answer as { all_versions: unknown[] }).all_versions
      : [];
  return list
    .map((x) => (typeof x === "string" ? x : x && typeof x === "object" ? String((x as { version?: unknown; id?: unknown }).version ?? (x as { id?: unknown }).id ?? "") : ""))
    .filter(Boolean);
}

function versionKindKey(type: string) {
  return type === "release" ? "inst.kind.release" : type === "snapshot" ? "inst.kind.snapshot" : "inst.kind.old";
}

// The release day as the page's language writes dates.
function releaseDay(at: string): string {
  const when = new Date(at);
  return Number.isNaN(when.getTime()) ? at : when.toLocaleDateString(language.value, { year: "numeric", month: "long", day: "numeric" });
}

function text(v: string | null | undefined): string {
  return v ?? "";
}
function orNull(v: string): string | null {
  return v.trim() ? v.trim() : null;
}

export function blankInstallation(): Installation {
  return {
    id: "",
    name: "",
    version: "",
    version_type: "Release",
    icon: null,
    modloader: null,
    java_settings: {},
    window_settings: {},
    other_settings: {},
    played_time: 0,
    create_time: Date.now(),
    last_launch_time: 0,
  };
}

export function InstallationForm({ initial, onClose, onSaved }: { initial: Installation; onClose: () => void; onSaved: () => void }) {
  const editing = initial.id !== "";
  const [name, setName] = useState(initial.name);
  const [version, setVersion] = useState(initial.version);
  const [icon, setIcon] = useState<Image | null>(initial.icon ?? null);
  const [icons, setIcons] = useState<Image[]>([]);
  const [showRelease, setShowRelease] = useState(true);
  const [showSnapshot, setShowSnapshot] = useState(false);
  const [showOld, setShowOld] = useState(false);
  const [loader, setLoader] = useState<LoaderType | "">(initial.modloader?.type ?? "");
  const [loaderBuild, setLoaderBuild] = useState(text(initial.modloader?.version));
  const [builds, setBuilds] = useState<string[] | null>(null);
  const [buildsFailed, setBuildsFailed] = useState<unknown>(null);
  const [buildsAsked, setBuildsAsked] = useState(0);
  const [memory, setMemory] = useState(initial.java_settings.xms ? String(initial.java_settings.xms) : "");
  const [maxMemory, setMaxMemory] = useState(65536);
  const [javaPath, setJavaPath] = useState(text(initial.java_settings.java_path));
  const [javas, setJavas] = useState<JavaInstallation[]>([]);
  const [javaNote, setJavaNote] = useState("");
  const [width, setWidth] = useState(initial.window_settings.window_size ? String(initial.window_settings.window_size.width) : "");
  const [height, setHeight] = useState(initial.window_settings.window_size ? String(initial.window_settings.window_size.height) : "");
  const [jvmArgs, setJvmArgs] = useState(text(initial.java_settings.java_args));
  const [server, setServer] = useState(text(initial.other_settings.server));
  const [preLaunch, setPreLaunch] = useState(text(initial.other_settings.start_command));
  const [wrapper, setWrapper] = useState(text(initial.other_settings.wrapper_command));
  const [postExit, setPostExit] = useState(text(initial.other_settings.stop_command));
  const [optifine, setOptifine] = useState<OptifineVersion | null>(initial.optifine ?? null);
  const [optifineBuilds, setOptifineBuilds] = useState<OptifineVersion[] | null>(null);
  const [optifineFailed, setOptifineFailed] = useState<unknown>(null);
  const [optifineAsked, setOptifineAsked] = useState(0);
  const [details, setDetails] = useState<CatalogueVersion | null>(null);
  const [advanced, setAdvanced] = useState(false);
  const [tried, setTried] = useState(false);
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!catalogue.value) loadCatalogue().catch(() => {});
    invoke<Image[]>("get_installation_icon_list").then(setIcons).catch(() => {});
    invoke<number>("get_available_ram").then((m) => m > 0 && setMaxMemory(m)).catch(() => {});
  }, []);

  const versions = useMemo(() => {
    const all = catalogue.value?.versions ?? [];
    return all.filter((v) =>
      v.type === "release" ? showRelease : v.type === "snapshot" ? showSnapshot : showOld,
    );
  }, [catalogue.value, showRelease, showSnapshot, showOld]);

  // A new installation starts from the newest release.
  useEffect(() => {
    if (version) return;
    invoke<string>("get_minecraft_latest_version")
      .then((latest) => setVersion((v) => v || latest || ""))
      .catch(() => catalogue.value && setVersion((v) => v || catalogue.value?.latest.release || catalogue.value?.versions[0]?.id || ""));
  }, [catalogue.value]);

  // What the chosen version is: its kind and release day.
  useEffect(() => {
    setDetails(null);
    if (!version) return;
    let live = true;
    invoke<CatalogueVersion | null>("get_minecraft_version", { version })
      .then((v) => live && setDetails(v ?? null))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [version]);

  // The OptiFine builds of the chosen version; the one the installation has
  // stays chosen while it fits the version.
  useEffect(() => {
    setOptifineBuilds(null);
    setOptifineFailed(null);
    if (!version) return;
    let live = true;
    invoke<OptifineVersion[]>("get_optifine_versions", { version })
      .then((list) => live && setOptifineBuilds(Array.isArray(list) ? list : []))
      .catch((e) => live && setOptifineFailed(e ?? "unknown error"));
    return () => {
      live = false;
    };
  }, [version, optifineAsked]);
  useEffect(() => {
    if (optifine && optifine.mcversion !== version) setOptifine(null);
  }, [version]);
  // A loader OptiFine does not run on, once picked, ends the OptiFine choice.
  const firstLoader = useRef(loader);
  useEffect(() => {
    if (loader !== firstLoader.current && loader && loader !== "Forge") setOptifine(null);
  }, [loader]);
  const optifineOffered = optifineChoices(optifineBuilds ?? [], version, loader);

  // The build the installation has stays unless the player picks another,
  // also when the list cannot be loaded or does not name it.
  const kept = initial.modloader?.type === loader && initial.version === version ? text(initial.modloader?.version) : "";
  useEffect(() => {
    setBuilds(null);
    setBuildsFailed(null);
    if (!loader || !version) return;
    let live = true;
    invoke<unknown>(LOADER_COMMAND[loader], { version })
      .then((a) => {
        if (!live) return;
        const names = buildNames(a);
        setBuilds(names);
        setLoaderBuild((b) => (names.includes(b) || (b && b === kept) ? b : names[0] ?? ""));
      })
      .catch((e) => {
        if (!live) return;
        setBuildsFailed(e ?? "unknown error");
        setLoaderBuild((b) => (b && b === kept ? b : ""));
      });
    return () => {
      live = false;
    };
  }, [loader, version, buildsAsked]);

  // While the game versions load, an empty version is no mistake of the player's.
  const waiting = !catalogue.value && !version ? catalogueWait.value : null;
  const problems = installationProblems({ name, version, memory, width, height }, maxMemory, !!waiting);
  const problem = (k: keyof typeof problems) => (tried && problems[k] ? t(problems[k]!.key, ...(problems[k]!.args ?? [])) : null);

  const save = async () => {
    setTried(true);
    if (Object.keys(problems).length) return;
    if (waiting) {
      document.getElementById("inst-version")?.focus();
      return;
    }
    const record: Installation = {
      ...initial,
      name: name.trim(),
      version,
      icon,
      modloader: loader ? { type: loader, version: loaderBuild || null } : null,
      optifine: optifine && optifine.mcversion === version ? optifine : null,
      java_settings: { ...initial.java_settings, xms: memory.trim() ? Number(memory) : null, java_path: orNull(javaPath), java_args: orNull(jvmArgs) },
      window_settings: {
        ...initial.window_settings,
        window_size: width.trim() ? { width: Number(width), height: Number(height), refresh_rate: initial.window_settings.window_size?.refresh_rate ?? 0 } : null,
      },
      other_settings: { ...initial.other_settings, server: orNull(server), start_command: orNull(preLaunch), wrapper_command: orNull(wrapper), stop_command: orNull(postExit) },
    };
    setSaving(true);
    try {
      if (editing) await invoke<null>("update_installation", { installation: record });
      else {
        await invoke<Installation>("add_installation", { installation: record });
        toast(t("inst.created"));
      }
      onSaved();
    } catch (e) {
      toastError(e);
    } finally {
      setSaving(false);
    }
  };

  const scan = async () => {
    const found = await invoke<JavaInstallation[]>("scan_java_installations").catch((e) => {
      toastError(e);
      return null;
    });
    if (!found) return;
    setJavas(found);
    if (!javaPath && found[0]) setJavaPath(found[0].path);
  };
  const check = async () => {
    const path = javaPath.trim() || (await invoke<string | null>("get_common_java").catch(() => null)) || "";
    if (!path) return;
    try {
      const out = await invoke<string | null>("check_java_path", { path });
      setJavaNote(out ? t("inst.javaFound", out.split("\n")[0]) : "—");
    } catch (e) {
      setJavaNote(errorText(e));
    }
  };
  const addIconFile = async () => {
    const path = await invoke<string | null>("plugin:dialog|open", {
      title: t("inst.iconFromFile"),
      filters: [{ name: t("inst.icon"), extensions: ["png", "jpg", "jpeg", "gif", "bmp"] }],
    }).catch(() => null);
    if (!path) return;
    try {
      await invoke<null>("add_installation_icon", { path });
      const list = await invoke<Image[]>("get_installation_icon_list");
      setIcons(list);
      const added = list.find((i) => i.value.endsWith(path.split("/").pop() ?? "\0"));
      if (added) setIcon(added);
    } catch (e) {
      toastError(e);
    }
  };

  // Only the icons the player added can go; the built-in ones come back.
  const chosenFile = icon?.type === "File" ? icon : null;
  const showIcon = () => (chosenFile ? invoke<null>("show_installation_icon", { path: chosenFile.value }).catch(toastError) : Promise.resolve());
  const deleteIcon = async () => {
    if (!chosenFile) return;
    if (!(await confirm(t("inst.iconDeleteConfirm", iconLabel(chosenFile)), t("common.delete")))) return;
    try {
      await invoke<null>("delete_installation_icon", { path: chosenFile.value });
      setIcons(await invoke<Image[]>("get_installation_icon_list"));
      setIcon(null);
      // The focus goes to the choice that took the deleted icon's place.
      requestAnimationFrame(() => document.querySelector<HTMLElement>('[data-testid="icon-picker"] [aria-checked="true"]')?.focus());
    } catch (e) {
      toastError(e);
    }
  };
  const optifineValue = optifine ? optifineLabel(optifine) : "";

  return (
    <Dialog
      title={editing ? t("inst.edit") : t("inst.new")}
      onClose={onClose}
      wide
      footer={
        <>
          <Button onClick={onClose}>{t("common.cancel")}</Button>
          <Button variant="primary" busy={saving} onClick={save} data-testid="inst-save">
            {t("common.save")}
          </Button>
        </>
      }
    >
      <form class="form-grid" onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Field id="inst-name" label={t("inst.name")} problem={problem("name")}>
          <input id="inst-name" value={name} placeholder={t("inst.namePlaceholder")} maxLength={64} onInput={(e) => setName(e.currentTarget.value)} aria-invalid={!!problem("name")} />
        </Field>
        <Field id="inst-icon" label={t("inst.icon")}>
          <div class="icon-field">
            <IconPicker icons={icons} value={icon} onChange={setIcon} label={t("inst.icon")} noneLabel={t("common.none")} />
            <div class="icon-actions">
              <Button id="inst-icon" onClick={addIconFile}>{t("common.browse")}</Button>
              {chosenFile ? (
                <>
                  <ActionButton variant="ghost" action={showIcon} data-testid="inst-icon-show">{t("inst.iconShow")}</ActionButton>
                  <ActionButton variant="ghost" action={deleteIcon} data-testid="inst-icon-delete">{t("inst.iconDelete")}</ActionButton>
                </>
              ) : null}
            </div>
          </div>
        </Field>
        <Field id="inst-version" label={t("inst.version")} problem={problem("version")}>
          <select id="inst-version" value={version} onChange={(e) => setVersion(e.currentTarget.value)} aria-invalid={!!problem("version")}>
            {waiting ? <option value="">{t("common.loading")}</option> : null}
            {version && !versions.some((v) => v.id === version) ? <option value={version}>{version}</option> : null}
            {versions.map((v) => (
              <option value={v.id} key={v.id}>{v.id}</option>
            ))}
          </select>
          <div class="row filters" role="group" aria-label={t("inst.version")}>
            <label><input type="checkbox" checked={showRelease} onChange={(e) => setShowRelease(e.currentTarget.checked)} /> {t("inst.filter.release")}</label>
            <label><input type="checkbox" checked={showSnapshot} onChange={(e) => setShowSnapshot(e.currentTarget.checked)} /> {t("inst.filter.snapshot")}</label>
            <label><input type="checkbox" checked={showOld} onChange={(e) => setShowOld(e.currentTarget.checked)} /> {t("inst.filter.old")}</label>
          </div>
          {waiting ? <CatalogueWaitNote wait={waiting} loading="inst.versionsLoading" compact /> : null}
          {details ? (
            <div class="field-hint" data-testid="inst-version-details">
              {t("inst.versionDetails", t(versionKindKey(details.type)), releaseDay(details.releaseTime))}
            </div>
          ) : null}
        </Field>
        <Field
          id="inst-loader"
          label={t("inst.loader")}
          problem={loader && buildsFailed ? `${t("form.loaderListFailed", loader)} ${loaderBuild ? t("form.loaderKept", loaderBuild) : ""}`.trim() : null}
        >
          <div class="row">
            <select id="inst-loader" value={loader} onChange={(e) => setLoader(e.currentTarget.value as LoaderType | "")}>
              <option value="">{t("main.vanilla")}</option>
              {LOADERS.map((l) => (
                <option value={l} key={l}>{l}</option>
              ))}
            </select>
            {loader ? (
              <select aria-label={t("inst.loaderBuild")} value={loaderBuild} onChange={(e) => setLoaderBuild(e.currentTarget.value)} disabled={!builds?.length} data-testid="inst-loader-build">
                {loaderBuild && !builds?.includes(loaderBuild) ? <option value={loaderBuild}>{loaderBuild}</option> : null}
                {buildsFailed && !loaderBuild ? <option value="">{t("form.loaderListUnavailable")}</option> : null}
                {builds === null && !buildsFailed && !loaderBuild ? <option value="">{t("common.loading")}</option> : null}
                {builds?.length === 0 && !loaderBuild ? <option value="">{t("inst.noLoaderBuilds")}</option> : null}
                {builds?.map((b) => <option value={b} key={b}>{b}</option>)}
              </select>
            ) : null}
            {loader && buildsFailed ? (
              <Button variant="ghost" onClick={() => setBuildsAsked(buildsAsked + 1)} data-testid="inst-loader-retry">{t("common.retry")}</Button>
            ) : null}
          </div>
        </Field>
        <Field
          id="inst-optifine"
          label="OptiFine"
          problem={optifineFailed ? t("inst.optifineFailed") : null}
          hint={loader && loader !== "Forge" ? t("inst.optifineNoLoader", loader) : optifineBuilds && !optifineOffered.length ? t("inst.optifineNone", version) : undefined}
        >
          <div class="row">
            <select
              id="inst-optifine"
              value={optifineValue}
              onChange={(e) => {
                const v = e.currentTarget.value;
                setOptifine(v ? optifineOffered.find((b) => optifineLabel(b) === v) ?? optifine : null);
              }}
              disabled={!optifine && !optifineOffered.length}
              data-testid="inst-optifine"
            >
              <option value="">{t("common.none")}</option>
              {optifine && !optifineOffered.some((b) => sameOptifine(b, optifine)) ? <option value={optifineValue}>{optifineValue}</option> : null}
              {optifineOffered.map((b) => (
                <option value={optifineLabel(b)} key={`${b.type}-${b.patch}`}>
                  {isPreview(b) ? t("inst.optifinePreview", optifineLabel(b)) : optifineLabel(b)}
                </option>
              ))}
            </select>
            {optifineFailed ? (
              <Button variant="ghost" onClick={() => setOptifineAsked(optifineAsked + 1)} data-testid="inst-optifine-retry">{t("common.retry")}</Button>
            ) : null}
          </div>
        </Field>
        <Field id="inst-memory" label={t("inst.memory")} problem={problem("memory")} hint={t("inst.memoryHint")}>
          <input id="inst-memory" inputMode="numeric" value={memory} onInput={(e) => setMemory(e.currentTarget.value)} aria-invalid={!!problem("memory")} />
        </Field>
        <Field id="inst-width" label={t("inst.resolution")} problem={problem("width")}>
          <div class="row">
            <input id="inst-width" aria-label={t("inst.width")} placeholder={t("inst.width")} inputMode="numeric" value={width} onInput={(e) => setWidth(e.currentTarget.value)} />
            <span aria-hidden="true">×</span>
            <input aria-label={t("inst.height")} placeholder={t("inst.height")} inputMode="numeric" value={height} onInput={(e) => setHeight(e.currentTarget.value)} />
          </div>
        </Field>
        <button type="button" class="link span2" aria-expanded={advanced} onClick={() => setAdvanced(!advanced)}>
          {advanced ? "▾" : "▸"} {t("inst.advanced")}
        </button>
        {advanced ? (
          <>
            <Field id="inst-java" label={t("inst.java")} hint={javaNote || undefined}>
              <div class="row">
                <input id="inst-java" list="inst-java-list" value={javaPath} onInput={(e) => setJavaPath(e.currentTarget.value)} />
                <datalist id="inst-java-list">
                  {javas.map((j) => <option value={j.path} key={j.path}>{String(j.version ?? "")}</option>)}
                </datalist>
                <ActionButton action={scan}>{t("inst.javaScan")}</ActionButton>
                <ActionButton action={check}>{t("inst.javaCheck")}</ActionButton>
              </div>
            </Field>
            <Field id="inst-jvm" label={t("inst.jvmArgs")}>
              <input id="inst-jvm" value={jvmArgs} onInput={(e) => setJvmArgs(e.currentTarget.value)} />
            </Field>
            <Field id="inst-server" label={t("inst.gameArgs")}>
              <input id="inst-server" value={server} placeholder="mc.example.org" onInput={(e) => setServer(e.currentTarget.value)} />
            </Field>
            <Field id="inst-pre" label={t("inst.preLaunch")}>
              <input id="inst-pre" value={preLaunch} onInput={(e) => setPreLaunch(e.currentTarget.value)} />
            </Field>
            <Field id="inst-wrapper" label={t("inst.wrapper")}>
              <input id="inst-wrapper" value={wrapper} onInput={(e) => setWrapper(e.currentTarget.value)} />
            </Field>
            <Field id="inst-post" label={t("inst.postExit")}>
              <input id="inst-post" value={postExit} onInput={(e) => setPostExit(e.currentTarget.value)} />
            </Field>
          </>
        ) : null}
      </form>
    </Dialog>
  );
}
