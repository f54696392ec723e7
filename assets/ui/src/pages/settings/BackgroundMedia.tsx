// The main menu's background: the player's own videos and pictures in the
// launcher's media folder, the one in use, or the built-in animation.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { MainMedia } from "../../ipc/types";
import { t } from "../../i18n";
import { pathsFromUriList } from "../../logic/content";
import { MEDIA_EXTENSIONS, mediaPaths } from "../../logic/media";
import { toast, toastError } from "../../store";
import { ActionButton, Button, confirm } from "../../components/ui";
import { PageVideo } from "../../components/video";
import { ErrorState } from "../../components/error";

function Preview({ media }: { media: MainMedia }) {
  if (media.kind === "image") return <img class="media-thumb" src={media.url} alt="" loading="lazy" />;
  return <PageVideo key={media.url} class="media-thumb" src={media.url} muted preload="metadata" aria-hidden="true" />;
}

// `onSelection` hears the name now stored in the settings, so that saving
// the rest of the settings keeps it.
export function BackgroundMedia({ onSelection }: { onSelection: (name: string | null) => void }) {
  const [items, setItems] = useState<MainMedia[] | null>(null);
  const [selected, setSelected] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const [dragging, setDragging] = useState(false);

  const load = async () => {
    try {
      const [list, current] = await Promise.all([
        invoke<MainMedia[]>("list_main_media"),
        invoke<MainMedia | null>("get_main_media").catch(() => null),
      ]);
      setItems(list ?? []);
      setSelected(current?.name ?? null);
      setProblem(null);
    } catch (e) {
      setProblem(e);
    }
  };
  useEffect(() => void load(), []);

  const add = async (paths: string[]) => {
    for (const path of paths) {
      try {
        const m = await invoke<MainMedia>("add_main_media", { path });
        toast(t("set.media.added", m.name));
      } catch (e) {
        toastError(e);
        break;
      }
    }
    await load();
  };
  const pick = async () => {
    const path = await invoke<string | null>("plugin:dialog|open", {
      title: t("set.media.pick"),
      filters: [{ name: t("set.media.filter"), extensions: MEDIA_EXTENSIONS }],
    }).catch(() => null);
    if (typeof path === "string" && path) await add([path]);
  };
  const select = async (name: string) => {
    try {
      const m = await invoke<MainMedia>("select_main_media", { name });
      setSelected(m.name);
      onSelection(m.name);
      toast(t("set.media.selected", m.name));
    } catch (e) {
      toastError(e);
    }
  };
  const clear = async () => {
    try {
      await invoke<null>("clear_main_media");
      setSelected(null);
      onSelection(null);
      toast(t("set.media.cleared"));
    } catch (e) {
      toastError(e);
    }
  };
  const remove = async (name: string) => {
    if (!(await confirm(t("set.media.deleteConfirm", name), t("common.delete")))) return;
    try {
      await invoke<null>("delete_main_media", { name });
      // Deleting the one in use clears the choice.
      if (selected === name) onSelection(null);
      toast(t("set.media.deleted", name));
    } catch (e) {
      toastError(e);
    }
    await load();
  };
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    const paths = mediaPaths(pathsFromUriList(e.dataTransfer?.getData("text/uri-list") ?? ""));
    if (!paths.length) return toast(t("set.media.dropOnly"), "error");
    void add(paths);
  };

  return (
    <div
      class={`media-panel ${dragging ? "dragging" : ""}`}
      data-testid="main-media"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={drop}
    >
      <p class="muted small">{t("set.media.hint")}</p>
      <div class="row media-actions">
        <ActionButton action={pick} data-testid="media-add">{t("set.media.add")}</ActionButton>
        <ActionButton variant="ghost" action={() => invoke<null>("open_main_media_dir").catch(toastError)} data-testid="media-folder">
          {t("set.media.folder")}
        </ActionButton>
        <ActionButton variant="ghost" action={clear} disabled={!selected} data-testid="media-clear">{t("set.media.builtIn")}</ActionButton>
      </div>
      <p class="small" role="status" data-testid="media-shown">
        {selected ? t("set.media.shown", selected) : t("set.media.shownBuiltIn")}
      </p>
      {problem ? (
        <ErrorState error={problem} retry={() => void load()} />
      ) : items === null ? (
        <p class="muted small">{t("common.loading")}</p>
      ) : items.length === 0 ? (
        <p class="muted small" data-testid="media-empty">{t("set.media.empty")}</p>
      ) : (
        <ul class="media-list" role="list" aria-label={t("set.media.list")}>
          {items.map((m) => {
            const current = m.name === selected;
            return (
              <li key={m.name} class={`media-item ${current ? "selected" : ""}`} data-testid="media-item" data-name={m.name}>
                <Preview media={m} />
                <div class="media-text">
                  <span class="media-name" title={m.name}>{m.name}</span>
                  <span class="muted small">{t(m.kind === "video" ? "set.media.video" : "set.media.image")}</span>
                </div>
                <Button
                  variant={current ? "primary" : "secondary"}
                  aria-pressed={current}
                  disabled={current}
                  onClick={() => void select(m.name)}
                  data-testid="media-use"
                >
                  {current ? t("set.media.inUse") : t("set.media.use")}
                </Button>
                <Button variant="ghost" aria-label={`${t("common.delete")}: ${m.name}`} onClick={() => void remove(m.name)} data-testid="media-delete">
                  {t("common.delete")}
                </Button>
              </li>
            );
          })}
        </ul>
      )}
    </div>
  );
}
