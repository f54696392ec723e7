import type { ComponentChildren } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { CommonConfig } from "../../ipc/types";
import { LANGUAGE_NAMES, LANGUAGES, t, type TextKey } from "../../i18n";
import { dropDraft, keepDraft, keptDraft } from "../../logic/kept_draft";
import { formatBytes } from "../../logic/play";
import { parseWhole, proxyProblems } from "../../logic/validation";
import { config, saveConfig, toast, toastError } from "../../store";
import { ResourceStore } from "./ResourceStore";
import { LauncherUpdate, updatesUnavailable } from "./LauncherUpdate";
import { BackgroundMedia } from "./BackgroundMedia";
import { About } from "./About";
import { guardLeaving, routeParam } from "../../router";
import { ActionButton, Button, confirm, Field, Toggle } from "../../components/ui";

type CacheInfo = { versions_bytes: number; assets_bytes: number; libraries_bytes: number; logs_bytes: number };
const CACHE_KEYS = ["versions", "assets", "libraries", "logs"] as const;

function Section({ id, title, children }: { id: string; title: TextKey; children: ComponentChildren }) {
  return (
    <section class="set-section" aria-labelledby={id}>
      <h2 id={id}>{t(title)}</h2>
      <div class="set-body">{children}</div>
    </section>
  );
}

function clone<T>(v: T): T {
  return JSON.parse(JSON.stringify(v)) as T;
}

// Numbers are typed as text and checked before anything is saved.
interface NumberDraft {
  parallel: string;
  timeout: string;
  xms: string;
  rows: string;
  fontSize: string;
  port: string;
  width: string;
  height: string;
}

function draftOf(c: CommonConfig): NumberDraft {
  const ws = c.minecraft_settings.window_settings.window_size;
  return {
    parallel: String(c.parallel_downloads),
    timeout: String(c.network_settings.request_timeout),
    xms: c.minecraft_settings.java_settings.xms == null ? "" : String(c.minecraft_settings.java_settings.xms),
    rows: String(c.console_settings.rows_limit),
    fontSize: String(c.console_settings.font_size),
    port: c.network_settings.proxy_settings.port == null ? "" : String(c.network_settings.proxy_settings.port),
    width: ws && ws.width ? String(ws.width) : "",
    height: ws && ws.height ? String(ws.height) : "",
  };
}

// The edits not saved yet, as a reload of the page finds them.
type KeptEdits = { c: CommonConfig; n: NumberDraft };
function isKeptEdits(v: unknown): v is KeptEdits {
  if (!v || typeof v !== "object") return false;
  const { c, n } = v as Partial<KeptEdits>;
  return !!c && typeof c === "object" && !!c.minecraft_settings && !!n && typeof n === "object" && typeof n.parallel === "string";
}

