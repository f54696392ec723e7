import { describe, expect, it } from "vitest";
import type { GameState } from "../ipc/types";
import { blame, causeLines, endedBy, follow, NO_LAUNCHES, NO_OUTPUT, noteLine, withRunning, type LaunchEvent, type Launches } from "./running";

// A sequence as the launcher sends it: "Downloading", "Running", "Idle" are
// states of "a", "played" its play time, "stop" the page's own Stop
// answered; "b:Idle" a state of "b". A "game:error" changes no launch: the
// failure is placed by blame (below).
function event(step: string): LaunchEvent {
  const [id, word] = step.includes(":") ? step.split(":") : ["a", step];
  if (word === "played") return { kind: "playedTime", id };
  if (word === "stop") return { kind: "stopped", id };
  return { kind: "state", id, state: word as GameState };
}
function replay(steps: string[], from: Launches = NO_LAUNCHES): Launches[] {
  const seen: Launches[] = [];
  let l = from;
  for (const step of steps) {
    if (step !== "error") l = follow(l, event(step));
    seen.push(l);
  }
  return seen;
}

describe("follow", () => {
  // After each step: what the page shows of "a" (its launch state, else
  // its game: started / loaded / -).
  it.each([
    ["loads then exits", ["Downloading", "Processing", "Running", "Idle", "Idle", "played"], ["Downloading", "Processing", "Running", "loaded", "-", "-"]],
    // A game that exits before it loaded is told like one that loaded: the
    // launch's one Idle (sent when the process ends), then the Idle of the
    // end and the play time; here without a processing step.
    ["exits before loading", ["Downloading", "Running", "Idle", "Idle", "played"], ["Downloading", "Running", "loaded", "-", "-"]],
    // The failure is told before the game's last Idle, which ends it.
    ["crashes after loading", ["Downloading", "Running", "Idle", "error", "Idle", "played"], ["Downloading", "Running", "loaded", "loaded", "-", "-"]],
    ["crashes before loading", ["Downloading", "Running", "Idle", "error", "Idle"], ["Downloading", "Running", "loaded", "loaded", "-"]],
    // The stop's Idle may come before or after its answer.
    ["stopped while starting", ["Downloading", "Running", "Idle", "stop"], ["Downloading", "Running", "loaded", "-"]],
    ["stopped while starting, answer first", ["Downloading", "Running", "stop", "Idle"], ["Downloading", "Running", "Running", "-"]],
    ["stopped after loading", ["Downloading", "Running", "Idle", "Idle", "stop"], ["Downloading", "Running", "loaded", "-", "-"]],
    ["stopped after loading, answer first", ["Downloading", "Running", "Idle", "stop", "Idle"], ["Downloading", "Running", "loaded", "-", "-"]],
    ["fails before running", ["Downloading", "Processing", "Idle", "error"], ["Downloading", "Processing", "-", "-"]],
    ["cancelled in its download", ["Downloading", "Idle"], ["Downloading", "-"]],
    // A second launch beside a loaded game: its failure ends no game, and
    // the first game's end still does.
    ["a second launch fails beside a loaded game", ["Running", "Idle", "Downloading", "Idle", "error", "Idle", "played"], ["Running", "loaded", "Downloading", "loaded", "loaded", "-", "-"]],
    ["an Idle of a game never seen", ["Idle", "played"], ["-", "-"]],
  ])("%s", (_, steps, shown) => {
    const seen = replay(steps).map((l) => l.states.a ?? l.runs.a ?? "-");
    expect(seen).toEqual(shown);
  });

  it("knows whether the launch begun last got to run", () => {
    const lasts = replay(["Downloading", "Running", "Idle", "b:Downloading", "b:Idle", "Downloading"]).map((l) => l.last);
    expect(lasts).toEqual([
      { id: "a", ran: false },
      { id: "a", ran: true },
      { id: "a", ran: true },
      { id: "b", ran: false },
      { id: "b", ran: false },
      { id: "a", ran: false },
    ]);
  });

  it("follows each installation's game on its own", () => {
    const end = replay(["Running", "Idle", "b:Running", "b:Idle", "b:Idle", "b:played"]).pop()!;
    expect(end.runs).toEqual({ a: "loaded" });
  });
});

