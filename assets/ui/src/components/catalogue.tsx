// Where the game versions are while they are not listed yet: loading, or not
// loaded after a failure that the launcher keeps trying past, its cause
// behind "Details". Neither is the player's to fix, so neither is an alert.
import { presented, t, type TextKey } from "../i18n";
import type { CatalogueWait } from "../logic/catalogue";
import { useDetails } from "./error";

// `loading`: what the loading list means where the note stands.
export function CatalogueWaitNote({ wait, loading = "versions.loadingNote", compact }: { wait: CatalogueWait; loading?: TextKey; compact?: boolean }) {
  const p = wait.state === "failed" ? presented(wait.error) : null;
  const details = useDetails(p?.details ?? null);
  return (
    <div class={`catalogue-wait ${compact ? "catalogue-wait-compact" : ""}`} role="status" data-testid="versions-wait" data-state={wait.state}>
      <p class="catalogue-wait-text">
        <span class="spinner" aria-hidden="true" /> {p ? p.text : t(loading)}
      </p>
      {details.toggle ? <div class="row">{details.toggle}</div> : null}
      {details.panel}
    </div>
  );
}
