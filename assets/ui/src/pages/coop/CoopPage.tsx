// Co-op play: host a lobby for an installation, or join one by code or
// invitation link, and the lobby while the launcher is in it.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { Installation, LobbyInstallationChoice, LobbySnapshot, ModShare } from "../../ipc/types";
import { t, type TextKey } from "../../i18n";
import { hostPolicy, mismatchLines, modSyncView, noModSync, parseLobbyInput, runtimeLine, tunnelView } from "../../logic/coop";
import { currentInstallationId, installations, loadInstallations, lobby, lobbyMods, lobbyNotice, offeredLobby, toast, toastError, type LobbyNotice } from "../../store";
import { ActionButton, Button, confirm, Field, Initials, ProgressBar } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { PageVideo } from "../../components/video";
import { favouritesFirst } from "../../logic/favourites";

type Service = "checking" | "online" | "offline";

function Problem({ text }: { text: unknown }) {
  return text ? <ErrorState error={text} testid="coop-error" /> : null;
}

function ServiceChip({ service }: { service: Service }) {
  return (
    <span class={`coop-service coop-service-${service}`} data-testid="coop-service">
      <span class="coop-dot" aria-hidden="true" />
      {t(`coop.service.${service}`)}
    </span>
  );
}

function Notice({ notice }: { notice: LobbyNotice }) {
  const close = (
    <button type="button" class="toast-x" aria-label={t("common.close")} onClick={() => (lobbyNotice.value = null)}>
      ×
    </button>
  );
  if (notice.kind === "kicked")
    return (
      <div class="coop-notice coop-notice-bad" role="alert" data-testid="coop-notice">
        <strong>{t("coop.notice.kicked")}</strong>
        {close}
      </div>
    );
  const lines = mismatchLines(notice.compatibility);
  return (
    <div class={`coop-notice ${notice.kind === "rejected" ? "coop-notice-bad" : "coop-notice-warn"}`} role="alert" data-testid="coop-notice">
      <div>
        <strong>{t(notice.kind === "rejected" ? "coop.notice.rejected" : "coop.notice.warnings")}</strong>
        <ul class="coop-mismatches">
          {lines.map((m, i) => (
            <li key={i}>
              <span class="coop-mismatch-field">{m.field ? t(`lobby.compat.field.${m.field}`) : m.rawField}:</span>{" "}
              {t(m.blocking ? "lobby.compat.blockedBy" : "lobby.compat.warning", m.expected, m.actual)}
            </li>
          ))}
        </ul>
      </div>
      {close}
    </div>
  );
}

async function copy(text: string): Promise<void> {
  try {
    await invoke<null>("plugin:clipboard-manager|write_text", { text });
    toast(t("coop.lobby.copied"));
  } catch (e) {
    toastError(e);
  }
}

function CopyLine({ label, value, testid, wide }: { label: string; value: string; testid: string; wide?: boolean }) {
  return (
    <div class={`coop-copy ${wide ? "coop-wide" : ""}`}>
      <span class="muted small">{label}</span>
      <div class="coop-copy-row">
        <code class="coop-code" data-testid={testid} title={value}>
          {value}
        </code>
        <Button variant="ghost" onClick={() => void copy(value)} data-testid={`${testid}-copy`}>
          {t("coop.lobby.copy")}
        </Button>
      </div>
    </div>
  );
}

function InstallationSelect({ id, value, onChange }: { id: string; value: string; onChange: (v: string) => void }) {
  return (
    <select id={id} value={value} onChange={(e) => onChange(e.currentTarget.value)}>
      {favouritesFirst(installations.value).map(({ item: i }) => (
        <option key={i.id} value={i.id}>
          {i.name} · {i.version}
        </option>
      ))}
    </select>
  );
}

