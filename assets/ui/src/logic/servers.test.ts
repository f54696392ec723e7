import { describe, expect, it } from "vitest";
import { catalogPaging, joinTarget, mergedInfo, ruleItems, serverInfo, webUrl } from "./servers";

describe("server records", () => {
  it("read the usual spellings and join a port that is not the default", () => {
    const s = serverInfo({
      id: 42, title: "Wren", ip: "play.wren.test", port: 25570, shortDescription: "Survival",
      gameVersions: ["1.21", { name: "1.20.4" }], players: { online: 7, max: "100" }, tags: "pvp, survival", website: "https://wren.test",
    });
    expect(s).toEqual({
      id: "42", name: "Wren", address: "play.wren.test:25570", description: "Survival", versions: ["1.21", "1.20.4"],
      online: 7, max: 100, tags: ["pvp", "survival"], website: "https://wren.test",
    });
    expect(serverInfo({ address: "a.test:1234", port: 25565 }).address).toBe("a.test:1234");
    expect(serverInfo({ address: "a.test", port: 25565 }).address).toBe("a.test");
    expect(serverInfo({ address: "a.test", port: 30000 }).name).toBe("a.test");
  });

  it("take nothing odd: other shapes and unsafe links", () => {
    for (const odd of [null, "text", 5, [], { name: { deep: 1 }, online: -3, maxPlayers: "many" }])
      expect(serverInfo(odd)).toMatchObject({ id: "", name: "", address: "", online: null, max: null, tags: [], website: null });
    for (const bad of ["javascript:alert(1)", "file:///etc/passwd", "//wren.test", " ", 7]) expect(webUrl(bad)).toBeNull();
    expect(webUrl(" http://wren.test/x ")).toBe("http://wren.test/x");
  });

  it("let the details add to what the list said", () => {
    const m = mergedInfo({ id: "s1", name: "Wren", address: "play.wren.test", description: "Short" }, { description: "A much longer text", online: 3, website: "ftp://x" });
    expect(m).toMatchObject({ id: "s1", name: "Wren", address: "play.wren.test", description: "A much longer text", online: 3, website: null });
    expect(mergedInfo({ id: "s1", name: "Wren" }, "not a record").name).toBe("Wren");
  });

  it("list rules as texts or titled records", () => {
    expect(ruleItems(["Be kind", { title: "No cheats", text: "No x-ray" }, { name: "Same", description: "Same" }, 3, null, {}])).toEqual([
      { title: "", text: "Be kind" }, { title: "No cheats", text: "No x-ray" }, { title: "Same", text: "" }, { title: "", text: "3" },
    ]);
    expect(ruleItems({ rules: [] })).toEqual([]);
  });
});

describe("catalogue pages", () => {
  it.each([
    ["the page object's count", { number: 1, totalPages: 3 }, 20, 1, { index: 1, count: 3, hasNext: true }],
    ["the last page by count", { number: 2, totalPages: 3 }, 5, 2, { index: 2, count: 3, hasNext: false }],
    ["a total and a size", { page: 0, totalElements: 41, size: 20 }, 20, 0, { index: 0, count: 3, hasNext: true }],
    ["the service's last mark", { number: 0, last: true }, 20, 0, { index: 0, count: null, hasNext: false }],
    ["no page object, a full page", null, 20, 4, { index: 4, count: null, hasNext: true }],
    ["no page object, a short page", null, 3, 4, { index: 4, count: null, hasNext: false }],
    ["no page object, an empty page", null, 0, 0, { index: 0, count: null, hasNext: false }],
  ])("from %s", (_name, page, shown, asked, want) => {
    expect(catalogPaging(page, shown, 20, asked)).toEqual(want);
  });
});

describe("the installation a join uses", () => {
  const list = [{ id: "home" }, { id: "wren" }];
  it.each([
    ["the player's choice", list, "wren", "home", "wren"],
    ["the current one before a choice", list, null, "wren", "wren"],
    ["the first when the current one is not listed", list, null, "gone", "home"],
    ["the current one once a chosen one is gone", list, "gone", "wren", "wren"],
    ["none while the list is empty", [], "wren", "wren", ""],
  ])("is %s", (_, l, chosen, current, want) => {
    expect(joinTarget(l, chosen, current)).toBe(want);
  });
});
