import { describe, expect, it } from "vitest";
import { mediaKind, mediaPaths } from "./media";

describe("mediaKind", () => {
  it.each([
    ["/home/u/Clip.MP4", "video"],
    ["/a/b.webm", "video"],
    ["/a/b.m4v", "video"],
    ["/a/pic.JPeG", "image"],
    ["/a/x.tar.gif", "image"],
    ["/a/readme", null],
    ["/a/.png", null],
    ["/a.png/readme", null],
    ["/a/notes.txt", null],
    ["/a/b.", null],
  ] as const)("%s is %s", (path, kind) => {
    expect(mediaKind(path)).toBe(kind);
  });

  it("keeps only the files the launcher takes, in order", () => {
    expect(mediaPaths(["/a/b.png", "/a/c.txt", "/a/d.webm", "/a/e"])).toEqual(["/a/b.png", "/a/d.webm"]);
  });
});
