import { describe, expect, it } from "vitest";
import { addEntries, addRun, appendLines, entryOf, levelOf, NO_OUTPUT, rowsOf, withSnapshot } from "./lines";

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

describe("whose line it is", () => {
  const long = { run: 1, id: "long", name: "Long Game", started: 0 };
  const shaky = { run: 2, id: "shaky", name: "Shaky Game", started: 0 };
  const runs = { 1: long, 2: shaky };
  const line = (run: number, seq: number, text: string) => ({ run, seq, line: text });
  const shape = (rows: ReturnType<typeof rowsOf>) =>
    rows.map((r) => (r.kind === "start" ? `start ${r.name}` : r.game ? `[${r.game}] ${r.line}` : r.line));

  it.each([
    ["one game", [line(1, 1, "a"), line(1, 2, "b")], ["start Long Game", "a", "b", "start Shaky Game"]],
    ["one after the other", [line(1, 1, "a"), line(2, 2, "x"), line(2, 3, "y")], ["start Long Game", "a", "start Shaky Game", "x", "y"]],
    [
      "two at once",
      [line(1, 1, "a"), line(2, 2, "x"), line(1, 3, "b"), line(2, 4, "y")],
      ["start Long Game", "[Long Game] a", "start Shaky Game", "[Shaky Game] x", "[Long Game] b", "[Shaky Game] y"],
    ],
  ])("%s", (_, lines, rows) => {
    expect(shape(rowsOf({ runs, lines }))).toEqual(rows);
  });

  it("leaves out a silent run unless it is the newest, and while searching", () => {
    const out = { runs, lines: [line(2, 1, "x")] };
    expect(shape(rowsOf(out))).toEqual(["start Shaky Game", "x"]);
    expect(shape(rowsOf({ runs, lines: [line(1, 1, "a")] }, [line(1, 1, "a")], false))).toEqual(["start Long Game", "a"]);
  });

  it("reads both kinds of payload", () => {
    const out = { runs, lines: [] };
    expect(entryOf(out, { run: 1, seq: 7, line: "a" })).toEqual(line(1, 7, "a"));
    // An installer's bare line belongs to the launch begun last.
    expect(entryOf(out, "installing")).toEqual(line(2, 0, "installing"));
    expect(entryOf(NO_OUTPUT, "early")).toEqual(line(0, 0, "early"));
  });

  it("joins the kept output with what was heard before it came, once each", () => {
    const heard = addEntries(addRun(NO_OUTPUT, shaky), [line(1, 2, "b"), line(2, 3, "x"), line(2, 0, "installing")], 100);
    const snapshot = { runs: [{ ...long, lines: [{ seq: 1, line: "a" }, { seq: 2, line: "b" }] }], last_seq: 2 };
    const out = withSnapshot(heard, snapshot, 100);
    expect(out.lines).toEqual([line(1, 1, "a"), line(1, 2, "b"), line(2, 3, "x"), line(2, 0, "installing")]);
    expect(Object.keys(out.runs)).toEqual(["1", "2"]);
    expect(withSnapshot(heard, snapshot, 2).lines).toEqual([line(2, 3, "x"), line(2, 0, "installing")]);
  });
});
