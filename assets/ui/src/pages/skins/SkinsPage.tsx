// The skin workshop: the selected account's skin and cape, and the library of
// saved skins that can be put on an account.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Account, SavedSkin, SkinProfile, SkinTextures } from "../../ipc/types";
import { t } from "../../i18n";
import { isSlim } from "../../logic/skin";
import { pathsFromUriList } from "../../logic/content";
import { currentAccount, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, EmptyState, ErrorState, Field } from "../../components/ui";
import { AccountHead } from "./AccountHead";
import { SkinPreview } from "./SkinPreview";

type Variant = "classic" | "slim";

const pickPng = () =>
  invoke<string | null>("plugin:dialog|open", { title: t("skins.pickFile"), filters: [{ name: "PNG", extensions: ["png"] }] }).catch(() => null);

function VariantSelect({ id, value, onChange }: { id: string; value: Variant; onChange: (v: Variant) => void }) {
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value as Variant)} data-testid={id}>
      <option value="classic">{t("skins.classic")}</option>
      <option value="slim">{t("skins.slim")}</option>
    </select>
  );
}

// What the account wears, as the account's own service reports it.
interface Worn {
  skin: Uint8Array | null;
  cape: Uint8Array | null;
  variant: Variant;
  textures?: SkinTextures;
}

async function wornBy(a: Account): Promise<Worn | null> {
  const bytes = (url?: string | null) => (url ? invoke<Uint8Array>("fetch_texture", { url }).catch(() => null) : Promise.resolve(null));
  if (a.type === "Microsoft") {
    const textures = await invoke<SkinTextures>("account_get_textures", { uuid: a.unique_id });
    const active = textures.capes.find((c) => c.active);
    return { skin: await bytes(textures.skin_url), cape: await bytes(active?.url), variant: isSlim(textures.variant) ? "slim" : "classic", textures };
  }
  if (a.type === "Wrenfold") {
    const p = await invoke<SkinProfile | null>("get_my_skin");
    if (!p) return { skin: null, cape: null, variant: "classic" };
    return { skin: await bytes(p.skin_url), cape: await bytes(p.cape_url), variant: isSlim(p.model) ? "slim" : "classic" };
  }
  return null;
}