export function SettingsPage() {
  const saved = config.value;
  const kept = useMemo(() => {
    const k = keptDraft("settings", isKeptEdits);
    if (k) invoke("plugin:log|info", { message: "settings: the unsaved edits of before the reload are back" }).catch(() => {});
    return k;
  }, []);
  const [c, setC] = useState<CommonConfig | null>(saved ? kept?.c ?? clone(saved) : null);
  const [n, setN] = useState<NumberDraft | null>(saved ? kept?.n ?? draftOf(saved) : null);
  const [fonts, setFonts] = useState<string[]>([]);
  const [cache, setCache] = useState<CacheInfo | null>(null);
  const [clearing, setClearing] = useState<Record<string, boolean>>({ versions: false, assets: false, libraries: false, logs: true });
  const [saving, setSaving] = useState(false);
  const [tried, setTried] = useState(false);

  // The saved settings the draft was made from.
  const base = useRef(saved);
  useEffect(() => {
    if (!saved) return;
    const from = base.current;
    base.current = saved;
    if (!c) {
      setC(kept?.c ?? clone(saved));
      setN(kept?.n ?? draftOf(saved));
      return;
    }
    // Saved while the page was open (a save that answered after the page
    // came back): a draft nobody has touched follows it, rather than hold the
    // values of before as unsaved edits.
    if (from && from !== saved && n && JSON.stringify(c) === JSON.stringify(from) && JSON.stringify(n) === JSON.stringify(draftOf(from))) {
      setC(clone(saved));
      setN(draftOf(saved));
    }
  }, [saved]);
  // "settings/network" and the like open at that section.
  const ready = !!c;
  useEffect(() => {
    if (ready && routeParam.value) document.getElementById(`set-${routeParam.value}`)?.scrollIntoView({ block: "start" });
  }, [ready, routeParam.value]);
  const dirty = !!saved && !!c && !!n && (JSON.stringify(c) !== JSON.stringify(saved) || JSON.stringify(n) !== JSON.stringify(draftOf(saved)));
  useEffect(() => (dirty ? guardLeaving(() => confirm(t("form.unsaved"), t("form.leave"))) : undefined), [dirty]);
  useEffect(() => (dirty && c && n ? keepDraft("settings", { c, n }) : dropDraft("settings")), [dirty, c, n]);
  // Left (saved, or given up when asked): nothing to find again.
  useEffect(() => () => dropDraft("settings"), []);
  useEffect(() => {
    invoke<string[]>("get_installed_font_families").then(setFonts).catch(() => {});
    invoke<CacheInfo>("get_cache_info").then(setCache).catch(() => {});
  }, []);

  if (!c || !n) return <p class="muted" role="status">{t("common.loading")}</p>;

  const set = (f: (d: CommonConfig) => void) => {
    const next = clone(c);
    f(next);
    setC(next);
  };
  // The language applies at once: the saved settings with only the language
  // changed are saved, and the draft's other edits stay a draft.
  const chooseLanguage = async (value: string) => {
    set((d) => (d.language = value));
    const base = config.value;
    if (!base) return;
    try {
      await saveConfig({ ...clone(base), language: value });
    } catch (e) {
      toastError(e);
    }
  };
  const num = (k: keyof NumberDraft) => (e: { currentTarget: HTMLInputElement }) => setN({ ...n, [k]: e.currentTarget.value });

  const ranges: [keyof NumberDraft, TextKey, number, number, boolean][] = [
    ["parallel", "set.parallel", 1, 64, false],
    ["timeout", "set.timeout", 0, 600, false],
    ["xms", "set.memory", 512, 262144, true],
    ["rows", "set.consoleRows", 100, 100000, false],
    ["fontSize", "set.consoleSize", 8, 48, false],
    ["width", "set.width", 1, 16384, true],
    ["height", "set.height", 1, 16384, true],
  ];
  const problems: Partial<Record<keyof NumberDraft, string>> = {};
  for (const [k, label, lo, hi, optional] of ranges) {
    if (optional && !n[k].trim()) continue;
    if (parseWhole(n[k], lo, hi) === null) problems[k] = t("set.invalid.number", t(label), lo, hi);
  }
  const proxy = c.network_settings.proxy_settings;
  const proxyProblem = proxyProblems(proxy.proxy_type, proxy.ip ?? "", n.port);
  const problem = (k: keyof NumberDraft) => (tried ? problems[k] ?? null : null);

  const save = async () => {
    setTried(true);
    if (Object.keys(problems).length || proxyProblem) return;
    const next = clone(c);
    next.parallel_downloads = Number(n.parallel);
    next.network_settings.request_timeout = Number(n.timeout);
    next.minecraft_settings.java_settings.xms = n.xms.trim() ? Number(n.xms) : null;
    next.console_settings.rows_limit = Number(n.rows);
    next.console_settings.font_size = Number(n.fontSize);
    next.network_settings.proxy_settings.port = n.port.trim() ? Number(n.port) : null;
    next.minecraft_settings.window_settings.window_size =
      n.width.trim() && n.height.trim()
        ? { width: Number(n.width), height: Number(n.height), refresh_rate: next.minecraft_settings.window_settings.window_size?.refresh_rate ?? 0 }
        : null;
    setSaving(true);
    try {
      await saveConfig(next);
      setC(clone(next));
      setN(draftOf(next));
      toast(t("common.saved"));
    } catch (e) {
      toastError(e);
    } finally {
      setSaving(false);
    }
  };

  const checkConnection = async () => {
    try {
      // Any answer means the way out works; the page asks for the catalogue.
      const status = await invoke<number>("check_proxy_connection", { url: "https://piston-meta.mojang.com/mc/game/version_manifest_v2.json" });
      toast(t("set.connectionOk", status));
    } catch (e) {
      toastError(e);
    }
  };
  const clearCaches = async () => {
    if (!(await confirm(t("form.clearCacheConfirm"), t("form.clear")))) return;
    try {
      await invoke<null>("clear_cache", { options: { versions: !!clearing.versions, assets: !!clearing.assets, libraries: !!clearing.libraries, logs: !!clearing.logs } });
      toast(t("set.cacheCleared"));
      setCache(await invoke<CacheInfo>("get_cache_info"));
    } catch (e) {
      toastError(e);
    }
  };

  // The background is stored by its own commands at once: the saved
  // document and the draft both follow, so that Save does not put back the
  // choice of before.
  const mediaChosen = (name: string | null) => {
    if (config.value) config.value = { ...config.value, main_media: name };
    setC((d) => (d ? { ...d, main_media: name } : d));
  };

  const java = c.minecraft_settings.java_settings;
  const win = c.minecraft_settings.window_settings;
  const con = c.console_settings;
  const net = c.network_settings;

  return (
    <section class="page page-settings" aria-labelledby="set-title">
      <header class="page-head">
        <h1 id="set-title">{t("set.title")}</h1>
        <Button variant="primary" busy={saving} onClick={save} data-testid="settings-save">{t("common.save")}</Button>
      </header>
      <div class="set-columns">
        <Section id="set-general" title="set.general">
          <Field id="set-language" label={t("set.language")}>
            <select id="set-language" value={c.language} onChange={(e) => void chooseLanguage(e.currentTarget.value)}>
              {LANGUAGES.map((l) => <option value={l} key={l} lang={l}>{LANGUAGE_NAMES[l]}</option>)}
            </select>
          </Field>
          <Field id="set-after" label={t("set.afterLaunch")}>
            <select id="set-after" value={c.after_launch_behavior} onChange={(e) => set((d) => (d.after_launch_behavior = e.currentTarget.value))}>
              {(["keep_open", "hide", "close"] as const).map((v) => <option value={v} key={v}>{t(`set.after.${v}`)}</option>)}
            </select>
          </Field>
        </Section>
        <Section id="set-window" title="set.window">
          <Toggle id="set-fullscreen" label={t("set.fullscreen")} checked={win.fullscreen} onChange={(v) => set((d) => (d.minecraft_settings.window_settings.fullscreen = v))} />
          <div class="row">
            <Field id="set-width" label={t("set.width")} problem={problem("width")}><input id="set-width" inputMode="numeric" value={n.width} onInput={num("width")} /></Field>
            <Field id="set-height" label={t("set.height")} problem={problem("height")}><input id="set-height" inputMode="numeric" value={n.height} onInput={num("height")} /></Field>
          </div>
        </Section>
        <Section id="set-downloads" title="set.downloads">
          <Field id="set-parallel" label={t("set.parallel")} problem={problem("parallel")}>
            <input id="set-parallel" inputMode="numeric" value={n.parallel} onInput={num("parallel")} aria-invalid={!!problem("parallel")} />
          </Field>
        </Section>
        <Section id="set-java" title="set.java">
          <Field id="set-xms" label={t("set.memory")} problem={problem("xms")}><input id="set-xms" inputMode="numeric" value={n.xms} onInput={num("xms")} /></Field>
          <Field id="set-javapath" label={t("set.javaPath")}><input id="set-javapath" value={java.java_path ?? ""} onInput={(e) => set((d) => (d.minecraft_settings.java_settings.java_path = e.currentTarget.value || null))} /></Field>
          <Field id="set-javaargs" label={t("set.javaArgs")}><input id="set-javaargs" value={java.java_args ?? ""} onInput={(e) => set((d) => (d.minecraft_settings.java_settings.java_args = e.currentTarget.value || null))} /></Field>
        </Section>
        <Section id="set-network" title="set.network">
          <Field id="set-timeout" label={t("set.timeout")} problem={problem("timeout")}><input id="set-timeout" inputMode="numeric" value={n.timeout} onInput={num("timeout")} /></Field>
          <Field id="set-proxy" label={t("set.proxy")} problem={tried && proxyProblem ? t(proxyProblem.key) : null}>
            <select id="set-proxy" value={proxy.proxy_type} onChange={(e) => set((d) => (d.network_settings.proxy_settings.proxy_type = e.currentTarget.value))}>
              <option value="none">{t("set.proxy.none")}</option>
              {["http", "https", "socks5"].map((p) => <option value={p} key={p}>{p.toUpperCase()}</option>)}
            </select>
          </Field>
          {proxy.proxy_type !== "none" ? (
            <>
              <div class="row">
                <Field id="set-proxyhost" label={t("set.proxyHost")}><input id="set-proxyhost" value={proxy.ip ?? ""} onInput={(e) => set((d) => (d.network_settings.proxy_settings.ip = e.currentTarget.value || null))} /></Field>
                <Field id="set-proxyport" label={t("set.proxyPort")}><input id="set-proxyport" inputMode="numeric" placeholder="8080" value={n.port} onInput={num("port")} /></Field>
              </div>
              <div class="row">
                <Field id="set-proxylogin" label={t("set.proxyLogin")}><input id="set-proxylogin" autocomplete="off" value={proxy.login ?? ""} onInput={(e) => set((d) => (d.network_settings.proxy_settings.login = e.currentTarget.value || null))} /></Field>
                <Field id="set-proxypass" label={t("set.proxyPassword")}><input id="set-proxypass" type="password" autocomplete="off" value={proxy.password ?? ""} onInput={(e) => set((d) => (d.network_settings.proxy_settings.password = e.currentTarget.value || null))} /></Field>
              </div>
            </>
          ) : null}
          <div class="row">
            <ActionButton action={checkConnection} data-testid="set-check-connection">{t("set.checkConnection")}</ActionButton>
            <span class="muted small">{t("set.checkHint")}</span>
          </div>
        </Section>
        <Section id="set-console" title="set.console">
          <Toggle id="set-con-launch" label={t("set.consoleOnLaunch")} checked={con.show_console_after_game_launching} onChange={(v) => set((d) => (d.console_settings.show_console_after_game_launching = v))} />
          <Toggle id="set-con-exit" label={t("set.consoleOnExit")} checked={con.close_console_after_game_exiting} onChange={(v) => set((d) => (d.console_settings.close_console_after_game_exiting = v))} />
          <Toggle id="set-con-crash" label={t("set.consoleOnCrash")} checked={con.show_console_after_game_crashing} onChange={(v) => set((d) => (d.console_settings.show_console_after_game_crashing = v))} />
          <Field id="set-con-font" label={t("set.consoleFont")}>
            <select id="set-con-font" value={con.font ?? ""} onChange={(e) => set((d) => (d.console_settings.font = e.currentTarget.value || null))}>
              <option value="">{t("set.consoleFontDefault")}</option>
              {fonts.map((f) => <option value={f} key={f}>{f}</option>)}
            </select>
          </Field>
          <div class="row">
            <Field id="set-con-size" label={t("set.consoleSize")} problem={problem("fontSize")}><input id="set-con-size" inputMode="numeric" value={n.fontSize} onInput={num("fontSize")} /></Field>
            <Field id="set-con-rows" label={t("set.consoleRows")} problem={problem("rows")}><input id="set-con-rows" inputMode="numeric" value={n.rows} onInput={num("rows")} /></Field>
          </div>
        </Section>
        <Section id="set-privacy" title="set.privacy">
          <Toggle id="set-discord" label={t("set.discord")} checked={c.show_discord} onChange={(v) => set((d) => (d.show_discord = v))} />
          <Toggle id="set-telemetry" label={t("set.telemetry")} checked={c.enable_telemetry} onChange={(v) => set((d) => (d.enable_telemetry = v))} />
        </Section>
        <Section id="set-updates" title="set.updates">
          <Toggle id="set-check-updates" label={t("set.checkUpdates")} checked={net.check_updates} disabled={updatesUnavailable.value} onChange={(v) => set((d) => (d.network_settings.check_updates = v))} />
          <Field id="set-channel" label={t("set.channel")}>
            <select id="set-channel" value={net.update_channel} disabled={updatesUnavailable.value} onChange={(e) => set((d) => (d.network_settings.update_channel = e.currentTarget.value as "stable" | "beta"))}>
              <option value="stable">{t("set.channel.stable")}</option>
              <option value="beta">{t("set.channel.beta")}</option>
            </select>
          </Field>
          <LauncherUpdate auto={!!saved?.network_settings.check_updates} />
        </Section>
        <Section id="set-background" title="set.media">
          <BackgroundMedia onSelection={mediaChosen} />
        </Section>
        <Section id="set-storage" title="set.storage">
          <Toggle id="set-link" label={t("set.linkResources")} checked={c.link_resources} onChange={(v) => set((d) => (d.link_resources = v))} />
          <Toggle id="set-snapshots" label={t("set.snapshots")} checked={c.create_snapshots} onChange={(v) => set((d) => (d.create_snapshots = v))} />
          <div class="cache-list" role="group" aria-label={t("set.clearCache")}>
            {CACHE_KEYS.map((k) => (
              <label key={k} class="cache-row">
                <input type="checkbox" checked={!!clearing[k]} onChange={(e) => setClearing({ ...clearing, [k]: e.currentTarget.checked })} />
                <span>{t(`form.cache.${k}`)}</span>
                <span class="muted">{cache ? formatBytes(cache[`${k}_bytes`]) : "…"}</span>
              </label>
            ))}
          </div>
          <ActionButton variant="danger" action={clearCaches}>{t("set.clearCache")}</ActionButton>
          <ResourceStore />
        </Section>
        <Section id="set-about" title="set.about">
          <About />
        </Section>
      </div>
    </section>
  );
}
