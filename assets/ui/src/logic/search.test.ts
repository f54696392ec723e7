import { describe, expect, it } from "vitest";
import type { Installation } from "../ipc/types";
import { downloadArgs, pageCount, searchArgs, shortCount, type SearchForm } from "./search";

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
] as const)("%d reads %s", (n, lang, text) => {
  expect(shortCount(n, lang)).toBe(text);
});
