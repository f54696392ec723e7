// Beside a batch's bar: its bytes of bytes, and what holds its transfers
// (waiting for the server, trying again) while nothing moves.
import type { ModDownloadProgress } from "../ipc/types";
import { t } from "../i18n";
import { heldNote } from "../logic/content";
import { sizePair } from "../logic/play";

export function BatchNote({ progress, testid }: { progress: ModDownloadProgress; testid: string }) {
  const held = heldNote(progress);
  const total = progress.bytes_total ?? 0;
  if (!held && total <= 0) return null;
  return (
    <span class="muted small" data-testid={testid} role="status">
      {total > 0 ? <span data-testid={`${testid}-bytes`}>{t("play.bytes", ...sizePair(progress.bytes ?? 0, total))}</span> : null}
      {held ? <span class="warn" data-testid={`${testid}-held`}>{total > 0 ? " · " : ""}{held[0] === "download.retrying" ? t(held[0], held[1], held[2]) : t(held[0])}</span> : null}
    </span>
  );
}
