// What the launcher's update row says while an update downloads, and after
// an install that failed.
import type { DownloadProgress } from "../ipc/types";
import type { ErrorKind } from "../i18n/errors";
import type { TextKey } from "../i18n/strings";

// A whole percentage, or null when the server announced no length.
export function downloadPercent(p: DownloadProgress | null): number | null {
  if (!p || p.contentLength == null || !(p.contentLength > 0)) return null;
  return Math.max(0, Math.min(100, Math.floor((p.downloaded / p.contentLength) * 100)));
}

// The release notes as paragraphs of plain text, blank lines between them.
export function noteParagraphs(notes: string | null): string[] {
  if (!notes) return [];
  return notes
    .replace(/\r\n?/g, "\n")
    .split(/\n\s*\n/)
    .map((p) => p.trim())
    .filter((p) => p.length > 0);
}

// What became of an update whose install failed, by the failure's kind, said
// under the title that the launcher stays as it was. Null: the general
// sentence of that kind says it (a proxy's refusal names what to check).
export function installFailureKey(kind: ErrorKind): TextKey | null {
  switch (kind) {
    // The file or its signature did not hold up.
    case "unreadable":
    case "invalid":
      return "set.update.failed.unverified";
    case "offline":
    case "timeout":
    case "slow":
    case "refused":
    case "broken":
    case "unresolved":
    case "lookupTimeout":
    case "http":
    case "damaged":
      return "set.update.failed.download";
    case "permission":
    case "file":
      return "set.update.failed.folder";
    case "disk":
      return "set.update.failed.disk";
    default:
      return null;
  }
}
