// The skin workshop: the selected account's skin and cape, and the library of
// saved skins that can be put on an account.
import { useCallback, useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Account, SavedSkin, SkinProfile, SkinTextures, Textures } from "../../ipc/types";
import { presented, t } from "../../i18n";
import { imageDataUrl } from "../../logic/bytes";
import { isPlayerId, isSlim, mojangLook } from "../../logic/skin";
import { pathsFromUriList } from "../../logic/content";
import { accounts, currentAccount, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, EmptyState, Field } from "../../components/ui";
import { ErrorState } from "../../components/error";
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
  profile?: SkinProfile;
}

const bytes = (url?: string | null) => (url ? invoke<Uint8Array>("fetch_texture", { url }).catch(() => null) : Promise.resolve(null));

async function wornBy(a: Account): Promise<Worn | null> {
  if (a.type === "Microsoft") {
    const textures = await invoke<SkinTextures>("account_get_textures", { uuid: a.unique_id });
    const active = textures.capes.find((c) => c.active);
    return { skin: await bytes(textures.skin_url), cape: await bytes(active?.url), variant: isSlim(textures.variant) ? "slim" : "classic", textures };
  }
  if (a.type === "Wrenfold") {
    const p = await invoke<SkinProfile | null>("get_my_skin");
    if (!p) return { skin: null, cape: null, variant: "classic" };
    return { skin: await bytes(p.skin_url), cape: await bytes(p.cape_url), variant: isSlim(p.model) ? "slim" : "classic", profile: p };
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
  // A Microsoft account can wear a skin straight from an image address.
  const [url, setUrl] = useState("");
  const wearUrl = async () => {
    try {
      await invoke<null>("account_set_skin", { uuid: account.unique_id, skin: url.trim(), variant });
      setUrl("");
      toast(t("skins.uploaded"));
      await load();
      onChanged();
    } catch (e) {
      toastError(e);
    }
  };
  // The launcher's skins service keeps a cape file of the account's own.
  const uploadCape = async () => {
    const path = await pickPng();
    if (!path) return;
    try {
      await invoke<SkinProfile>("upload_cape", { path });
      toast(t("skins.capeUploaded"));
      await load();
    } catch (e) {
      toastError(e);
    }
  };
  const resetCape = async () => {
    if (!(await confirm(t("skins.resetCapeConfirm"), t("skins.resetCape")))) return;
    try {
      await invoke<SkinProfile>("reset_cape");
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
          {account.type === "Microsoft" ? (
            <div class="row skin-url-row">
              <input class="skin-url" type="url" value={url} placeholder="https://…" aria-label={t("skins.url")} onInput={(e) => setUrl(e.currentTarget.value)} data-testid="skin-account-url" />
              <ActionButton action={wearUrl} disabled={!url.trim()} data-testid="skin-account-wear-url">{t("skins.wearUrl")}</ActionButton>
            </div>
          ) : null}
          {account.type === "Wrenfold" ? (
            <div class="row">
              <ActionButton action={uploadCape} data-testid="skin-cape-upload">{t("skins.uploadCape")}</ActionButton>
              {worn.profile?.cape_url ? <ActionButton action={resetCape} data-testid="skin-cape-reset">{t("skins.resetCape")}</ActionButton> : null}
            </div>
          ) : null}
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
  const fromFile = async (path: string) => save("save_skin_from_file", { filePath: path });
  // A picked file is shown before it is kept; dropped files are kept at once.
  const [chosen, setChosen] = useState<{ path: string; skin: Uint8Array } | null>(null);
  const choose = async () => {
    const path = await pickPng();
    if (!path) return;
    setProblem(null);
    try {
      setChosen({ path, skin: await invoke<Uint8Array>("read_skin_file", { path }) });
    } catch (e) {
      setProblem(e);
    }
  };
  const keepChosen = async () => {
    if (!chosen) return;
    await fromFile(chosen.path);
    setChosen(null);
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
        <ActionButton action={choose} data-testid="skin-add-file">{t("skins.addFile")}</ActionButton>
        <input class="skin-url" type="url" value={url} placeholder="https://…" aria-label={t("skins.url")} onInput={(e) => setUrl(e.currentTarget.value)} />
        <ActionButton action={() => save("save_skin_from_url", { url: url.trim() })} disabled={!url.trim()}>{t("skins.addUrl")}</ActionButton>
      </div>
      {chosen ? (
        <div class="skin-chosen" data-testid="skin-chosen">
          <SkinPreview skin={chosen.skin} slim={variant === "slim"} />
          <div class="skin-actions">
            <span class="muted small">{t("skins.chosenHint")}</span>
            <ActionButton variant="primary" action={keepChosen} data-testid="skin-chosen-save">{t("skins.toLibrary")}</ActionButton>
            <Button onClick={() => setChosen(null)}>{t("common.cancel")}</Button>
          </div>
        </div>
      ) : null}
      {problem ? <ErrorState error={problem} testid="skin-add-problem" /> : null}
      <p class="muted">{t("skins.dropHint")}</p>
    </div>
  );
}

function Library({ account, onApplied, generation }: { account: Account | null; onApplied: () => void; generation: number }) {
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
  useEffect(() => void load(), [load, generation]);
  // Bumped when the chosen entry's image changes under the same id.
  const [imageVersion, setImageVersion] = useState(0);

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
  }, [current?.id, current?.has_cape, imageVersion]);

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
  const replace = (s: SavedSkin) =>
    run(async () => {
      const path = await pickPng();
      if (!path) return;
      await invoke<null>("replace_saved_skin", { id: s.id, filePath: path });
      toast(t("skins.replaced", s.name));
      setImageVersion((v) => v + 1);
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
              <ActionButton action={() => replace(current)} data-testid="skin-replace">{t("skins.replace")}</ActionButton>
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

type Source = "mojang" | "wrenfold";

// A player found by the lookup: the whole skin, or only the head where the
// service gives no more for a name.
interface Found {
  name: string;
  skin: Uint8Array | null;
  cape: Uint8Array | null;
  slim: boolean;
  skinUrl: string | null;
  head: string | null;
}

// Any player's skin: by name on Mojang's services; on the launcher's skins
// service by name (its head) or by player id (the whole skin), which needs
// the launcher account signed in.
function PlayerLookup({ account, onSaved }: { account: Account | null; onSaved: () => void }) {
  const backend = accounts.value.some((a) => a.type === "Wrenfold");
  const [source, setSource] = useState<Source>("mojang");
  const from: Source = backend ? source : "mojang";
  const [text, setText] = useState("");
  const [found, setFound] = useState<Found | null>(null);
  const [answer, setAnswer] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);

  const find = async () => {
    const q = text.trim();
    if (!q) return;
    setFound(null);
    setAnswer(null);
    setProblem(null);
    try {
      if (from === "mojang") {
        const textures = await invoke<Textures>("get_skin_profile", { user: q });
        const look = mojangLook(textures);
        const [skin, cape] = await Promise.all([bytes(look.skinUrl), bytes(look.capeUrl)]);
        setFound({ name: textures.profileName, skin, cape, slim: look.slim, skinUrl: look.skinUrl, head: null });
      } else if (isPlayerId(q)) {
        const p = await invoke<SkinProfile | null>("get_player_skin", { uuid: q });
        if (!p?.skin_url) return setAnswer(t("skins.lookup.none"));
        const [skin, cape] = await Promise.all([
          invoke<Uint8Array>("get_player_skin_texture", { uuid: q }),
          p.cape_url ? invoke<Uint8Array>("get_player_cape_texture", { uuid: q }).catch(() => null) : Promise.resolve(null),
        ]);
        setFound({ name: p.name, skin, cape, slim: isSlim(p.model), skinUrl: p.skin_url, head: null });
      } else {
        const head = await invoke<Uint8Array>("get_head_by_name", { nickname: q, size: 128 });
        setFound({ name: q, skin: null, cape: null, slim: false, skinUrl: null, head: imageDataUrl(head) });
      }
    } catch (e) {
      // "Not found" and "no skin" are answers, not failures.
      const p = presented(e);
      if (p.kind === "key" || (p.kind === "http" && p.status === 404)) setAnswer(p.kind === "key" ? p.text : t("skins.lookup.notFound"));
      else setProblem(e);
    }
  };
  const variant = found?.slim ? "slim" : "classic";
  const save = async () => {
    if (!found?.skinUrl) return;
    try {
      const s = await invoke<SavedSkin>("save_skin_from_url", { name: found.name, url: found.skinUrl, variant });
      toast(t("skins.saved", s.name));
      onSaved();
    } catch (e) {
      toastError(e);
    }
  };
  const wear = async () => {
    if (!found?.skinUrl || account?.type !== "Microsoft") return;
    try {
      await invoke<null>("account_set_skin", { uuid: account.unique_id, skin: found.skinUrl, variant });
      toast(t("skins.applied", found.name));
      onSaved();
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <section class="skin-panel skin-lookup" aria-labelledby="skin-lookup-title" data-testid="skin-lookup">
      <h2 id="skin-lookup-title">{t("skins.lookup.title")}</h2>
      <form
        class="row skin-lookup-form"
        onSubmit={(e) => {
          e.preventDefault();
          void find();
        }}
      >
        {backend ? (
          <Field id="skin-lookup-source" label={t("skins.lookup.source")}>
            <select id="skin-lookup-source" value={from} onChange={(e) => setSource(e.currentTarget.value as Source)} data-testid="skin-lookup-source">
              <option value="mojang">{t("skins.lookup.mojang")}</option>
              <option value="wrenfold">{t("skins.lookup.wrenfold")}</option>
            </select>
          </Field>
        ) : null}
        <Field id="skin-lookup-name" label={t(from === "mojang" ? "skins.lookup.name" : "skins.lookup.nameOrId")}>
          <input id="skin-lookup-name" value={text} maxLength={64} autocomplete="off" spellcheck={false} onInput={(e) => setText(e.currentTarget.value)} data-testid="skin-lookup-name" />
        </Field>
        <ActionButton variant="primary" action={find} disabled={!text.trim()} data-testid="skin-lookup-find">{t("skins.lookup.find")}</ActionButton>
      </form>
      <p class="muted small">{from === "wrenfold" ? t("skins.lookup.wrenfoldHint") : backend ? null : t("skins.lookup.signInHint")}</p>
      {answer ? <p class="muted" role="status" data-testid="skin-lookup-answer">{answer}</p> : null}
      {problem ? <ErrorState error={problem} retry={() => void find()} testid="skin-lookup-problem" /> : null}
      {found ? (
        <div class="skin-found" data-testid="skin-found">
          {found.head ? (
            <img class="skin-found-head" src={found.head} width={128} height={128} alt={t("skins.lookup.headOf", found.name)} data-testid="skin-found-head" />
          ) : (
            <SkinPreview skin={found.skin} cape={found.cape} slim={found.slim} />
          )}
          <div class="skin-actions">
            <strong class="skin-found-name" data-testid="skin-found-name">{found.name}</strong>
            {found.skinUrl ? <span class="muted">{t(found.slim ? "skins.slim" : "skins.classic")}</span> : null}
            {found.skinUrl ? <ActionButton action={save} data-testid="skin-found-save">{t("skins.toLibrary")}</ActionButton> : null}
            {found.skinUrl && account?.type === "Microsoft" ? <ActionButton variant="primary" action={wear} data-testid="skin-found-wear">{t("skins.apply")}</ActionButton> : null}
          </div>
        </div>
      ) : null}
    </section>
  );
}

export function SkinsPage() {
  const account = currentAccount.value;
  const [generation, setGeneration] = useState(0);
  const [saved, setSaved] = useState(0);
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
        <Library account={account} generation={saved} onApplied={() => setGeneration((g) => g + 1)} />
      </div>
      <PlayerLookup
        account={account}
        onSaved={() => {
          setSaved((n) => n + 1);
          setGeneration((g) => g + 1);
        }}
      />
    </section>
  );
}
