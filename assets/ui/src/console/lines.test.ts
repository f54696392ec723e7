import { describe, expect, it } from "vitest";
import { appendLines, levelOf } from "./lines";

describe("console lines", () => {
  it.each([
    ["[12:00:00] [Render thread/ERROR]: boom", "error"],
    ["[main/FATAL] x", "error"],
    ["java.lang.IllegalStateException: bad", "error"],
    ["\tat net.minecraft.Main.main(Main.java:1)", "error"],
    ["[Render thread/WARN]: careful", "warn"],
    ["[main/DEBUG] detail", "debug"],
    ["[Render thread/INFO]: Setting user: Steve", "info"],
    ["WARNINGS are not a level", "info"],
  ] as const)("%s", (line, level) => {
    expect(levelOf(line)).toBe(level);
  });

  it("keeps the newest lines within the limit", () => {
    expect(appendLines(["a", "b"], ["c", "d"], 3)).toEqual(["b", "c", "d"]);
    expect(appendLines([], ["a"], 0)).toEqual(["a"]);
    expect(appendLines(["a"], ["b"], 10)).toEqual(["a", "b"]);
  });
});
