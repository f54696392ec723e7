import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, listen } from "../../ipc/client";
import type { Account } from "../../ipc/types";
import { errorText, presented, t } from "../../i18n";
import { offlineNameProblem } from "../../logic/validation";
import { swapWith } from "../../logic/accounts";
import { accounts, currentAccount, loadAccounts, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, Dialog, EmptyState, Field } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { AccountHead } from "../skins/AccountHead";

function AddOffline({ onClose }: { onClose: () => void }) {
  const [name, setName] = useState("");
  const [tried, setTried] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const problem = offlineNameProblem(name);
  const add = async () => {
    setTried(true);
    setAnswer(null);
    if (problem) return;
    // The launcher keeps one account per name and quietly ignores a second.
    const wanted = name.trim();
    const taken = accounts.value.some((a) => a.username === wanted) || (await invoke<boolean>("account_exist", { name: wanted }).catch(() => false));
    if (taken) return setAnswer(t("form.nameTaken", wanted));
    try {
      await invoke<null>("add_free_account", { name: name.trim() });
      await loadAccounts();
      toast(t("acc.added"));
      onClose();
    } catch (e) {
      setAnswer(errorText(e));
    }
  };
  const shown = answer ?? (tried && problem ? t(problem.key) : null);
  return (
    <Dialog
      title={t("acc.addOffline")}
      onClose={onClose}
      footer={<><Button onClick={onClose}>{t("common.cancel")}</Button><ActionButton variant="primary" action={add} data-testid="acc-offline-save">{t("common.save")}</ActionButton></>}
    >
      <form onSubmit={(e) => { e.preventDefault(); void add(); }}>
        <Field id="acc-name" label={t("acc.offlineName")} problem={shown}>
          <input id="acc-name" value={name} maxLength={32} autocomplete="off" onInput={(e) => setName(e.currentTarget.value)} aria-invalid={!!shown} />
        </Field>
      </form>
    </Dialog>
  );
}

// A new name for an offline account; the list keeps names unique.
function Rename({ account, onClose }: { account: Account; onClose: () => void }) {
  const [name, setName] = useState(account.username);
  const [tried, setTried] = useState(false);
  const [answer, setAnswer] = useState<string | null>(null);
  const [failure, setFailure] = useState<unknown>(null);
  const problem = offlineNameProblem(name);
  const save = async () => {
    setTried(true);
    setAnswer(null);
    setFailure(null);
    if (problem) return;
    const wanted = name.trim();
    if (accounts.value.some((a) => a.username === wanted && a.unique_id !== account.unique_id)) return setAnswer(t("form.nameTaken", wanted));
    try {
      await invoke<null>("rename_free_account", { uuid: account.unique_id, newName: wanted });
      // Renaming sends no event: the list is read again.
      await loadAccounts();
      toast(t("acc.renamed", wanted));
      onClose();
    } catch (e) {
      // The list's own refusals belong beside the name; others get the full box.
      const p = presented(e);
      if (p.kind === "key") setAnswer(p.text);
      else setFailure(e);
      await loadAccounts().catch(() => {});
    }
  };
  const shown = answer ?? (tried && problem ? t(problem.key) : null);
  return (
    <Dialog
      title={t("acc.renameTitle", account.username)}
      onClose={onClose}
      footer={<><Button onClick={onClose}>{t("common.cancel")}</Button><ActionButton variant="primary" action={save} data-testid="acc-rename-save">{t("common.save")}</ActionButton></>}
    >
      <form onSubmit={(e) => { e.preventDefault(); void save(); }}>
        <Field id="acc-new-name" label={t("acc.offlineName")} problem={shown}>
          <input id="acc-new-name" value={name} maxLength={32} autocomplete="off" onInput={(e) => setName(e.currentTarget.value)} aria-invalid={!!shown} />
        </Field>
      </form>
      {failure ? <ErrorState error={failure} testid="acc-rename-problem" /> : null}
    </Dialog>
  );
}

// A browser sign-in: the launcher finishes it on its own and announces the
// new account; the player may stop waiting at any time. The sign-in link is
// never shown, only copied, for when no browser opens by itself.
interface Wait {
  text: string;
  url?: string;
  noBrowser?: boolean;
}

