// What a bug report asks for: the launcher's build and the host it runs on.
import { Fragment } from "preact";
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { BuildInfo, HostInfo } from "../../ipc/types";
import { language, t } from "../../i18n";
import { buildTimeText } from "../../logic/dates";
import { toast } from "../../store";
import { Button } from "../../components/ui";
import { launcherVersion } from "./LauncherUpdate";

export function About() {
  const [build, setBuild] = useState<BuildInfo | null>(null);
  const [built, setBuilt] = useState<string | null>(null);
  const [host, setHost] = useState<HostInfo | null>(null);
  useEffect(() => {
    invoke<BuildInfo>("get_build_info").then(setBuild).catch(() => {});
    invoke<string>("get_build_time").then(setBuilt).catch(() => {});
    invoke<HostInfo>("get_host_info").then(setHost).catch(() => {});
  }, []);

  const unknown = t("set.about.unknown");
  const rows: [string, string, string][] = [];
  const version = build?.version || launcherVersion.value;
  if (version) rows.push(["version", t("set.about.version"), version]);
  rows.push(["build", t("set.about.build"), build ? (build.dirty ? t("set.about.dirty", build.commit) : build.commit) : "…"]);
  const time = built ?? build?.buildTime;
  rows.push(["built", t("set.about.built"), time ? buildTimeText(time, language.value) : "…"]);
  const system = host ? [host[0], host[1]].filter((s) => s.trim()).join(" ") || unknown : "…";
  rows.push(["system", t("set.about.system"), host ? `${system} · ${host[2]}` : system]);

  const copy = async () => {
    try {
      await invoke<null>("plugin:clipboard-manager|write_text", { text: rows.map(([, k, v]) => `${k}: ${v}`).join("\n") });
      toast(t("set.about.copied"));
    } catch {
      // The facts stay on screen to be selected.
    }
  };
  return (
    <div class="about" data-testid="about">
      <dl class="about-facts">
        {rows.map(([id, k, v]) => (
          <Fragment key={id}>
            <dt>{k}</dt>
            <dd data-testid={`about-${id}`}>{v}</dd>
          </Fragment>
        ))}
      </dl>
      <div class="row">
        <Button variant="ghost" onClick={() => void copy()} data-testid="about-copy">{t("set.about.copy")}</Button>
      </div>
    </div>
  );
}