// The host's choice before a lobby exists.
function HostPanel({ usable }: { usable: boolean }) {
  const list = installations.value;
  const [chosen, setChosen] = useState<string>(currentInstallationId.value ?? list[0]?.id ?? "");
  const [allowDifferent, setAllowDifferent] = useState(false);
  const [share, setShare] = useState<ModShare | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const id = list.some((i) => i.id === chosen) ? chosen : list[0]?.id ?? "";

  useEffect(() => {
    setShare(null);
    if (!id) return;
    let live = true;
    invoke<ModShare>("get_lobby_mod_share", { installationId: id })
      .then((s) => live && setShare(s))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [id]);

  const create = async () => {
    setProblem(null);
    try {
      const policy = hostPolicy(allowDifferent);
      lobby.value = await invoke<LobbySnapshot>("create_lobby", policy ? { installationId: id, compatibility: policy } : { installationId: id });
    } catch (e) {
      setProblem(e);
    }
  };

  return (
    <section class="coop-panel" aria-labelledby="coop-host-title" data-testid="coop-host">
      <h2 id="coop-host-title">{t("coop.host.title")}</h2>
      {list.length === 0 ? (
        <p class="muted">{t("coop.host.noInstallations")}</p>
      ) : (
        <>
          <Field id="coop-host-installation" label={t("coop.host.installation")}>
            <InstallationSelect id="coop-host-installation" value={id} onChange={setChosen} />
          </Field>
          {share ? (
            <div class="muted small coop-share">
              <span>{t("coop.host.share", share.mods.length)}</span>
              {share.local_only.length ? <span class="warn">{t("coop.host.localOnly", share.local_only.join(", "))}</span> : null}
            </div>
          ) : null}
          <label class="coop-check">
            <input type="checkbox" checked={allowDifferent} onChange={(e) => setAllowDifferent(e.currentTarget.checked)} data-testid="coop-allow-different" />
            <span>{t("lobby.panel.allowDifferentSetup")}</span>
          </label>
        </>
      )}
      <Problem text={problem} />
      <div class="coop-actions">
        <ActionButton variant="primary" action={create} disabled={!id || !usable} data-testid="coop-create">
          {t("coop.host.create")}
        </ActionButton>
      </div>
    </section>
  );
}

function JoinPanel({ usable }: { usable: boolean }) {
  const [text, setText] = useState(offeredLobby.value ?? "");
  const [problem, setProblem] = useState<unknown>(null);
  const [shown, setShown] = useState(false);
  useEffect(() => {
    if (offeredLobby.value) setText(offeredLobby.value);
  }, [offeredLobby.value]);
  const code = parseLobbyInput(text);
  const join = async () => {
    if (!usable) return;
    setShown(true);
    setProblem(null);
    if (!code) return;
    await joinLobby(code, setProblem);
  };
  return (
    <section class="coop-panel" aria-labelledby="coop-join-title" data-testid="coop-join">
      <h2 id="coop-join-title">{t("coop.join.title")}</h2>
      <Field id="coop-join-code" label={t("coop.join.code")} problem={shown && !code ? t("coop.join.invalid") : null}>
        <input
          id="coop-join-code"
          type="text"
          spellcheck={false}
          autocomplete="off"
          value={text}
          onInput={(e) => {
            setText(e.currentTarget.value);
            setShown(false);
          }}
          onKeyDown={(e) => e.key === "Enter" && void join()}
          data-testid="coop-join-code"
        />
      </Field>
      <Problem text={problem} />
      <div class="coop-actions">
        <ActionButton variant="primary" action={join} disabled={!usable} data-testid="coop-join-button">
          {t("coop.join.button")}
        </ActionButton>
      </div>
    </section>
  );
}

async function joinLobby(code: string, onProblem: (e: unknown) => void): Promise<void> {
  lobbyNotice.value = null;
  try {
    lobby.value = await invoke<LobbySnapshot>("join_lobby", { sessionId: code });
    offeredLobby.value = null;
  } catch (e) {
    onProblem(e);
  }
}

// A join link's lobby: joining stays the player's choice.
function Invitation({ code, usable }: { code: string; usable: boolean }) {
  const [problem, setProblem] = useState<unknown>(null);
  return (
    <section class="coop-invite" aria-labelledby="coop-invite-title" data-testid="coop-invite">
      <div class="coop-invite-text">
        <h2 id="coop-invite-title">{t("coop.invite.title")}</h2>
        <p class="muted">{t("coop.invite.text", code)}</p>
        <Problem text={problem} />
      </div>
      <div class="coop-actions">
        <Button variant="ghost" onClick={() => (offeredLobby.value = null)} data-testid="coop-invite-dismiss">
          {t("coop.invite.dismiss")}
        </Button>
        <ActionButton variant="primary" action={() => joinLobby(code, setProblem)} disabled={!usable} data-testid="coop-invite-join">
          {t("coop.join.button")}
        </ActionButton>
      </div>
    </section>
  );
}

function Members({ l }: { l: LobbySnapshot }) {
  const host = l.role === "host";
  const kick = async (name: string, uuid: string) => {
    if (!(await confirm(t("coop.lobby.kickConfirm", name), t("coop.lobby.kick")))) return;
    try {
      await invoke<null>("kick_lobby_player", { uuid });
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <section class="coop-panel" aria-labelledby="coop-members-title">
      <div class="coop-panel-head">
        <h2 id="coop-members-title">{t("coop.lobby.members")}</h2>
        <span class="muted small" data-testid="coop-player-count">
          {l.max_players ? t("coop.lobby.playersOf", l.player_count, l.max_players) : t("coop.lobby.players", l.player_count)}
        </span>
      </div>
      <ul class="coop-members" role="list" data-testid="coop-members">
        {l.players.map((p, i) => {
          const self = host && p.uuid === "";
          return (
            <li key={`${p.uuid}:${i}`} class="coop-member" data-testid="coop-member">
              <Initials name={p.name} size={32} />
              <span class="coop-member-name">{p.name}</span>
              {p.name === l.host_name ? <span class="badge">{t("coop.lobby.host")}</span> : null}
              {self ? <span class="chip">{t("coop.lobby.you")}</span> : null}
              {host && !self && p.uuid ? (
                <Button variant="ghost" class="coop-kick" onClick={() => void kick(p.name, p.uuid)} data-testid="coop-kick">
                  {t("coop.lobby.kick")}
                </Button>
              ) : null}
            </li>
          );
        })}
      </ul>
      {l.connected_players !== undefined ? <p class="muted small">{t("coop.lobby.connected", l.connected_players)}</p> : null}
    </section>
  );
}

function HostControls({ l }: { l: LobbySnapshot }) {
  const [next, setNext] = useState(l.installation_id ?? installations.value[0]?.id ?? "");
  const [problem, setProblem] = useState<unknown>(null);
  const tunnel = tunnelView(l.tunnel);
  const change = async () => {
    setProblem(null);
    try {
      lobby.value = await invoke<LobbySnapshot>("change_lobby_installation", { installationId: next });
    } catch (e) {
      setProblem(e);
    }
  };
  return (
    <section class="coop-panel" aria-labelledby="coop-tunnel-title">
      <h2 id="coop-tunnel-title">{t("coop.tunnel.title")}</h2>
      <p class={`coop-tunnel coop-tone-${tunnel.tone}`} data-testid="coop-tunnel">
        <span class="coop-dot" aria-hidden="true" />
        {t(tunnel.key, ...tunnel.args)}
      </p>
      <Field id="coop-change-installation" label={t("coop.lobby.changeTitle")} hint={t("coop.lobby.changeHint")}>
        <div class="coop-copy-row">
          <InstallationSelect id="coop-change-installation" value={next} onChange={setNext} />
          <ActionButton action={change} disabled={!next || next === l.installation_id} data-testid="coop-change">
            {t("coop.lobby.change")}
          </ActionButton>
        </div>
      </Field>
      <Problem text={problem} />
    </section>
  );
}

// The lobby's missing content while it is installed, and the mods that
// could not be: those the guest still has to get some other way.
function ModSync() {
  const { progress, failed, active } = lobbyMods.value;
  const view = modSyncView(progress, failed, active);
  if (!view) return null;
  const label = t(view.key, ...view.args);
  return (
    <div class="coop-mods" data-testid="coop-mods">
      <p class="small" role="status" data-testid="coop-mods-line">{label}</p>
      {view.busy ? <ProgressBar percent={view.percent} label={label} /> : null}
      {failed.length ? (
        <div class="coop-notice coop-notice-warn" role="alert" data-testid="coop-mods-failed">
          <div>
            <strong>{t("coop.mods.failedTitle")}</strong>
            <ul class="coop-mismatches">
              {failed.map((name, i) => (
                <li key={`${name}:${i}`}>{name}</li>
              ))}
            </ul>
            <p class="muted small">{t("coop.mods.failedHint")}</p>
          </div>
        </div>
      ) : null}
    </div>
  );
}

// The guest's installation: one that fits, one that can take the lobby's
// mods, or a new one made for the lobby.
function GuestSetup({ l }: { l: LobbySnapshot }) {
  const [choice, setChoice] = useState<LobbyInstallationChoice | null>(null);
  const [fitting, setFitting] = useState<Set<string>>(new Set());
  const [picked, setPicked] = useState<string>("");
  const [problem, setProblem] = useState<unknown>(null);
  const [done, setDone] = useState<string | null>(null);

  const load = async () => {
    const [c, fits] = await Promise.all([
      invoke<LobbyInstallationChoice>("get_lobby_installation_options"),
      invoke<Installation[]>("get_lobby_candidates").catch(() => [] as Installation[]),
    ]);
    setChoice(c);
    setFitting(new Set((fits ?? []).map((i) => i.id)));
    const ids = c.options.map((o) => o.installation_id);
    setPicked((p) => (p && (p === "new" || ids.includes(p)) ? p : l.installation_id && ids.includes(l.installation_id) ? l.installation_id : ids[0] ?? "new"));
  };
  useEffect(() => {
    setDone(null);
    lobbyMods.value = noModSync;
    void load().catch((e) => setProblem(e));
  }, [l.session_id]);

  const prepare = async () => {
    setProblem(null);
    setDone(null);
    lobbyMods.value = noModSync;
    try {
      const inst = await invoke<Installation>("prepare_lobby_installation", picked === "new" ? { createNew: true } : { installationId: picked });
      setDone(t("coop.prepare.done", inst.name, l.server_address));
    } catch (e) {
      setProblem(e);
    }
    // A run that failed part-way has still installed some of the mods.
    await loadInstallations().catch(() => {});
    await load().catch(() => {});
  };
  const nameOf = (id: string) => installations.value.find((i) => i.id === id)?.name ?? id;
  const using = l.installation_id ? nameOf(l.installation_id) : null;

  return (
    <section class="coop-panel" aria-labelledby="coop-prepare-title" data-testid="coop-prepare">
      <h2 id="coop-prepare-title">{t("coop.prepare.title")}</h2>
      <p class="muted small">{t("coop.prepare.hint")}</p>
      {using ? (
        <p class="small" data-testid="coop-using">
          {t("coop.prepare.using", using)}
        </p>
      ) : null}
      {choice ? (
        <div class="coop-options" role="radiogroup" aria-labelledby="coop-prepare-title">
          {choice.options.map((o) => (
            <label key={o.installation_id} class="coop-option" data-testid="coop-option">
              <input type="radio" name="coop-option" checked={picked === o.installation_id} onChange={() => setPicked(o.installation_id)} />
              <span class="coop-option-name">{nameOf(o.installation_id)}</span>
              <span class="muted small">{o.missing > 0 || !fitting.has(o.installation_id) ? t("coop.prepare.missing", o.missing) : t("coop.prepare.fits")}</span>
            </label>
          ))}
          <label class="coop-option" data-testid="coop-option-new">
            <input type="radio" name="coop-option" checked={picked === "new"} onChange={() => setPicked("new")} />
            <span class="coop-option-name">{t("coop.prepare.new", choice.fallback_name)}</span>
            {choice.fallback_downloads ? <span class="muted small">{t("coop.prepare.newDownloads")}</span> : null}
          </label>
        </div>
      ) : (
        <p class="muted">{t("common.loading")}</p>
      )}
      <ModSync />
      <Problem text={problem} />
      {done ? (
        <p class="coop-done" role="status" data-testid="coop-prepared">
          {done}
        </p>
      ) : null}
      <div class="coop-actions">
        <ActionButton variant="primary" action={prepare} disabled={!choice || !picked} data-testid="coop-prepare-button">
          {t("coop.prepare.button")}
        </ActionButton>
      </div>
    </section>
  );
}

function LobbyView({ l }: { l: LobbySnapshot }) {
  const host = l.role === "host";
  const refresh = async () => {
    try {
      await invoke<number>("refresh_lobby", { sessionId: l.session_id });
    } catch (e) {
      toastError(e);
    }
  };
  const end = async () => {
    if (host && !(await confirm(t("coop.lobby.closeConfirm"), t("coop.lobby.close")))) return;
    await invoke<null>(host ? "close_lobby" : "leave_lobby").catch((e) => toastError(e));
    lobby.value = null;
  };
  return (
    <div class="coop-lobby" data-testid="coop-lobby">
      <section class="coop-panel coop-summary" aria-labelledby="coop-lobby-title">
        <div class="coop-panel-head">
          <h2 id="coop-lobby-title">{host ? t("coop.lobby.hosting") : t("coop.lobby.joined", l.host_name)}</h2>
          <span class={`chip coop-status-${l.status}`} data-testid="coop-status">
            {t(`lobby.status.${l.status}` as TextKey)}
          </span>
          {l.game_running ? <span class="badge">{t("coop.lobby.gameRunning")}</span> : null}
        </div>
        <div class="coop-facts">
          <CopyLine label={t("coop.lobby.code")} value={l.session_id} testid="coop-code" />
          {l.invite_url ? <CopyLine label={t("coop.lobby.invite")} value={l.invite_url} testid="coop-invite-url" wide /> : null}
          <div class="coop-copy">
            <span class="muted small">{t("coop.lobby.runtime")}</span>
            <span data-testid="coop-runtime">{runtimeLine(l.runtime)}</span>
          </div>
          <div class="coop-copy">
            <span class="muted small">{t("coop.lobby.address")}</span>
            <span class="coop-code">{l.server_address}</span>
          </div>
        </div>
        <div class="coop-actions">
          <ActionButton variant="ghost" action={refresh} data-testid="coop-refresh">
            {t("coop.lobby.refresh")}
          </ActionButton>
          <ActionButton variant="danger" action={end} data-testid={host ? "coop-close" : "coop-leave"}>
            {host ? t("coop.lobby.close") : t("coop.lobby.leave")}
          </ActionButton>
        </div>
      </section>
      <div class="coop-columns">
        <Members l={l} />
        {host ? <HostControls l={l} /> : <GuestSetup l={l} />}
      </div>
    </div>
  );
}

function Animation() {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    invoke<string>("get_coop_animation").then(setSrc).catch(() => {});
  }, []);
  return src ? <PageVideo key={src} class="coop-video" src={src} autoplay muted loop playsInline aria-hidden="true" /> : null;
}