function Waiting({ wait, onClose }: { wait: Wait; onClose: () => void }) {
  useEffect(() => {
    const offs = [listen("profile:created", onClose), listen("profile:current", onClose)];
    return () => offs.forEach((f) => f());
  }, []);
  const copy = async () => {
    try {
      await invoke<null>("plugin:clipboard-manager|write_text", { text: wait.url });
      toast(t("form.linkCopied"));
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <Dialog
      title={wait.text}
      onClose={onClose}
      footer={
        <>
          {wait.url ? <Button onClick={() => void copy()} data-testid="acc-copy-link">{t("form.copyLink")}</Button> : null}
          <Button onClick={onClose} data-testid="acc-wait-cancel">{t("common.cancel")}</Button>
        </>
      }
    >
      <div class="waiting" role="status"><span class="spinner" aria-hidden="true" /> {wait.text}</div>
      {wait.noBrowser ? <p class="warn" data-testid="acc-no-browser">{t("form.noBrowser")}</p> : null}
    </Dialog>
  );
}

export function AccountsPage() {
  const [adding, setAdding] = useState(false);
  const [waiting, setWaiting] = useState<Wait | null>(null);
  const [renaming, setRenaming] = useState<Account | null>(null);
  const all = accounts.value;
  const selected = currentAccount.value?.unique_id;

  const microsoft = async () => {
    let url: string;
    try {
      url = await invoke<string>("get_microsoft_oauth_url");
    } catch (e) {
      return toastError(e);
    }
    const text = t("acc.microsoftWaiting");
    setWaiting({ text, url });
    // With no browser to open, the link is there to copy.
    await invoke<null>("plugin:opener|open_url", { url }).catch(() => setWaiting((w) => (w?.url === url ? { text, url, noBrowser: true } : w)));
  };
  const backend = async () => {
    setWaiting({ text: t("acc.backendWaiting") });
    try {
      await invoke<unknown>("wrenfold_login");
      await loadAccounts();
    } catch (e) {
      toastError(e);
    } finally {
      setWaiting(null);
    }
  };
  const select = (a: Account) => async () => {
    try {
      await invoke<null>("set_current_profile", { profile: a.unique_id });
    } catch (e) {
      toastError(e);
    }
    await loadAccounts().catch(toastError);
  };
  const remove = (a: Account) => async () => {
    const last = accounts.value.length === 1;
    if (!(await confirm(last ? t("form.removeLastConfirm", a.username) : t("acc.removeConfirm", a.username), t("acc.remove")))) return;
    try {
      await invoke<null>("remove_account", { uuid: a.unique_id });
    } catch (e) {
      toastError(e);
    }
    await loadAccounts().catch(toastError);
  };
  // The list order is the player's: the selection follows the account.
  // Moves run one after another, each from where the account is once the
  // previous one is read back: a quick second press would otherwise swap
  // the positions of a list that has already changed.
  const moves = useRef<Promise<void>>(Promise.resolve());
  const move = (a: Account, step: -1 | 1) => () => {
    moves.current = moves.current.then(async () => {
      const list = accounts.value;
      const pair = swapWith(list.findIndex((x) => x.unique_id === a.unique_id), step, list.length);
      if (!pair) return;
      try {
        await invoke<null>("swap_accounts", { index1: pair[0], index2: pair[1] });
      } catch (e) {
        toastError(e);
      }
      await loadAccounts().catch(toastError);
    }).catch(toastError);
  };
  // Signing out also tells the launcher backend to forget the sign-in.
  const signOut = (a: Account) => async () => {
    if (!(await confirm(t("acc.signOutConfirm", a.username), t("acc.signOut")))) return;
    try {
      await invoke<null>("wrenfold_logout");
      toast(t("acc.signedOut"));
    } catch (e) {
      toastError(e);
    }
    await loadAccounts().catch(toastError);
  };

  return (
    <section class="page" aria-labelledby="acc-title">
      <header class="page-head">
        <h1 id="acc-title">{t("acc.title")}</h1>
        <div class="row">
          <Button variant="primary" onClick={() => setAdding(true)} data-testid="acc-add-offline">+ {t("acc.addOffline")}</Button>
          <Button onClick={microsoft} data-testid="acc-microsoft">{t("acc.microsoft")}</Button>
          <Button onClick={backend}>{t("acc.backend")}</Button>
        </div>
      </header>
      {all.length === 0 ? (
        <EmptyState title={t("acc.empty")} hint={t("acc.emptyHint")} />
      ) : (
        <ul class="acc-list" role="list">
          {all.map((a, index) => {
            const isSelected = a.unique_id === selected;
            return (
              <li class={`acc-row ${isSelected ? "selected" : ""}`} key={a.unique_id} data-testid="acc-row">
                <div class="acc-order" role="group" aria-label={t("acc.order")}>
                  <Button variant="ghost" class="acc-move" disabled={index === 0} onClick={move(a, -1)} aria-label={t("acc.moveUp", a.username)} title={t("acc.moveUp", a.username)} data-testid="acc-move-up">↑</Button>
                  <Button variant="ghost" class="acc-move" disabled={index === all.length - 1} onClick={move(a, 1)} aria-label={t("acc.moveDown", a.username)} title={t("acc.moveDown", a.username)} data-testid="acc-move-down">↓</Button>
                </div>
                <AccountHead account={a} size={44} />
                <div class="acc-text">
                  <div class="acc-name">{a.username}</div>
                  <div class="muted small">
                    {t(`acc.kind.${a.type}` as "acc.kind.Free")}
                    {a.invalid_token ? ` · ${t("acc.expired")}` : ""}
                  </div>
                </div>
                <Button variant={isSelected ? "ghost" : "primary"} disabled={isSelected} onClick={select(a)}>
                  {isSelected ? t("acc.selected") : t("acc.select")}
                </Button>
                {a.type === "Free" ? (
                  <Button onClick={() => setRenaming(a)} aria-label={`${t("acc.rename")} ${a.username}`} data-testid="acc-rename">{t("acc.rename")}</Button>
                ) : null}
                {a.type === "Wrenfold" ? (
                  <Button variant="danger" onClick={signOut(a)} aria-label={`${t("acc.signOut")} ${a.username}`} data-testid="acc-sign-out">{t("acc.signOut")}</Button>
                ) : (
                  <Button variant="danger" onClick={remove(a)} aria-label={`${t("acc.remove")} ${a.username}`}>{t("acc.remove")}</Button>
                )}
              </li>
            );
          })}
        </ul>
      )}
      {adding ? <AddOffline onClose={() => setAdding(false)} /> : null}
      {renaming ? <Rename account={renaming} onClose={() => setRenaming(null)} /> : null}
      {waiting ? <Waiting wait={waiting} onClose={() => setWaiting(null)} /> : null}
    </section>
  );
}
