// One catalogue server: what the catalogue says of it, its rules, and the
// way in: the game started straight onto it with an installation the player
// chooses, or the server added to that installation's server list.
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke, isUnknownCommand, listen } from "../../ipc/client";
import { t } from "../../i18n";
import { joinTarget, mergedInfo, ruleItems, serverInfo, type ServerInfo } from "../../logic/servers";
import { currentAccount, currentInstallationId, gameStates, installations, toast, toastError } from "../../store";
import { ActionButton, Button, Dialog, Field } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { mayStartAgain, PlayControl } from "../../components/play";
import { Answer, useAnswer } from "./shared";

function Facts({ info }: { info: ServerInfo }) {
  const players =
    info.online !== null && info.max !== null ? t("community.serverPlayers", info.online, info.max) : info.online !== null ? t("community.serverOnline", info.online) : "";
  return (
    <section class="server-facts" aria-label={t("community.serverAbout")}>
      {info.description ? <p class="server-description">{info.description}</p> : null}
      {info.address ? (
        <p class="server-address">
          <span class="muted">{t("community.serverAddress")}: </span>
          <span data-testid="server-address">{info.address}</span>
        </p>
      ) : null}
      {players ? <p class="muted">{players}</p> : null}
      {info.versions.length ? (
        <div>
          <h3>{t("community.serverVersions")}</h3>
          <div class="chips">{info.versions.slice(0, 30).map((v) => <span class="chip" key={v}>{v}</span>)}</div>
        </div>
      ) : null}
      {info.tags.length ? (
        <div>
          <h3>{t("community.serverTags")}</h3>
          <div class="chips">{info.tags.slice(0, 30).map((v) => <span class="chip" key={v}>{v}</span>)}</div>
        </div>
      ) : null}
      {info.website ? (
        <button type="button" class="link" onClick={() => void invoke<null>("plugin:opener|open_url", { url: info.website }).catch(toastError)} data-testid="server-website">
          {t("community.serverWebsite")}
        </button>
      ) : null}
    </section>
  );
}

function Rules({ id }: { id: string }) {
  const a = useAnswer(() => invoke<unknown[]>("server_rules", { id }), [id]);
  return (
    <section aria-labelledby="server-rules-title" data-testid="server-rules">
      <h2 id="server-rules-title">{t("community.serverRules")}</h2>
      <Answer a={a}>
        {(rules) => {
          const items = ruleItems(rules);
          if (!items.length) return <p class="muted">{t("community.serverNoRules")}</p>;
          return (
            <ol class="server-rules">
              {items.map((r, i) => (
                <li key={i}>
                  {r.title ? <strong>{r.title}</strong> : null}
                  {r.text ? <span>{r.text}</span> : null}
                </li>
              ))}
            </ol>
          );
        }}
      </Answer>
    </section>
  );
}

// The launch follows the play control: once started, the chosen
// installation's state (download with Cancel, Stop while running) is shown
// here, and a failure of the start or of the launch is told in place.
function Join({ info }: { info: ServerInfo }) {
  const list = installations.value;
  const [picked, setPicked] = useState<string | null>(null);
  const chosen = joinTarget(list, picked, currentInstallationId.value);
  const inst = list.find((i) => i.id === chosen) ?? null;
  const [started, setStarted] = useState(false);
  const [problem, setProblem] = useState<{ error?: unknown; text?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => (started ? listen("game:error", (error) => setProblem({ error })) : undefined), [started]);
  // A failure below the dialog's fold is brought into view.
  const problemBox = useRef<HTMLDivElement>(null);
  useEffect(() => problemBox.current?.scrollIntoView({ block: "nearest" }), [problem]);

  if (!list.length) return <p class="muted">{t("community.serverNoInstallation")}</p>;
  if (!info.address) return <p class="muted">{t("community.serverNoAddress")}</p>;
  const state = inst ? gameStates.value[inst.id] : undefined;
  const account = !!currentAccount.value;

  const play = async () => {
    if (!inst || !(await mayStartAgain(inst))) return;
    setProblem(null);
    setStarted(true);
    setBusy(true);
    try {
      await invoke<null>("start_minecraft_connected", { installation: inst.id, server: info.address });
    } catch (e) {
      setProblem(isUnknownCommand(e) ? { text: t("main.unavailable") } : { error: e });
    } finally {
      setBusy(false);
    }
  };
  const add = async () => {
    if (!inst) return;
    try {
      await invoke<null>("add_server_to_list", { installation: inst.id, address: info.address, name: info.name || info.address });
      toast(t("community.serverAdded", info.name || info.address, inst.name));
    } catch (e) {
      toastError(e);
    }
  };

  return (
    <div class="server-join" data-testid="server-join">
      <Field id="server-installation" label={t("community.serverInstallation")}>
        <select id="server-installation" value={chosen} disabled={!!state} onChange={(e) => setPicked(e.currentTarget.value)} data-testid="server-installation">
          {list.map((i) => (
            <option value={i.id} key={i.id}>{i.name}</option>
          ))}
        </select>
      </Field>
      {inst && state ? (
        <div class="server-launch" data-testid="server-launch" data-state={state}>
          <p class="muted small" role="status">{t("community.serverStarting", inst.name, info.address)}</p>
          <PlayControl inst={inst} compact />
        </div>
      ) : (
        <div class="row">
          <Button
            variant="primary"
            busy={busy}
            disabled={!inst || !account}
            title={account ? undefined : t("play.needAccount")}
            onClick={() => void play()}
            data-testid="server-play"
          >
            {t("community.serverPlay")}
          </Button>
          <ActionButton disabled={!inst} action={add} data-testid="server-add">{t("community.serverAddToList")}</ActionButton>
        </div>
      )}
      {!account && !state ? <p class="muted small">{t("play.needAccount")}</p> : null}
      {problem ? (
        <div ref={problemBox} class="server-problem">
          <ErrorState
            error={problem.error}
            text={problem.text}
            title={t("main.gameError")}
            retry={state ? undefined : () => void play()}
            onDismiss={() => setProblem(null)}
            testid="server-launch-error"
          />
        </div>
      ) : null}
    </div>
  );
}

export function ServerDetails({ listed, onClose }: { listed: unknown; onClose: () => void }) {
  const base = serverInfo(listed);
  const details = useAnswer(() => invoke<unknown>("server_details", { id: base.id }), [base.id]);
  const info = mergedInfo(listed, details.value);
  return (
    <Dialog title={info.name || info.address} onClose={onClose} wide footer={<Button onClick={onClose} data-testid="server-close">{t("common.close")}</Button>}>
      <div class="details server-details" data-testid="server-details" data-loaded={details.value !== undefined ? "true" : undefined}>
        {details.problem ? (
          <ErrorState error={details.problem} title={t("err.title.community")} retry={details.load} testid="server-details-error" />
        ) : details.value === undefined ? (
          <p class="muted" role="status">{t("common.loading")}</p>
        ) : null}
        <Facts info={info} />
        <Rules id={base.id} />
        <section aria-labelledby="server-join-title">
          <h2 id="server-join-title">{t("community.serverJoin")}</h2>
          <Join info={info} />
        </section>
      </div>
    </Dialog>
  );
}
