// One installation: its mods, resource packs, shader packs and worlds.
import { useEffect, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke } from "../../ipc/client";
import type { Installation } from "../../ipc/types";
import { t, type TextKey } from "../../i18n";
import type { ContentKind } from "../../logic/content";
import { formatBytes, loaderText } from "../../logic/play";
import { navigate } from "../../router";
import { installations, toastError } from "../../store";
import { ActionButton, Button, EmptyState } from "../../components/ui";
import { InstallationIcon } from "../../components/icon";
import { PlayControl, playedText } from "../../components/play";
import { ContentTab } from "./ContentTab";
import { RollbackOffers, SnapshotsTab } from "./Snapshots";
import { ModpackTab } from "./ModpackTab";

type Tab = ContentKind | "worlds" | "snapshots" | "modpack";
const TABS: { id: Tab; label: TextKey }[] = [
  { id: "mods", label: "content.kind.mods" },
  { id: "resourcepacks", label: "content.kind.resourcepacks" },
  { id: "shaders", label: "content.kind.shaders" },
  { id: "worlds", label: "content.kind.worlds" },
  { id: "snapshots", label: "content.kind.snapshots" },
];
// The tab stays chosen while the player goes to another page and back.
const chosenTab = signal<Tab>("mods");

function Worlds({ inst }: { inst: Installation }) {
  const [size, setSize] = useState<number | null>(null);
  const load = () => invoke<number>("installation_saves_size", { id: inst.id }).then(setSize).catch(toastError);
  useEffect(() => {
    setSize(null);
    void load();
  }, [inst.id]);
  return (
    <div class="worlds" data-testid="content-worlds">
      <div class="worlds-card">
        <div class="muted small">{t("worlds.size")}</div>
        <div class="worlds-size" data-testid="worlds-size">{size === null ? t("common.loading") : formatBytes(size)}</div>
        <p class="muted small">{t("worlds.hint")}</p>
        <div class="row">
          <ActionButton action={() => invoke<null>("open_installation_dir", { id: inst.id }).catch(toastError)}>{t("worlds.open")}</ActionButton>
          <ActionButton variant="ghost" action={load}>{t("worlds.refresh")}</ActionButton>
        </div>
      </div>
    </div>
  );
}

export function InstallationPage({ id }: { id: string }) {
  const inst = installations.value.find((i) => i.id === id);
  const pack = inst?.linked_modpack ?? null;
  // Only an installation that follows a modpack has its tab.
  const tabs = pack ? [{ id: "modpack" as Tab, label: "content.kind.modpack" as TextKey }, ...TABS] : TABS;
  const tab = tabs.some((x) => x.id === chosenTab.value) ? chosenTab.value : "mods";
  if (!inst) {
    return (
      <section class="page">
        <EmptyState title={t("detail.missing")}>
          <Button onClick={() => navigate("installations")}>{t("detail.back")}</Button>
        </EmptyState>
      </section>
    );
  }
  return (
    <section class="page page-detail" aria-labelledby="detail-title">
      <header class="page-head detail-head">
        <div class="detail-title">
          <Button variant="ghost" onClick={() => navigate("installations")} aria-label={t("detail.back")} data-testid="detail-back">
            ←
          </Button>
          <InstallationIcon icon={inst.icon} name={inst.name} size={44} />
          <div class="detail-title-text">
            <h1 id="detail-title" title={inst.name}>{inst.name}</h1>
            <div class="muted small">
              {inst.version}
              {` · ${loaderText(inst.modloader) ?? t("main.vanilla")}`}
            </div>
            <div class="muted small" data-testid="detail-played">{playedText(inst)}</div>
          </div>
        </div>
        <div class="row detail-actions">
          <ActionButton variant="ghost" action={() => invoke<null>("open_installation_logs", { id: inst.id }).catch(toastError)} data-testid="detail-logs">
            {t("play.logs")}
          </ActionButton>
          <ActionButton variant="ghost" action={() => invoke<null>("open_installation_screen_dir", { id: inst.id }).catch(toastError)} data-testid="detail-screenshots">
            {t("play.screenshots")}
          </ActionButton>
          <PlayControl inst={inst} compact />
        </div>
      </header>
      <div class="tabs" role="tablist" aria-label={t("detail.tabs")}>
        {tabs.map((x) => (
          <button
            type="button"
            role="tab"
            key={x.id}
            class={`tab ${tab === x.id ? "active" : ""}`}
            aria-selected={tab === x.id}
            data-testid={`tab-${x.id}`}
            onClick={() => (chosenTab.value = x.id)}
          >
            {t(x.label)}
          </button>
        ))}
      </div>
      <RollbackOffers installationId={inst.id} />
      <div role="tabpanel">
        {tab === "worlds" ? (
          <Worlds inst={inst} />
        ) : tab === "snapshots" ? (
          <SnapshotsTab inst={inst} />
        ) : tab === "modpack" ? (
          pack ? <ModpackTab inst={inst} pack={pack} /> : null
        ) : (
          <ContentTab key={`${inst.id}-${tab}`} inst={inst} kind={tab} />
        )}
      </div>
    </section>
  );
}