describe("blame", () => {
  // The failure told after the steps, told before its game ran or after it
  // ended; then the installation the next step names as the game that ended.
  it.each([
    ["a download that fails", ["Downloading", "Idle"], false, { id: "a", ran: false, settled: true }],
    ["a refusal while preparing", ["Downloading", "Processing"], false, { id: "a", ran: false, settled: true }],
    ["a crash", ["Downloading", "Running", "Idle"], true, { id: "a", ran: true, settled: true }],
    // A download of another installation, cancelled beside the game, is
    // not what crashed.
    ["a crash beside a cancelled download", ["Running", "Idle", "b:Downloading", "b:Idle"], true, { id: "a", ran: true, settled: true }],
    ["a failed download beside a game", ["Running", "Idle", "b:Downloading", "b:Idle"], false, { id: "b", ran: false, settled: true }],
    // Two games: the one started last is the guess until an end names one.
    ["a crash of one of two games", ["Running", "Idle", "b:Running", "b:Idle"], true, { id: "b", ran: true, settled: false }],
    ["a crash after the page forgot its game", [], true, { id: null, ran: true, settled: true }],
  ])("%s", (_, steps, afterRun, expected) => {
    expect(blame(replay(steps).pop() ?? NO_LAUNCHES, afterRun)).toEqual(expected);
  });

  it.each([
    ["the crashed game's last Idle", ["Running", "Idle", "b:Running", "b:Idle"], "Idle", "a"],
    ["another game's loading", ["Running", "Idle", "b:Running"], "b:Idle", null],
    ["a launch beside the game failing", ["Running", "Idle", "Downloading"], "Idle", null],
    ["a game still starting", ["Running"], "Idle", null],
  ])("is named by %s", (_, steps, next, id) => {
    expect(endedBy(replay(steps).pop()!, event(next))).toBe(id);
  });
});

describe("the cause of a crash", () => {
  const read = (lines: string[]) => causeLines(lines.reduce(noteLine, NO_OUTPUT));

  it.each([
    [
      "a crash report's description and the first exception",
      [
        "[12:00:00] [Render thread/INFO]: Setting user: Player",
        "[12:00:05] [Render thread/ERROR]: Reported exception thrown!",
        "java.lang.IllegalStateException: Rendering overlay",
        "\tat net.minecraft.client.gui.Gui.render(Gui.java:120)",
        "Caused by: java.lang.NullPointerException: overlay",
        "---- Minecraft Crash Report ----",
        "Description: Rendering overlay",
        "java.lang.IllegalStateException: Rendering overlay",
      ],
      ["Description: Rendering overlay", "java.lang.IllegalStateException: Rendering overlay"],
    ],
    ["an exception behind a log prefix", ["[12:00:05] [main/ERROR]: net.minecraft.ReportedException: Ticking entity"], ["net.minecraft.ReportedException: Ticking entity"]],
    ["an uncaught error", ['Exception in thread "main" java.lang.OutOfMemoryError: Java heap space', "\tat Main.main"], ['Exception in thread "main" java.lang.OutOfMemoryError: Java heap space']],
    // Words that merely end in "Error" are no exception.
    ["the last lines when nothing is named", ["Booting", "", "[main/WARN]: Error loading a sound", "Loading 3 mods", "bye"], ["Booting", "[main/WARN]: Error loading a sound", "Loading 3 mods", "bye"]],
    ["nothing at all", [], []],
  ])("%s", (_, lines, cause) => {
    expect(read(lines)).toEqual(cause);
  });

  it("keeps the lines short and few", () => {
    const out = Array.from({ length: 50 }, (_, i) => `line ${i} ${"x".repeat(i === 49 ? 1000 : 0)}`).reduce(noteLine, NO_OUTPUT);
    expect(out.tail).toHaveLength(6);
    expect(out.tail[out.tail.length - 1].length).toBe(300);
    expect(out.tail[0]).toBe("line 44");
  });
});

describe("the games that run when the page loads", () => {
  it.each([
    ["a loaded game", {}, [{ id: "a" }], { a: "loaded" }],
    ["one still starting", { a: "Running" as GameState }, [{ id: "a" }], { a: "started" }],
    ["none", {}, [], {}],
  ] as const)("%s", (_, states, running, runs) => {
    const l = withRunning({ ...NO_LAUNCHES, states }, running);
    expect(l.runs).toEqual(runs);
    if (running.length) expect(l.last).toEqual({ id: "a", ran: true });
  });

  it("keeps what the events already told", () => {
    const l = follow(NO_LAUNCHES, { kind: "state", id: "a", state: "Running" });
    expect(withRunning(l, [{ id: "a" }]).runs).toEqual({ a: "started" });
    // Its Idle after loading, then its end, as before.
    const loaded = follow(withRunning(NO_LAUNCHES, [{ id: "a" }]), { kind: "state", id: "a", state: "Idle" });
    expect(loaded.runs).toEqual({});
  });
});
