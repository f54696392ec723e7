import { describe, expect, it } from "vitest";
import type { Installation } from "../ipc/types";
import {
  downloadArgs,
  filtersFor,
  filtersOnKind,
  fitOf,
  hitAction,
  isInstalled,
  loaderName,
  misfitOf,
  pageCount,
  preferredVersion,
  searchArgs,
  shortCount,
  shownGameVersion,
  versionToInstall,
  type ProjectType,
  type SearchForm,
} from "./search";

const form: SearchForm = { source: "modrinth", projectType: "mod", query: "  sodium ", gameVersion: "", loader: "fabric", category: "", sort: "relevance", page: 2 };

describe("search arguments", () => {
  it("leave empty filters out and page by twenty", () => {
    expect(searchArgs(form)).toEqual({
      source: "modrinth", projectType: "mod", offset: 40, pageSize: 20, searchFilter: "sodium", gameVersion: null,
      modloader: "fabric", sort: "relevance", categories: [], excludedCategories: [],
    });
  });

  it("send no loader for resource packs and a chosen category as the one required", () => {
    const a = searchArgs({ ...form, projectType: "resourcepack", category: "decoration", query: "" });
    expect(a.modloader).toBeNull();
    expect(a.searchFilter).toBeNull();
    expect(a.categories).toEqual(["decoration"]);
  });

  it("count pages from the total", () => {
    expect(pageCount(null)).toBe(1);
    expect(pageCount({ offset: 0, page_size: 20, total_count: 0 })).toBe(1);
    expect(pageCount({ offset: 0, page_size: 20, total_count: 41 })).toBe(3);
  });
});

describe("downloads", () => {
  const inst = { id: "i1", version: "1.20.4", modloader: { type: "NeoForge" } } as Installation;
  it("build a mod for the installation's loader, a pack for none", () => {
    const hit = { id: "AANobbMI", name: "Sodium", icon_url: "", author: "jelly" };
    expect(downloadArgs(hit, "mod", "modrinth", inst)).toMatchObject({
      installationId: "i1", modificationId: "AANobbMI", gameVersion: "1.20.4", loader: "neoforge", contentType: "mods", iconUrl: null, author: "jelly",
    });
    expect(downloadArgs(hit, "shader", "curseforge", inst)).toMatchObject({ loader: null, contentType: "shaders", source: "curseforge" });
  });
});

it.each([
  [999, "en-US", "999"],
  [1234, "en-US", "1.2K"],
  [1234567, "en-US", "1.2M"],
  [45000, "ru-RU", "45 тыс."],
  [5_000_000_000, "en-US", "5B"],
  [5_000_000_000, "ru-RU", "5 млрд"],
  [1234, "de-DE", "1,2 Tsd."],
  [1234567, "es-ES", "1,2 M"],
  [45000, "fr-FR", "45 k"],
  [1234567, "uk-UA", "1,2 млн"],
] as const)("%d reads %s", (n, lang, text) => {
  expect(shortCount(n, lang)).toBe(text);
});

describe("the target installation", () => {
  const fabric = { id: "f", version: "1.20.1", modloader: { type: "Fabric", version: "0.15" } } as Installation;
  const vanilla = { id: "v", version: "1.21", modloader: null } as Installation;

  it("starts the filters from its version and, for mods and packs, its loader", () => {
    expect(filtersFor(fabric, "mod")).toEqual({ gameVersion: "1.20.1", loader: "fabric" });
    expect(filtersFor(fabric, "shader")).toEqual({ gameVersion: "1.20.1", loader: "" });
    expect(filtersFor(vanilla, "mod")).toEqual({ gameVersion: "1.21", loader: "" });
  });

  it.each([
    ["a fitting mod", { versions: ["1.20.1"], loader: ["fabric", "quilt"] }, "mod", fabric, { version: true, loader: true }],
    ["another version", { versions: ["1.19.2"], loader: ["fabric"] }, "mod", fabric, { version: false, loader: true }],
    ["another loader", { versions: ["1.20.1"], loader: ["Forge"] }, "mod", fabric, { version: true, loader: false }],
    ["a mod without a loader to take it", { versions: ["1.21"], loader: ["fabric"] }, "mod", vanilla, { version: true, loader: false }],
    ["tags that are no loaders", { versions: ["1.21"], loader: ["minecraft"] }, "mod", vanilla, { version: true, loader: true }],
    ["a resource pack", { versions: ["1.21"], loader: ["minecraft"] }, "resourcepack", vanilla, { version: true, loader: true }],
    ["a hit that names nothing", { versions: [], loader: [] }, "mod", fabric, { version: true, loader: true }],
  ] as const)("judges %s", (_, hit, type, inst, fit) => {
    expect(fitOf({ versions: [...hit.versions], loader: [...hit.loader] }, type, inst)).toEqual(fit);
  });

  it("knows a project it already holds from the same catalogue", () => {
    const files = [{ project_id: "AANobbMI", source: "Modrinth" }, { project_id: null, source: null }];
    expect(isInstalled({ id: "AANobbMI" }, "modrinth", files)).toBe(true);
    expect(isInstalled({ id: "AANobbMI" }, "curseforge", files)).toBe(false);
    expect(isInstalled({ id: "other" }, "modrinth", files)).toBe(false);
  });
});

