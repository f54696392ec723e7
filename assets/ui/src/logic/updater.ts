// What the launcher's update row says while an update downloads.
import type { DownloadProgress } from "../ipc/types";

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