export function CoopPage() {
  const [service, setService] = useState<Service>("checking");
  const check = async () => {
    setService("checking");
    const up = await invoke<boolean>("coop_service_online").catch(() => false);
    setService(up ? "online" : "offline");
  };
  useEffect(() => void check(), []);
  // Hosting and joining go through the service: with the service known to be
  // out of reach there is nothing to press.
  const usable = service !== "offline";
  const l = lobby.value;
  const offered = offeredLobby.value;
  return (
    <section class="page page-coop" aria-labelledby="coop-title">
      <header class="page-head">
        <h1 id="coop-title">{t("coop.title")}</h1>
        <ServiceChip service={service} />
      </header>
      {lobbyNotice.value ? <Notice notice={lobbyNotice.value} /> : null}
      {l ? (
        <LobbyView key={l.session_id} l={l} />
      ) : (
        <>
          {offered ? <Invitation code={offered} usable={usable} /> : null}
          <div class="coop-intro">
            <Animation />
            <p>{t("coop.intro")}</p>
          </div>
          {service === "offline" ? (
            <div class="row coop-unavailable" role="status" data-testid="coop-unavailable">
              <p class="muted">{t("coop.service.unavailableHint")}</p>
              <ActionButton variant="ghost" action={check} data-testid="coop-recheck">
                {t("coop.service.recheck")}
              </ActionButton>
            </div>
          ) : null}
          <div class="coop-columns">
            <HostPanel usable={usable} />
            <JoinPanel usable={usable} />
          </div>
        </>
      )}
    </section>
  );
}
