import { describe, expect, it } from "vitest";
import type { InstallationStorageInfo, OptifineVersion } from "../ipc/types";
import { gameDirectory, optifineChoices, optifineLabel, saysNoVisualVm, serverAddressProblem, totalBytes, worldRows } from "./worlds";

function storage(part: Partial<InstallationStorageInfo>): InstallationStorageInfo {
  return { id: "a", name: "A", icon: null, version_bytes: 0, mods: [], resourcepacks: [], worlds: [], ...part };
}

describe("gameDirectory", () => {
  it.each([
    ["its own folder first", { id: "a", game_directory: "/games/own/" }, null, "/inst", "/games/own"],
    ["the configured installations folder with the id", { id: "a" }, null, "/data/inst/", "/data/inst/a"],
    ["around a listed mod", { id: "a" }, storage({ mods: [{ name: "m.jar", path: "/l/installations/a/mods/m.jar", bytes: 1 }] }), null, "/l/installations/a"],
    ["around a resource pack", { id: "a" }, storage({ resourcepacks: [{ name: "p.zip", path: "/l/i/a/resourcepacks/p.zip", bytes: 1 }] }), null, "/l/i/a"],
    ["nothing tells", { id: "a" }, storage({}), null, null],
    ["a relative own folder tells nothing", { id: "a", game_directory: "games" }, null, "", null],
    ["a relative own folder is not the installations folder's", { id: "a", game_directory: "games" }, null, "/inst", null],
    ["an empty own folder is not the installations folder's", { id: "a", game_directory: "" }, storage({ mods: [{ name: "m.jar", path: "/l/i/a/mods/m.jar", bytes: 1 }] }), "/inst", null],
    ["a path too short", { id: "a" }, storage({ mods: [{ name: "m", path: "/m", bytes: 1 }] }), null, null],
  ] as const)("%s", (_, inst, info, configured, expected) => {
    expect(gameDirectory(inst, info, configured)).toBe(expected);
  });
});

describe("worldRows", () => {
  const info = storage({
    worlds: [
      { name: "zeta", bytes: 5 },
      { name: "World 10", bytes: 2 },
      { name: "World 2", bytes: 3 },
      { name: "..", bytes: 1 },
    ],
  });

  it("lists the worlds in name order with their folders and adds their sizes", () => {
    const rows = worldRows(info, "/g");
    expect(rows.map((r) => [r.name, r.path])).toEqual([
      ["..", null],
      ["World 2", "/g/saves/World 2"],
      ["World 10", "/g/saves/World 10"],
      ["zeta", "/g/saves/zeta"],
    ]);
    expect(totalBytes(rows)).toBe(11);
  });

  it("has no folders while the game folder is unknown, and nothing without a report", () => {
    expect(worldRows(info, null).every((r) => r.path === null)).toBe(true);
    expect(worldRows(null, "/g")).toEqual([]);
  });
});

describe("serverAddressProblem", () => {
  it.each([
    ["mc.example.org", null],
    ["  play.example.org:25565 ", null],
    ["127.0.0.1:25570", null],
    ["[::1]:25565", null],
    ["сервер.рф", null],
    ["", "play.connectEmpty"],
    ["   ", "play.connectEmpty"],
    ["mc.example.org:0", "play.connectInvalid"],
    ["mc.example.org:70000", "play.connectInvalid"],
    ["two words", "play.connectInvalid"],
    ["http://mc.example.org", "play.connectInvalid"],
    ["-bad.example.org", "play.connectInvalid"],
    ["a..b", "play.connectInvalid"],
  ])("%j", (text, problem) => {
    expect(serverAddressProblem(text)).toBe(problem);
  });
});

describe("OptiFine choices", () => {
  const build = (patch: string, forge: string | null, mcversion = "1.20.1"): OptifineVersion => ({
    mcversion,
    type: "HD_U",
    patch,
    filename: `OptiFine_${mcversion}_HD_U_${patch}.jar`,
    forge,
  });
  const builds = [build("I6", "Forge 47.1.3"), build("I5", "N/A"), build("I4", null), build("H9", " "), build("I6", "Forge 1", "1.21")];

  it.each([
    ["vanilla: every build of the version", "", ["I6", "I5", "I4", "H9"]],
    ["Forge: the builds that name a Forge", "Forge", ["I6"]],
    ["Fabric: none", "Fabric", []],
    ["NeoForge: none", "NeoForge", []],
  ] as const)("%s", (_, loader, patches) => {
    expect(optifineChoices(builds, "1.20.1", loader).map((b) => b.patch)).toEqual(patches);
  });

  it("names a build the way OptiFine does", () => {
    expect(optifineLabel(build("I6", null))).toBe("HD U I6");
  });
});

describe("saysNoVisualVm", () => {
  it.each([
    ["VisualVM: VisualVM download is not configured in this build", true],
    ["VisualVM download is not configured in this build", true],
    ["VisualVM: VisualVM download failed: HTTP 404 Not Found", false],
    ["Failed to launch VisualVM: No such file or directory (os error 2)", false],
    ["Mojang download is not configured in this build", false],
  ])("%j", (text, expected) => {
    expect(saysNoVisualVm(text)).toBe(expected);
  });
});
