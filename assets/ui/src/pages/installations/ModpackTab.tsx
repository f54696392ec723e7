// The modpack an installation follows: its versions, the plan of an update,
// applying it or reinstalling with a snapshot first, and unlinking.
import { useEffect, useState } from "preact/hooks";
import { CommandError, invoke } from "../../ipc/client";
import type { Installation, LinkedModpack, ModpackModChange, ModpackUpdatePlan, ModpackVersion } from "../../ipc/types";
import { t, type TextKey } from "../../i18n";
import { ofPackArchive } from "../../i18n/errors";
import { progressPercent } from "../../logic/content";
import { formatBytes } from "../../logic/play";
import { contentProgress, loadInstallations, toast, toastError } from "../../store";
import { ActionButton, Button, confirm, ProgressBar, Toggle } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { ContentIcon } from "../../components/icon";
import { BatchNote } from "../../components/batch_note";

const PHASES: Record<string, TextKey> = {
  downloading_pack: "pack.phase.downloading",
  downloading: "pack.phase.downloading",
  backing_up: "pack.phase.backingUp",
  installing_mods: "pack.phase.installing",
  rolling_back: "pack.phase.rollingBack",
};

// The versions a mod moves between, as their numbers; a file or version id
// means nothing to a player and is left out.
function versionStep(m: ModpackModChange): string {
  const from = m.from_label ?? "";
  const to = m.to_label ?? "";
  return from && to && from !== to ? `${from} → ${to}` : to || from;
}

function Changes({ title, list }: { title: string; list: ModpackModChange[] }) {
  if (!list.length) return null;
  return (
    <section class="plan-group">
      <h2>{title}</h2>
      <ul role="list" class="plan-list">
        {list.map((m) => (
          <li key={m.filename} title={m.filename}>
            <span class="plan-name">{m.name}</span>
            <span class="muted small">{versionStep(m)}</span>
          </li>
        ))}
      </ul>
    </section>
  );
}

