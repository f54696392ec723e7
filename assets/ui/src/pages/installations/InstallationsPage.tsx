import { useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Installation } from "../../ipc/types";
import { t } from "../../i18n";
import { currentInstallationId, installations, loadInstallations, reporting, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, Dialog, EmptyState, Field } from "../../components/ui";
import { InstallationIcon } from "../../components/icon";
import { LaunchFailures, PlayControl, playedText, shownState, stateText } from "../../components/play";
import { blankInstallation, InstallationForm } from "./InstallationForm";
import { navigate } from "../../router";
import { RollbackOffers } from "./Snapshots";
import { favouritesFirst, swapPartner, withFavourite } from "../../logic/favourites";
import { Menu, MenuItem } from "../../components/menus";

const PAGE = 24;

function AddServer({ inst, onClose }: { inst: Installation; onClose: () => void }) {
  const [address, setAddress] = useState("");
  const [name, setName] = useState("");
  const add = async () => {
    if (!address.trim()) return;
    try {
      await invoke<null>("add_server_to_list", { installation: inst.id, address: address.trim(), name: name.trim() || address.trim() });
      toast(t("inst.serverAdded"));
      onClose();
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Dialog title={t("inst.addServer")} onClose={onClose} footer={<><Button onClick={onClose}>{t("common.cancel")}</Button><ActionButton variant="primary" action={add}>{t("common.save")}</ActionButton></>}>
      <Field id="srv-address" label={t("inst.serverAddress")}>
        <input id="srv-address" value={address} placeholder="mc.example.org:25565" onInput={(e) => setAddress(e.currentTarget.value)} />
      </Field>
      <Field id="srv-name" label={t("inst.serverName")}>
        <input id="srv-name" value={name} onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
    </Dialog>
  );
}

export function InstallationsPage() {
  const [editing, setEditing] = useState<Installation | null>(null);
  const [server, setServer] = useState<Installation | null>(null);
  const [shown, setShown] = useState(PAGE);
  // The installations whose mark is being saved: one save at a time each.
  const [marking, setMarking] = useState<ReadonlySet<string>>(new Set());
  const all = installations.value;
  const cards = favouritesFirst(all);
  const refresh = () => loadInstallations().catch(toastError);

  const run = (f: () => Promise<unknown>) => async () => {
    await reporting(f);
    await refresh();
  };
  // The card moves at once; a save that fails takes the mark back.
  const mark = async (i: Installation) => {
    const favourite = !i.favourite;
    setMarking((m) => new Set(m).add(i.id));
    installations.value = withFavourite(installations.value, i.id, favourite);
    try {
      // The record as saved now, so that nothing else of it goes back.
      const saved = await invoke<Installation | null>("get_installation", { id: i.id });
      if (saved) await invoke<null>("update_installation", { installation: { ...saved, favourite } });
      else await refresh();
    } catch (e) {
      installations.value = withFavourite(installations.value, i.id, !favourite);
      // Shown once the card is back in its place, beside its star.
      await new Promise((done) => requestAnimationFrame(done));
      toastError(e);
    } finally {
      setMarking((m) => {
        const next = new Set(m);
        next.delete(i.id);
        return next;
      });
    }
  };
  const remove = (i: Installation) => async () => {
    if (!(await confirm(t("inst.deleteConfirm", i.name), t("common.delete")))) return;
    await run(() => invoke<null>("remove_installation", { id: i.id }))();
  };

  return (
    <section class="page" aria-labelledby="inst-title">
      <header class="page-head">
        <h1 id="inst-title">{t("inst.title")}</h1>
        <div class="row">
          <Button onClick={() => navigate("import")} data-testid="inst-import">{t("import.open")}</Button>
          <Button variant="primary" onClick={() => setEditing(blankInstallation())} data-testid="inst-new">
            + {t("inst.new")}
          </Button>
        </div>
      </header>
      <RollbackOffers />
      {all.length === 0 ? (
        <EmptyState title={t("inst.empty")} hint={t("inst.emptyHint")} />
      ) : (
        <ul class="inst-grid" role="list">
          {cards.slice(0, shown).map(({ item: i, index }) => {
            const selected = i.id === currentInstallationId.value;
            const state = shownState(i.id);
            const up = swapPartner(all, index, -1);
            const down = swapPartner(all, index, 1);
            return (
              <li class={`inst-card ${selected ? "selected" : ""} ${i.favourite ? "favourite" : ""}`} key={i.id} data-testid="inst-card">
                <div class="inst-card-head">
                  <button type="button" class="inst-card-top" onClick={() => navigate("installation", i.id)} title={t("inst.content")} data-testid="inst-open">
                    <InstallationIcon icon={i.icon} name={i.name} size={48} />
                    <div class="inst-card-text">
                      <div class="inst-card-name" title={i.name}>{i.name}</div>
                      <div class="muted small">
                        {i.version}
                        {i.modloader ? ` · ${i.modloader.type}` : ""}
                        {state ? <span class="inst-state" data-testid="inst-state">{stateText(state)}</span> : null}
                      </div>
                      <div class="muted small inst-card-played" data-testid="inst-played">{playedText(i)}</div>
                    </div>
                  </button>
                  {/* A toggle keeps its name; the pressed state says which way it stands. */}
                  <button
                    type="button"
                    class={`inst-fav ${i.favourite ? "on" : ""}`}
                    aria-pressed={!!i.favourite}
                    aria-label={`${t("inst.favourite")}: ${i.name}`}
                    title={i.favourite ? t("inst.favourite.remove") : t("inst.favourite.add")}
                    disabled={marking.has(i.id)}
                    onClick={() => void mark(i)}
                    data-testid="inst-favourite"
                  >
                    <span aria-hidden="true">{i.favourite ? "★" : "☆"}</span>
                  </button>
                </div>
                <PlayControl inst={i} compact />
                <LaunchFailures inst={i} compact />
                <div class="inst-actions">
                  <Button variant={selected ? "ghost" : "primary"} disabled={selected} onClick={run(async () => {
                    await invoke<null>("set_current_installation", { installation: i.id });
                    currentInstallationId.value = i.id;
                  })}>
                    {selected ? t("inst.selected") : t("inst.select")}
                  </Button>
                  <Button onClick={() => setEditing(i)} aria-label={`${t("inst.edit")}: ${i.name}`}>{t("inst.editShort")}</Button>
                  <Menu buttonClass="btn btn-ghost" aria-label={t("inst.moreOf", i.name)} summary="⋯">
                      <MenuItem onClick={() => navigate("installation", i.id)}>{t("inst.content")}</MenuItem>
                      <MenuItem onClick={run(() => invoke("copy_installation", { id: i.id }))}>{t("inst.copy")}</MenuItem>
                      <MenuItem disabled={up === null} onClick={run(() => invoke("swap_installations", { index1: index, index2: up }))}>{t("inst.moveUp")}</MenuItem>
                      <MenuItem disabled={down === null} onClick={run(() => invoke("swap_installations", { index1: index, index2: down }))}>{t("inst.moveDown")}</MenuItem>
                      <MenuItem onClick={run(() => invoke("open_installation_dir", { id: i.id }))}>{t("inst.openFolder")}</MenuItem>
                      <MenuItem onClick={run(() => invoke("open_installation_logs", { id: i.id }))}>{t("inst.openLogs")}</MenuItem>
                      <MenuItem onClick={() => setServer(i)}>{t("inst.addServer")}</MenuItem>
                      <MenuItem class="danger" onClick={remove(i)}>{t("common.delete")}</MenuItem>
                  </Menu>
                </div>
              </li>
            );
          })}
        </ul>
      )}
      {all.length > shown ? (
        <div class="center"><Button onClick={() => setShown(shown + PAGE)}>{`+${Math.min(PAGE, all.length - shown)}`}</Button></div>
      ) : null}
      {editing ? <InstallationForm initial={editing} onClose={() => setEditing(null)} onSaved={() => { setEditing(null); void refresh(); }} /> : null}
      {server ? <AddServer inst={server} onClose={() => setServer(null)} /> : null}
    </section>
  );
}