function AccountSkin({ account, onChanged }: { account: Account; onChanged: () => void }) {
  const [worn, setWorn] = useState<Worn | null | undefined>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const [variant, setVariant] = useState<Variant>("classic");
  const load = useCallback(async () => {
    setProblem(null);
    try {
      const w = await wornBy(account);
      setWorn(w);
      if (w) setVariant(w.variant);
    } catch (e) {
      setProblem(e);
    }
  }, [account.unique_id, account.type]);
  useEffect(() => void load(), [load]);

  const upload = async (dropped?: string) => {
    const path = dropped ?? (await pickPng());
    if (!path) return;
    try {
      if (account.type === "Microsoft") await invoke<null>("account_upload_skin", { uuid: account.unique_id, filePath: path, variant });
      else await invoke<unknown>("upload_skin", { path, model: variant });
      toast(t("skins.uploaded"));
      await load();
      onChanged();
    } catch (e) {
      toastError(e);
    }
  };
  const reset = async () => {
    if (!(await confirm(t("skins.resetConfirm"), t("skins.reset")))) return;
    try {
      if (account.type === "Microsoft") await invoke<null>("account_reset_skin", { uuid: account.unique_id });
      else await invoke<unknown>("reset_skin");
      await load();
    } catch (e) {
      toastError(e);
    }
  };
  const setCape = async (capeId: string | null) => {
    try {
      await invoke<null>("account_set_cape", { uuid: account.unique_id, capeId });
      await load();
    } catch (e) {
      toastError(e);
    }
  };

  // A file dropped on the panel goes up as the account's skin, as one picked
  // with the upload button does.
  const [dragging, setDragging] = useState(false);
  const drop = (e: DragEvent) => {
    e.preventDefault();
    setDragging(false);
    if (!worn) return;
    const path = pathsFromUriList(e.dataTransfer?.getData("text/uri-list") ?? "").find((p) => p.toLowerCase().endsWith(".png"));
    if (!path) return toast(t("skins.dropPng"), "error");
    void upload(path);
  };

  return (
    <section
      class={`skin-panel ${dragging ? "dragging" : ""}`}
      data-testid="skin-account"
      onDragOver={(e) => {
        e.preventDefault();
        if (worn) setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={drop}
    >
      <header class="skin-account-head">
        <AccountHead account={account} size={40} />
        <div class="skin-account-name">
          <strong>{account.username}</strong>
          <span class="muted">{t(`acc.kind.${account.type}`)}</span>
        </div>
      </header>
      {problem ? <ErrorState error={problem} retry={load} /> : null}
      {worn === null ? <p class="muted">{t("skins.offline")}</p> : null}
      {worn === undefined && !problem ? <p class="muted">{t("common.loading")}</p> : null}
      {worn ? (
        <>
          <SkinPreview skin={worn.skin} cape={worn.cape} slim={worn.variant === "slim"} />
          <div class="row">
            <Field id="skin-account-variant" label={t("skins.model")}>
              <VariantSelect id="skin-account-variant" value={variant} onChange={setVariant} />
            </Field>
          </div>
          <div class="row">
            <ActionButton variant="primary" action={() => upload()} data-testid="skin-account-upload">{t("skins.uploadFile")}</ActionButton>
            <ActionButton action={reset}>{t("skins.reset")}</ActionButton>
          </div>
          {worn.textures ? (
            <Field id="skin-cape" label={t("skins.cape")}>
              <select id="skin-cape" value={worn.textures.capes.find((c) => c.active)?.id ?? ""} onChange={(e) => void setCape(e.currentTarget.value || null)}>
                <option value="">{t("skins.noCape")}</option>
                {worn.textures.capes.map((c) => (
                  <option key={c.id} value={c.id}>{c.alias ?? c.id}</option>
                ))}
              </select>
            </Field>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

function AddSkin({ onAdded }: { onAdded: (s: SavedSkin) => void }) {
  const [name, setName] = useState("");
  const [variant, setVariant] = useState<Variant>("classic");
  const [url, setUrl] = useState("");
  const [problem, setProblem] = useState<unknown>(null);
  const save = async (command: "save_skin_from_file" | "save_skin_from_url", source: Record<string, string>) => {
    setProblem(null);
    try {
      const s = await invoke<SavedSkin>(command, { name: name.trim(), variant, ...source });
      setName("");
      setUrl("");
      toast(t("skins.saved", s.name));
      onAdded(s);
    } catch (e) {
      setProblem(e);
    }
  };
  const fromFile = async (path?: string) => {
    const p = path ?? (await pickPng());
    if (p) await save("save_skin_from_file", { filePath: p });
  };
  const [dragging, setDragging] = useState(false);
  return (
    <div
      class={`skin-add ${dragging ? "dragging" : ""}`}
      data-testid="skin-add"
      onDragOver={(e) => {
        e.preventDefault();
        setDragging(true);
      }}
      onDragLeave={() => setDragging(false)}
      onDrop={(e) => {
        e.preventDefault();
        setDragging(false);
        const paths = pathsFromUriList(e.dataTransfer?.getData("text/uri-list") ?? "").filter((p) => p.toLowerCase().endsWith(".png"));
        if (!paths.length) return toast(t("skins.dropPng"), "error");
        void (async () => {
          for (const p of paths) await fromFile(p);
        })();
      }}
    >
      <div class="row">
        <Field id="skin-new-name" label={t("skins.name")}>
          <input id="skin-new-name" value={name} maxLength={64} placeholder={t("skins.namePlaceholder")} onInput={(e) => setName(e.currentTarget.value)} />
        </Field>
        <Field id="skin-new-variant" label={t("skins.model")}>
          <VariantSelect id="skin-new-variant" value={variant} onChange={setVariant} />
        </Field>
      </div>
      <div class="row">
        <ActionButton action={() => fromFile()} data-testid="skin-add-file">{t("skins.addFile")}</ActionButton>
        <input class="skin-url" type="url" value={url} placeholder="https://…" aria-label={t("skins.url")} onInput={(e) => setUrl(e.currentTarget.value)} />
        <ActionButton action={() => save("save_skin_from_url", { url: url.trim() })} disabled={!url.trim()}>{t("skins.addUrl")}</ActionButton>
      </div>
      {problem ? <ErrorState error={problem} testid="skin-add-problem" /> : null}
      <p class="muted">{t("skins.dropHint")}</p>
    </div>
  );
}

function Library({ account, onApplied }: { account: Account | null; onApplied: () => void }) {
  const [skins, setSkins] = useState<SavedSkin[] | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const [bytes, setBytes] = useState<{ skin: Uint8Array | null; cape: Uint8Array | null }>({ skin: null, cape: null });

  const load = useCallback(async () => {
    try {
      setSkins(await invoke<SavedSkin[]>("get_saved_skins"));
      setProblem(null);
    } catch (e) {
      setProblem(e);
    }
  }, []);
  useEffect(() => void load(), [load]);

  const current = skins?.find((s) => s.id === chosen) ?? null;
  useEffect(() => {
    if (!current) return setBytes({ skin: null, cape: null });
    let live = true;
    void (async () => {
      const skin = await invoke<Uint8Array>("read_saved_skin", { id: current.id }).catch((e) => (toastError(e), null));
      const cape = current.has_cape ? await invoke<Uint8Array>("read_saved_skin_cape", { id: current.id }).catch(() => null) : null;
      if (live) setBytes({ skin, cape });
    })();
    return () => {
      live = false;
    };
  }, [current?.id, current?.has_cape]);

  const run = async (f: () => Promise<unknown>) => {
    try {
      await f();
      await load();
    } catch (e) {
      toastError(e);
    }
  };
  const apply = (s: SavedSkin) =>
    run(async () => {
      if (!account) return;
      if (account.type === "Microsoft") await invoke<unknown>("apply_saved_skin", { uuid: account.unique_id, skinId: s.id, variant: s.variant });
      else await invoke<unknown>("apply_saved_skin_to_wrenfold", { skinId: s.id, model: s.variant });
      toast(t("skins.applied", s.name));
      onApplied();
    });
  const setCape = (s: SavedSkin) =>
    run(async () => {
      const path = await pickPng();
      if (path) await invoke<null>("set_saved_skin_cape", { id: s.id, filePath: path });
    });
  const remove = async (s: SavedSkin) => {
    if (await confirm(t("skins.deleteConfirm", s.name), t("common.delete"))) await run(() => invoke<null>("delete_saved_skin", { id: s.id }));
  };
  const canApply = account?.type === "Microsoft" || account?.type === "Wrenfold";

  return (
    <section class="skin-panel skin-library" data-testid="skin-library">
      <h2>{t("skins.library")}</h2>
      <AddSkin
        onAdded={(s) => {
          setChosen(s.id);
          void load();
        }}
      />
      {problem ? <ErrorState error={problem} retry={load} /> : null}
      {skins && !skins.length ? <EmptyState title={t("skins.libraryEmpty")} /> : null}
      <div class="skin-library-body">
        <ul class="skin-list" role="list">
          {(skins ?? []).map((s) => (
            <li key={s.id} class={`skin-item ${s.id === chosen ? "active" : ""}`} data-testid="skin-item" data-id={s.id}>
              <button type="button" class="skin-item-main" onClick={() => setChosen(s.id)} aria-pressed={s.id === chosen}>
                <span class="skin-item-name">{s.name}</span>
                <span class="muted">{t(s.variant === "slim" ? "skins.slim" : "skins.classic")}{s.has_cape ? ` · ${t("skins.withCape")}` : ""}</span>
              </button>
            </li>
          ))}
        </ul>
        {current ? (
          <div class="skin-detail">
            <SkinPreview skin={bytes.skin} cape={bytes.cape} slim={current.variant === "slim"} />
            <div class="skin-actions">
              <Field id="skin-saved-variant" label={t("skins.model")}>
                <VariantSelect
                  id="skin-saved-variant"
                  value={current.variant === "slim" ? "slim" : "classic"}
                  onChange={(v) => run(() => invoke<SavedSkin>("update_saved_skin", { id: current.id, name: current.name, variant: v }))}
                />
              </Field>
              {canApply ? <ActionButton variant="primary" action={() => apply(current)} data-testid="skin-apply">{t("skins.apply")}</ActionButton> : null}
              <ActionButton action={() => setCape(current)}>{t("skins.setCape")}</ActionButton>
              {current.has_cape ? <ActionButton action={() => run(() => invoke<null>("clear_saved_skin_cape", { id: current.id }))}>{t("skins.clearCape")}</ActionButton> : null}
              <ActionButton action={() => run(() => invoke<SavedSkin>("duplicate_saved_skin", { id: current.id }))}>{t("skins.duplicate")}</ActionButton>
              <Button variant="danger" onClick={() => void remove(current)}>{t("common.delete")}</Button>
            </div>
          </div>
        ) : null}
      </div>
    </section>
  );
}

export function SkinsPage() {
  const account = currentAccount.value;
  const [generation, setGeneration] = useState(0);
  return (
    <section class="page page-skins" aria-labelledby="skins-title">
      <header class="page-head">
        <h1 id="skins-title">{t("skins.title")}</h1>
      </header>
      <div class="skin-columns">
        {account ? (
          <AccountSkin key={`${account.unique_id}-${generation}`} account={account} onChanged={() => {}} />
        ) : (
          <section class="skin-panel"><EmptyState title={t("skins.noAccount")} hint={t("skins.noAccountHint")} /></section>
        )}
        <Library account={account} onApplied={() => setGeneration((g) => g + 1)} />
      </div>
    </section>
  );
}
