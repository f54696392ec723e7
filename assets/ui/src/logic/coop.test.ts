import { describe, expect, it } from "vitest";
import type { ModSyncProgress } from "../ipc/types";
import { hostPolicy, mismatchLines, modSyncStep, modSyncView, noModSync, parseLobbyInput, runtimeLine, tunnelView } from "./coop";

describe("lobby codes and invitation links", () => {
  it.each([
    ["abcdef12345", "abcdef12345"],
    ["  ABCDEF12345 ", "abcdef12345"],
    ["a".repeat(10), "a".repeat(10)],
    ["a".repeat(64), "a".repeat(64)],
    ["a".repeat(9), null],
    ["a".repeat(65), null],
    ["abcde-12345", null],
    ["abcde_12345", null],
    ["", null],
    ["wrenfold://join/ABCDEF12345", "abcdef12345"],
    [" wrenfold://join/abcdefghij/extra ", "abcdefghij"],
    ["wrenfold://join?session=abcdef12345", "abcdef12345"],
    ["wrenfold://join?session=abcdef12345&session=zzzzzzzzzz", "abcdef12345"],
    ["wrenfold://join/?session=abcdef12345", "abcdef12345"],
    // The path segment decides, and fails.
    ["wrenfold://join/bad!id?session=abcdef12345", null],
    ["wrenfold://join", null],
    ["wrenfold://join/", null],
    ["wrenfold://JOIN/abcdef12345", null],
    ["wrenfold://other/abcdef12345", null],
    ["https://join/abcdef12345", null],
    ["WRENFOLD://join/abcdef12345", "abcdef12345"],
  ])("%j", (input, code) => {
    expect(parseLobbyInput(input)).toBe(code);
  });
});

describe("the host's policy", () => {
  it("is left to the service unless guests may differ", () => {
    expect(hostPolicy(false)).toBeUndefined();
    expect(hostPolicy(true)).toEqual({ mods: "warn", loader: "warn", modpack: "warn", mc_version: "block" });
  });
});

describe("lobby records as shown", () => {
  it("describes a runtime", () => {
    expect(runtimeLine({ kind: "vanilla", mc_version: "1.21", loader: { type: "vanilla" }, mods: [] })).toBe("1.21");
    expect(runtimeLine({ kind: "loader", mc_version: "1.20.1", loader: { type: "neoforge", version: "47.1" }, mods: [] })).toBe(
      "1.20.1 · NeoForge 47.1",
    );
    expect(
      runtimeLine({ kind: "modpack", mc_version: "1.20.1", modpack: { source: "modrinth", project_id: "p", version_id: "v", name: "Pack" }, mods: [] }),
    ).toBe("Pack · 1.20.1");
  });

  it("lists mismatches with dashes for what the service left out", () => {
    const lines = mismatchLines({
      compatible: false,
      checked: true,
      mismatches: [
        { field: "mc_version", expected: "1.21", actual: null, enforcement: "block" },
        { field: "mods", enforcement: "Block" },
        { field: "shaders", expected: "a", actual: "b", enforcement: "warn" },
      ],
    });
    expect(lines).toEqual([
      { field: "mc_version", rawField: "mc_version", blocking: true, expected: "1.21", actual: "—" },
      { field: "mods", rawField: "mods", blocking: false, expected: "—", actual: "—" },
      { field: null, rawField: "shaders", blocking: false, expected: "a", actual: "b" },
    ]);
    expect(mismatchLines(null)).toEqual([]);
  });

  it.each([
    [{ state: "disconnected" }, "lobby.tunnel.disconnected", []],
    [{ state: "connecting" }, "lobby.tunnel.connecting", []],
    [{ state: "connected", players: 2 }, "lobby.tunnel.connected", [2]],
    [{ state: "failed", reason: "reconnecting" }, "lobby.tunnel.reconnecting", []],
    [{ state: "failed", reason: "session_closed" }, "lobby.tunnel.closed", []],
    [{ state: "failed", reason: "other" }, "lobby.tunnel.failed", ["other"]],
  ] as const)("tunnel %j", (state, key, args) => {
    expect(tunnelView(state as never)).toMatchObject({ key, args });
  });
});

describe("the lobby's mods as they are installed", () => {
  it.each([
    [{ current: 0, total: 2, name: "Alpha", phase: "installing" }, [], { key: "coop.mods.installing", args: [0, 2, "Alpha"], percent: 0, busy: true }],
    [{ current: 1, total: 2, name: "Hub", phase: "installing" }, [], { key: "coop.mods.installing", args: [1, 2, "Hub"], percent: 50, busy: true }],
    [{ current: 2, total: 2, name: "", phase: "done" }, [], { key: "coop.mods.done", args: [2], percent: 100, busy: false }],
    [{ current: 2, total: 2, name: "", phase: "done" }, ["Hub"], { key: "coop.mods.doneFailed", args: [1, 2], percent: 100, busy: false }],
    // A count past the total is held at the total.
    [{ current: 5, total: 2, name: "x", phase: "installing" }, [], { key: "coop.mods.installing", args: [2, 2, "x"], percent: 100, busy: true }],
  ] as const)("%j with failures %j", (p, failed, want) => {
    expect(modSyncView(p, failed)).toEqual(want);
  });

  it("shows nothing before a run", () => {
    expect(modSyncView(null, ["Hub"])).toBeNull();
  });

  // Two entries at once: Alpha and Hub start, Hub ends first, then Alpha.
  it("names the entry still on its way, not the one that just ended", () => {
    const events: ModSyncProgress[] = [
      { current: 0, total: 2, name: "Alpha", phase: "installing" },
      { current: 0, total: 2, name: "Hub", phase: "installing" },
      { current: 1, total: 2, name: "Hub", phase: "installing" },
      { current: 2, total: 2, name: "Alpha", phase: "installing" },
      { current: 2, total: 2, name: "", phase: "done" },
    ];
    let s = noModSync;
    const seen = events.map((p) => {
      s = modSyncStep(s, p);
      return [s.active, modSyncView(s.progress, s.failed, s.active)?.args];
    });
    expect(seen).toEqual([
      [["Alpha"], [0, 2, "Alpha"]],
      [["Alpha", "Hub"], [0, 2, "Hub"]],
      [["Alpha"], [1, 2, "Alpha"]],
      [[], [2, 2, "Alpha"]],
      [[], [2]],
    ]);
  });
});
