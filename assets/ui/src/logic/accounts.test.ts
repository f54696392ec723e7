import { describe, expect, it } from "vitest";
import { swapWith } from "./accounts";

describe("swapWith", () => {
  it.each([
    [1, -1, 3, [1, 0]],
    [1, 1, 3, [1, 2]],
    [0, -1, 3, null],
    [2, 1, 3, null],
    [0, 1, 1, null],
    [5, -1, 3, null],
  ] as const)("moves %i by %i in a list of %i", (index, step, length, want) => {
    expect(swapWith(index, step, length)).toEqual(want);
  });
});
