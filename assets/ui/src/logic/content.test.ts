import { describe, expect, it } from "vitest";
import type { ContentFile } from "../ipc/types";
import { acceptedPaths, checkSummary, heldNote, pathsFromUriList, progressPercent, sameName, shownVersion, staleAfterUpdate, updatesByRow, visibleRows } from "./content";

function row(filename: string, name = "", authors: string | null = null): ContentFile {
  return {
    id: filename, name, version: "1", description: null, authors, filename, filesize: 1, enabled: !filename.endsWith(".disabled"),
    modified_at: 0, icon_url: null, website_url: null, project_id: null, source: null, version_id: null,
  };
}

describe("dropped files", () => {
  it("takes local file URIs only, decoded", () => {
    const list = [
      "# a comment",
      "file:///home/p/My%20Mods/sodium.jar",
      "file://localhost/tmp/pack.zip\r",
      "https://example.org/evil.jar",
      "file://otherhost/share/x.jar",
      "file:///bad%E0%A4%A.jar",
      "file:///nul%00.jar",
      "",
    ].join("\n");
    expect(pathsFromUriList(list)).toEqual(["/home/p/My Mods/sodium.jar", "/tmp/pack.zip"]);
  });

  it("keeps what the folder takes", () => {
    const paths = ["/a/x.jar", "/a/Y.JAR", "/a/p.zip", "/a/readme.txt"];
    expect(acceptedPaths("mods", paths)).toEqual(["/a/x.jar", "/a/Y.JAR"]);
    expect(acceptedPaths("shaders", paths)).toEqual(["/a/p.zip"]);
  });
});

describe("rows", () => {
  it("sort by name and filter by name, file or author", () => {
    const rows = [row("b.jar", "beta"), row("z.jar", "", "Alice"), row("a.jar.disabled", "Alpha")];
    expect(visibleRows(rows, "").map((r) => r.filename)).toEqual(["a.jar.disabled", "b.jar", "z.jar"]);
    expect(visibleRows(rows, "ALI").map((r) => r.filename)).toEqual(["z.jar"]);
    expect(visibleRows(rows, "z.j").map((r) => r.filename)).toEqual(["z.jar"]);
  });

  it("keep only updates whose row is listed", () => {
    const u = (mod_id: string) => ({ mod_id, project_id: "p", source: "modrinth", new_version: "2", new_version_id: "v2" });
    expect([...updatesByRow([row("a.jar")], [u("a.jar"), u("gone.jar")]).keys()]).toEqual(["a.jar"]);
  });

  it.each([
    ["sodium-0.5.jar", "sodium-0.6.jar", "sodium-0.5.jar"],
    // The same name: the download replaced the file, nothing to delete.
    ["sodium.jar", "sodium.jar", null],
    ["sodium.jar.disabled", "sodium.jar", null],
  ])("after an update of %s to %s delete %s", (oldName, newName, stale) => {
    expect(staleAfterUpdate(oldName, newName)).toBe(stale);
  });
});

describe("numbers", () => {
  it("progress is a share while the total is known", () => {
    const p = (current: number, total: number, phase = "downloading") => ({ id: "x", name: "x", current, total, phase, current_item: null, installation_id: null });
    expect(progressPercent(p(50, 200))).toBe(25);
    expect(progressPercent(p(5, 0))).toBeNull();
    expect(progressPercent(p(0, 0, "done"))).toBeNull();
    expect(progressPercent(p(300, 200))).toBe(100);
    // A pack's bytes count before its files.
    expect(progressPercent({ ...p(1, 4, "installing_mods"), bytes: 750, bytes_total: 1000 })).toBe(75);
  });

  it.each([
    [null, null],
    ["waiting", ["download.waiting"]],
    ["retrying", ["download.retrying", 2, 5]],
  ] as const)("a batch held as %s reads %j", (link, note) => {
    const p = { id: "x", name: "x", current: 1, total: 4, phase: "installing_mods", current_item: null, installation_id: null, link, attempt: 2, attempts: 5 };
    expect(heldNote(p)).toEqual(note);
    expect(heldNote({ ...p, phase: "done" })).toBeNull();
  });
});

describe("update check summary", () => {
  const rows = [row("a.jar"), row("b.jar"), row("loose.jar")];
  const update = { mod_id: "a.jar", project_id: "a", source: "modrinth", new_version: "2", new_version_id: "a2" };
  const failure = { mod_id: "b.jar", error: "Modrinth: request failed: Could not resolve host" };
  const cases = [
    // Offline: every lookup failed, which is no "up to date".
    { name: "all failed", check: { updates: [], failed: [failure, { ...failure, mod_id: "a.jar" }], unchecked: [] },
      failed: 2, unchecked: 0, upToDate: false },
    { name: "nothing looked up", check: { updates: [], failed: [], unchecked: ["a.jar", "b.jar", "loose.jar"] },
      failed: 0, unchecked: 3, upToDate: false },
    { name: "some unchecked", check: { updates: [], failed: [], unchecked: ["loose.jar"] }, failed: 0, unchecked: 1, upToDate: false },
    { name: "an update", check: { updates: [update], failed: [], unchecked: [] }, failed: 0, unchecked: 0, upToDate: false },
    { name: "all checked, none newer", check: { updates: [], failed: [], unchecked: [] }, failed: 0, unchecked: 0, upToDate: true },
    { name: "rows gone since", check: { updates: [], failed: [{ ...failure, mod_id: "gone.jar" }], unchecked: ["gone.jar"] },
      failed: 0, unchecked: 0, upToDate: true },
  ];
  for (const c of cases) {
    it(c.name, () => {
      const s = checkSummary(rows, c.check);
      expect([s.failed.length, s.unchecked, s.upToDate]).toEqual([c.failed, c.unchecked, c.upToDate]);
      expect(s.lookedUp).toBe(rows.length - c.unchecked);
    });
  }
});

describe("a row's line", () => {
  it.each([
    ["a version", "0.5.8", "0.5.8"],
    ["none for a pack without one", "?", ""],
    ["none for a blank one", "  ", ""],
  ])("names %s", (_, version, shown) => {
    expect(shownVersion({ version })).toBe(shown);
  });
});

it.each([
  ["Cobble Pack", "Cobble Pack", true],
  ["Cobble Pack", " cobble pack ", true],
  ["Cobble Pack", "Cobble Pack (2)", false],
])("%j and %j are one name: %s", (a, b, same) => {
  expect(sameName(a, b)).toBe(same);
});