describe("a hit's line", () => {
  it.each([
    ["the filtered version when the hit is built for it", ["1.19.2", "1.20.1", "1.21"], "1.20.1", "1.20.1"],
    ["its newest without a filter", ["1.19.2", "1.20.1", "1.21"], "", "1.21"],
    ["its newest when it is not built for the filtered one", ["1.19.2", "1.21"], "1.20.1", "1.21"],
    ["nothing when it names no version", [], "1.20.1", ""],
  ])("names %s", (_, versions, filter, shown) => {
    expect(shownGameVersion(versions, filter)).toBe(shown);
  });

  it.each([
    ["fabric", "Fabric"],
    ["neoforge", "NeoForge"],
    ["Quilt", "Quilt"],
    ["optifine", "OptiFine"],
    ["datapack", "Datapack"],
  ])("names the loader %s as %s", (id, name) => {
    expect(loaderName(id)).toBe(name);
  });
});

describe("installing a hit", () => {
  const fabric = { id: "f", name: "My Fabric", version: "1.20.1", modloader: { type: "Fabric", version: "0.15" } } as Installation;
  const vanilla = { id: "v", name: "Plain", version: "1.20.1", modloader: null } as Installation;
  const fits = { version: true, loader: true };

  it.each([
    ["a fitting mod", fits, "mod", fabric, false, null, "install"],
    ["a mod for another game version", { version: false, loader: true }, "mod", fabric, false, "version", "ask"],
    ["a mod for another loader", { version: true, loader: false }, "mod", fabric, false, "loader", "unfit"],
    ["a mod for another loader and version", { version: false, loader: false }, "mod", fabric, false, "loader", "unfit"],
    ["a mod into a game without a loader", fits, "mod", vanilla, false, "noLoader", "ask"],
    ["a resource pack into a game without a loader", fits, "resourcepack", vanilla, false, null, "install"],
    ["a shader pack for another game version", { version: false, loader: true }, "shader", fabric, false, "version", "ask"],
    ["a mod already there", fits, "mod", fabric, true, null, "installed"],
    ["a misfit already there", { version: false, loader: true }, "mod", fabric, true, "version", "installed"],
  ] as const)("%s", (_, fit, type, inst, installed, misfit, action) => {
    expect(misfitOf(fit, type, inst)).toBe(misfit);
    expect(hitAction(type, inst, misfit, installed)).toBe(action);
  });

  it("offers nothing without an installation to put it in, but a modpack, which becomes one", () => {
    expect(hitAction("mod", null, null, false)).toBe("none");
    expect(hitAction("modpack", null, null, false)).toBe("install");
    expect(hitAction("modpack", fabric, "loader", true)).toBe("install");
  });
});

describe("switching the kind of project", () => {
  const fabric = { id: "f", version: "1.20.1", modloader: { type: "Fabric" } } as Installation;
  const from = (projectType: ProjectType, gameVersion: string, loader: string) => ({ projectType, gameVersion, loader });

  it.each([
    ["to modpacks drops the target's filters", from("mod", "1.20.1", "fabric"), "modpack", fabric, from("modpack", "", "")],
    ["to modpacks keeps the player's own", from("mod", "1.19.2", "quilt"), "modpack", fabric, from("modpack", "1.19.2", "quilt")],
    ["to modpacks from shaders drops the loader the mods left", from("shader", "1.20.1", "fabric"), "modpack", fabric, from("modpack", "", "")],
    ["back from modpacks follows the target again", from("modpack", "", ""), "mod", fabric, from("mod", "1.20.1", "fabric")],
    ["back from modpacks to shaders takes its version alone", from("modpack", "1.21", "forge"), "shader", fabric, from("shader", "1.20.1", "")],
    ["between mods and packs keeps the filters", from("mod", "1.19.2", "fabric"), "resourcepack", fabric, from("resourcepack", "1.19.2", "fabric")],
    ["without a target keeps them", from("mod", "1.20.1", "fabric"), "modpack", null, from("modpack", "1.20.1", "fabric")],
  ] as const)("%s", (_, f, to, inst, after) => {
    expect(filtersOnKind(f, to, inst)).toEqual(after);
  });
});

describe("the version installed", () => {
  const v = (id: string, version_type: string, game_versions: string[], loaders: string[]) => ({ id, version_type, game_versions, loaders });
  const list = [
    v("b3", "beta", ["1.21"], ["fabric"]),
    v("r2", "release", ["1.21"], ["fabric", "quilt"]),
    v("r1", "release", ["1.20.1"], ["forge"]),
    v("b1", "beta", ["1.20.1"], ["fabric"]),
    v("r0", "release", ["1.19.2"], ["fabric"]),
  ];
  const inst = (version: string, type: string | null) => ({ id: "i", version, modloader: type ? { type } : null }) as Installation;

  it("without a name is the first release, else the first", () => {
    expect(preferredVersion(list)?.id).toBe("r2");
    expect(preferredVersion([list[0], list[3]])?.id).toBe("b3");
    expect(preferredVersion([])).toBeNull();
  });

  it.each([
    ["a mod: the release for the game and loader", "mod", inst("1.21", "Fabric"), { id: "r2", other: false }],
    ["a mod: a beta when that is all there is for the game", "mod", inst("1.20.1", "Fabric"), { id: "b1", other: false }],
    ["a mod: the loader's newest when nothing is for the game", "mod", inst("1.18.2", "Fabric"), { id: "r2", other: true }],
    ["a mod: any loader's when the game has none", "mod", inst("1.20.1", null), { id: "r1", other: false }],
    ["a pack: no loader asked", "resourcepack", inst("1.20.1", "Quilt"), { id: "r1", other: false }],
  ] as const)("%s", (_, type, i, want) => {
    const got = versionToInstall(list, type, i);
    expect(got && { id: got.version.id, other: got.other }).toEqual(want);
  });

  it("is none when nothing is built for the loader", () => {
    expect(versionToInstall(list, "mod", inst("1.21", "NeoForge"))).toBeNull();
  });
});
