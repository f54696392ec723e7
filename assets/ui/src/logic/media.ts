// The main menu's own backgrounds: which files the launcher takes.
const KINDS: Record<string, "video" | "image"> = {
  mp4: "video",
  m4v: "video",
  webm: "video",
  gif: "image",
  png: "image",
  jpg: "image",
  jpeg: "image",
  webp: "image",
};
export const MEDIA_EXTENSIONS = Object.keys(KINDS);

// The kind of a file by its extension (any letter case), or null.
export function mediaKind(path: string): "video" | "image" | null {
  const base = path.slice(path.lastIndexOf("/") + 1);
  const dot = base.lastIndexOf(".");
  if (dot <= 0) return null;
  return KINDS[base.slice(dot + 1).toLowerCase()] ?? null;
}

export function mediaPaths(paths: string[]): string[] {
  return paths.filter((p) => mediaKind(p) !== null);
}
