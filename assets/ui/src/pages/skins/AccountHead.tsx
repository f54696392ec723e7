// An account's face: the rendered head where the account has a skin service,
// the default skin's face for an offline account, its initials until then or
// otherwise.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Account } from "../../ipc/types";
import { imageDataUrl } from "../../logic/bytes";
import { defaultFaceUrl, defaultSkinModel } from "../../logic/skin";
import { Initials } from "../../components/ui";

const heads = new Map<string, Promise<string | null>>();

function headOf(a: Account): Promise<string | null> {
  if (a.type === "Free") return Promise.resolve(defaultFaceUrl(defaultSkinModel(a.unique_id)));
  const key = `${a.unique_id}:${a.username}`;
  let p = heads.get(key);
  if (!p) {
    const ask = a.type === "Microsoft" ? invoke<Uint8Array>("get_account_head", { uuid: a.unique_id, username: a.username, size: 64 }) : invoke<Uint8Array>("get_player_head", { uuid: a.unique_id, size: 64 });
    p = ask
      .then((b) => imageDataUrl(b))
      .catch(() => null);
    heads.set(key, p);
  }
  return p;
}

export function AccountHead({ account, size = 40 }: { account: Account; size?: number }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void headOf(account).then((s) => live && setSrc(s));
    return () => {
      live = false;
    };
  }, [account.unique_id, account.username, account.type]);
  return src ? (
    <img class="account-head" src={src} width={size} height={size} alt="" data-testid="account-head" />
  ) : (
    <Initials name={account.username} size={size} />
  );
}
