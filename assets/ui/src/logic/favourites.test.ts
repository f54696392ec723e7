import { describe, expect, it } from "vitest";
import { favouritesFirst, swapPartner, withFavourite } from "./favourites";

// Saved order a..f; favourites marked with "*".
const list = (spec: string) => spec.split(" ").map((s) => ({ id: s.replace("*", ""), favourite: s.endsWith("*") }));
const shown = (spec: string) => favouritesFirst(list(spec)).map((p) => `${p.item.id}@${p.index}`).join(" ");

describe("favourites first", () => {
  it.each([
    ["a b c", "a@0 b@1 c@2"],
    ["a b* c d* e", "b@1 d@3 a@0 c@2 e@4"],
    ["a* b* c*", "a@0 b@1 c@2"],
    ["a b c*", "c@2 a@0 b@1"],
  ])("%s shows as %s, each with its saved place", (spec, want) => {
    expect(shown(spec)).toBe(want);
  });

  it("takes a record without the mark as no favourite", () => {
    expect(favouritesFirst([{ id: "a" }, { id: "b", favourite: true }]).map((p) => p.item.id)).toEqual(["b", "a"]);
    expect(favouritesFirst([])).toEqual([]);
  });
});

describe("a move", () => {
  const saved = list("a b* c d* e");
  it.each([
    ["b", -1, null],
    ["b", 1, 3],
    ["d", -1, 1],
    ["d", 1, null],
    ["a", -1, null],
    ["a", 1, 2],
    ["c", -1, 0],
    ["e", 1, null],
    ["c", 1, 4],
  ] as const)("of %s by %i swaps with the saved index %s", (id, step, want) => {
    expect(swapPartner(saved, saved.findIndex((i) => i.id === id), step)).toBe(want);
  });

  it("keeps the shown order otherwise: swapping the partners moves one card one place", () => {
    const next = [...saved];
    const from = 4;
    const to = swapPartner(saved, from, -1)!;
    [next[from], next[to]] = [next[to], next[from]];
    expect(favouritesFirst(next).map((p) => p.item.id).join(" ")).toBe("b d a e c");
  });
});

describe("marking", () => {
  it("changes one record and leaves the others as they were", () => {
    const before = list("a b* c");
    const after = withFavourite(before, "a", true);
    expect(after.map((i) => i.favourite)).toEqual([true, true, false]);
    expect(after[1]).toBe(before[1]);
    expect(before[0].favourite).toBe(false);
    expect(withFavourite(before, "b", false).map((p) => p.favourite)).toEqual([false, false, false]);
    expect(withFavourite(before, "gone", true)).toEqual(before);
  });
});
