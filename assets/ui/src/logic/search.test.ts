import { describe, expect, it } from "vitest";
import type { Installation } from "../ipc/types";
import { downloadArgs, filtersFor, fitOf, isInstalled, pageCount, searchArgs, shortCount, type SearchForm } from "./search";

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
