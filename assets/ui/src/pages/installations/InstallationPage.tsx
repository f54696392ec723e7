// One installation: its mods, resource packs, shader packs and worlds.
import { useEffect, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke } from "../../ipc/client";
import type { Installation } from "../../ipc/types";
import { t, type TextKey } from "../../i18n";
import type { ContentKind } from "../../logic/content";
import { loaderText } from "../../logic/play";
import { optifineLabel } from "../../logic/worlds";
import { navigate } from "../../router";
import { gameErrors, installations, toastError } from "../../store";
import { Button, EmptyState, moveAlongTabs } from "../../components/ui";
import { InstallationIcon } from "../../components/icon";
import { LaunchFailures, PlayControl, PlayMenu, playedText, takeVisualVmFailures } from "../../components/play";
import { ContentTab } from "./ContentTab";
import { Worlds } from "./Worlds";
import { RollbackOffers, SnapshotsTab } from "./Snapshots";
import { ModpackTab } from "./ModpackTab";
import { Menu, MenuItem } from "../../components/menus";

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

// The record itself, asked for when the list does not hold it (yet): a
// page opened before the list loaded, or right after the installation came.
function useInstallation(id: string): { inst: Installation | undefined; asking: boolean } {
  const listed = installations.value.find((i) => i.id === id);
  const [fetched, setFetched] = useState<{ id: string; inst: Installation | null } | null>(null);
  useEffect(() => {
    if (listed) return;
    let live = true;
    invoke<Installation | null>("get_installation", { id })
      .then((inst) => live && setFetched({ id, inst: inst ?? null }))
      .catch(() => live && setFetched({ id, inst: null }));
    return () => {
      live = false;
    };
  }, [id, !!listed]);
  if (listed) return { inst: listed, asking: false };
  if (fetched?.id === id) return { inst: fetched.inst ?? undefined, asking: false };
  return { inst: undefined, asking: true };
}

// A start under VisualVM in a build without it says so here, calmly, in
// place of a launch failure.
function useVisualVmNote(): [boolean, () => void] {
  const [note, setNote] = useState(false);
  useEffect(() => {
    const rest = takeVisualVmFailures(gameErrors.value);
    if (rest.length !== gameErrors.value.length) {
      gameErrors.value = rest;
      setNote(true);
    }
  }, [gameErrors.value]);
  return [note, () => setNote(false)];
}

export function InstallationPage({ id }: { id: string }) {
  const { inst, asking } = useInstallation(id);
  const [visualVmNote, dismissVisualVmNote] = useVisualVmNote();
  const pack = inst?.linked_modpack ?? null;
  // Only an installation that follows a modpack has its tab.
  const tabs = pack ? [{ id: "modpack" as Tab, label: "content.kind.modpack" as TextKey }, ...TABS] : TABS;
  const tab = tabs.some((x) => x.id === chosenTab.value) ? chosenTab.value : "mods";
  if (!inst) {
    if (asking) return <section class="page"><p class="muted">{t("common.loading")}</p></section>;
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
              {inst.optifine ? ` · OptiFine ${optifineLabel(inst.optifine)}` : ""}
            </div>
            <div class="muted small" data-testid="detail-played">{playedText(inst)}</div>
          </div>
        </div>
        <div class="row detail-actions">
          {/* Every folder is one menu, so the row keeps room for the whole name beside Play. */}
          <Menu buttonClass="btn btn-ghost" aria-label={t("detail.folders")} title={t("detail.folders")} data-testid="detail-folders" summary={`${t("detail.folders")} ▾`}>
              <MenuItem onClick={() => void invoke<null>("open_installation_dir", { id: inst.id }).catch(toastError)} data-testid="detail-own-folder">
                {t("detail.openOwn")}
              </MenuItem>
              <MenuItem onClick={() => void invoke<null>("open_installation_logs", { id: inst.id }).catch(toastError)} data-testid="detail-logs">
                {t("play.logs")}
              </MenuItem>
              <MenuItem onClick={() => void invoke<null>("open_installation_screen_dir", { id: inst.id }).catch(toastError)} data-testid="detail-screenshots">
                {t("play.screenshots")}
              </MenuItem>
              <MenuItem onClick={() => void invoke<null>("open_game_path").catch(toastError)} data-testid="detail-game-path">
                {t("detail.openAll")}
              </MenuItem>
              <MenuItem
                onClick={() => void invoke<null>("open_minecraft_subdir", { subdir: "screenshots" }).catch(toastError)}
                data-testid="detail-shared-screenshots"
              >
                {t("detail.sharedScreenshots")}
              </MenuItem>
          </Menu>
          <div class="play-split">
            <PlayControl inst={inst} compact />
            <PlayMenu inst={inst} />
          </div>
        </div>
      </header>
      <LaunchFailures inst={inst} />
      {visualVmNote ? (
        <div class="content-note small detail-note" role="status" data-testid="visualvm-missing">
          <span>{t("play.visualvmMissingNote")}</span>
          <button type="button" class="toast-x" aria-label={t("toast.dismiss")} onClick={dismissVisualVmNote}>×</button>
        </div>
      ) : null}
      <div class="tabs" role="tablist" aria-label={t("detail.tabs")} onKeyDown={moveAlongTabs}>
        {tabs.map((x) => (
          <button
            type="button"
            role="tab"
            key={x.id}
            id={`detail-tab-${x.id}`}
            aria-controls="detail-panel"
            class={`tab ${tab === x.id ? "active" : ""}`}
            aria-selected={tab === x.id}
            tabIndex={tab === x.id ? 0 : -1}
            data-testid={`tab-${x.id}`}
            onClick={() => (chosenTab.value = x.id)}
          >
            {t(x.label)}
          </button>
        ))}
      </div>
      <RollbackOffers installationId={inst.id} />
      <div role="tabpanel" id="detail-panel" aria-labelledby={`detail-tab-${tab}`}>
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