export function ModpackTab({ inst, pack }: { inst: Installation; pack: LinkedModpack }) {
  const [versions, setVersions] = useState<ModpackVersion[] | null>(null);
  const [versionId, setVersionId] = useState("");
  const [plan, setPlan] = useState<ModpackUpdatePlan | null>(null);
  const [planning, setPlanning] = useState(false);
  const [backupSaves, setBackupSaves] = useState(false);
  // The failure of the last action, with the title that names it.
  const [outcome, setOutcome] = useState<{ error: unknown; title: TextKey } | null>(null);

  useEffect(() => {
    invoke<ModpackVersion[]>("get_modpack_versions", { source: pack.source, modpackId: pack.project_id })
      .then((v) => {
        setVersions(v ?? []);
        setVersionId(v?.[0]?.id ?? "");
      })
      .catch((e) => {
        setVersions([]);
        toastError(e);
      });
  }, [pack.project_id]);

  const progress = contentProgress.value[inst.id];
  const done = async (what: TextKey) => {
    toast(t(what));
    setPlan(null);
    await loadInstallations().catch(() => {});
  };
  // A failed update answers with how its rollback went; a cancelled one
  // that its snapshot took back left the installation as it was.
  const run = async (f: () => Promise<unknown>, what: TextKey, failed: TextKey) => {
    setOutcome(null);
    try {
      await f();
      await done(what);
    } catch (e) {
      const takenBack = e instanceof CommandError && e.kind === "cancelled" && String(e.value).startsWith("modpack.update.rolledBack|");
      if (takenBack) toast(t("pack.cancelled"));
      else setOutcome({ error: ofPackArchive(e), title: failed });
      await loadInstallations().catch(() => {});
    }
  };

  const makePlan = async () => {
    setPlanning(true);
    setOutcome(null);
    try {
      setPlan(await invoke<ModpackUpdatePlan>("plan_modpack_update", { id: inst.id, versionId: versionId || null }));
    } catch (e) {
      setOutcome({ error: e, title: "pack.failed.plan" });
    } finally {
      setPlanning(false);
    }
  };

  return (
    <div class="pack" data-testid="modpack">
      <div class="pack-head">
        <ContentIcon src={pack.icon_url} name={pack.name} size={56} />
        <div class="pack-text">
          <div class="content-name">{pack.name}</div>
          <div class="muted small">
            {[pack.version_number ?? pack.version_id, pack.author ? t("search.by", pack.author) : "", pack.source === "curseforge" ? "CurseForge" : "Modrinth"].filter(Boolean).join(" · ")}
          </div>
        </div>
      </div>
      <div class="row">
        <label for="pack-version" class="muted small">{t("pack.version")}</label>
        <select id="pack-version" value={versionId} onChange={(e) => { setVersionId(e.currentTarget.value); setPlan(null); }} disabled={!versions?.length}>
          {versions === null ? <option value="">{t("common.loading")}</option> : null}
          {versions?.map((v) => (
            <option key={v.id} value={v.id}>{`${v.name || v.version_number}${v.id === pack.version_id ? ` (${t("pack.installed")})` : ""}`}</option>
          ))}
        </select>
        <Button variant="primary" busy={planning} onClick={makePlan} data-testid="pack-plan">{t("pack.plan")}</Button>
        <ActionButton action={async () => {
          if (!(await confirm(t("pack.reinstallConfirm", pack.name), t("pack.reinstall")))) return;
          await run(() => invoke<Installation>("reinstall_modpack", { id: inst.id, versionId: versionId || null }), "pack.reinstalled", "pack.failed.reinstall");
        }}>{t("pack.reinstall")}</ActionButton>
        <ActionButton variant="ghost" action={async () => {
          if (!(await confirm(t("pack.unlinkConfirm", pack.name), t("pack.unlink")))) return;
          try {
            await invoke<null>("unlink_modpack", { id: inst.id });
            await done("pack.unlinked");
          } catch (e) {
            toastError(e);
          }
        }}>{t("pack.unlink")}</ActionButton>
      </div>
      {progress ? (
        <div class="content-note" data-testid="pack-progress">
          <span class="muted small">{t(PHASES[progress.phase] ?? "pack.phase.working")}</span>
          <ProgressBar percent={progressPercent(progress) ?? 0} label={pack.name} />
          <BatchNote progress={progress} testid="pack-progress-note" />
          {progress.phase !== "rolling_back" ? (
            <Button variant="ghost" onClick={() => void invoke<null>("cancel_download", { id: inst.id }).catch(toastError)} data-testid="pack-cancel">
              {t("common.cancel")}
            </Button>
          ) : null}
        </div>
      ) : null}
      {outcome ? <ErrorState error={outcome.error} title={t(outcome.title)} testid="pack-error" /> : null}
      {plan ? (
        <div class="plan" data-testid="pack-plan-view">
          <p>
            {t("pack.planLine", plan.current_version_number ?? plan.current_version_id, plan.target_version_number ?? plan.target_version_id)}
            {plan.current_mc_version !== plan.target_mc_version ? ` ${t("pack.planGame", plan.current_mc_version, plan.target_mc_version)}` : ""}
            {plan.current_loader !== plan.target_loader ? ` ${t("pack.planLoader", plan.current_loader ?? "—", plan.target_loader ?? "—")}` : ""}
          </p>
          {plan.inferred_current_state ? <p class="warn small">{t("pack.inferred")}</p> : null}
          <div class="plan-groups">
            <Changes title={t("pack.added", plan.added.length)} list={plan.added} />
            <Changes title={t("pack.updated", plan.updated.length)} list={plan.updated} />
            <Changes title={t("pack.removed", plan.removed.length)} list={plan.removed} />
          </div>
          {!plan.added.length && !plan.updated.length && !plan.removed.length ? <p class="muted">{t("pack.noChanges")}</p> : null}
          <p class="muted small">{t("pack.snapshotStep")}</p>
          <Toggle id="pack-saves" label={t("pack.backupSaves", formatBytes(plan.saves_size_bytes))} checked={backupSaves} onChange={setBackupSaves} />
          <ActionButton variant="primary" data-testid="pack-apply" action={() => run(() => invoke<Installation>("apply_modpack_update", { id: inst.id, versionId: plan.target_version_id, backupSaves }), "pack.applied", "pack.failed.update")}>
            {t("pack.apply")}
          </ActionButton>
        </div>
      ) : null}
    </div>
  );
}
