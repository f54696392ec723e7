// The game of an installation from its start to its end, and what its output
// says about a crash. The launch state cannot tell the first: it goes Idle
// once the game has loaded, while the game plays on.
import type { GameState } from "../ipc/types";

// "started" once the game process runs, "loaded" once the launch has gone
// Idle and the game plays on.
export type RunPhase = "started" | "loaded";
export type Runs = Readonly<Record<string, RunPhase>>;

export type RunEvent =
  // A "game_manager:state", with the state the installation had before it.
  | { kind: "state"; id: string; state: GameState; before: GameState | undefined }
  // The game is over: its play time was counted, its failure told, or the
  // page's own Stop of it answered.
  | { kind: "ended"; id: string };

function without(runs: Runs, id: string): Runs {
  const { [id]: _, ...rest } = runs;
  return rest;
}

// One launch sends Running when the game starts, Idle once it has loaded
// (or has ended before that), and Idle again once the game has ended; a
// Stop sends Idle itself.
export function runStep(runs: Runs, e: RunEvent): Runs {
  const phase = runs[e.id];
  if (e.kind === "ended") return phase ? without(runs, e.id) : runs;
  if (e.state === "Running") return { ...runs, [e.id]: "started" };
  if (e.state !== "Idle" || !phase) return runs;
  // The end of a second launch that never got to run (refused, failed or
  // cancelled while the first game plays): the first game is still there.
  if (e.before === "Downloading" || e.before === "Processing") return runs;
  return phase === "started" ? { ...runs, [e.id]: "loaded" } : without(runs, e.id);
}

// What the page follows of all launches: the launch state of each busy
// installation, the games that run (in the order they started), and the
// launch begun last and whether its game got to run.
export interface Launches {
  states: Readonly<Record<string, GameState>>;
  runs: Runs;
  last: { id: string; ran: boolean } | null;
  // The installation whose launch ended last before its game ran: a
  // failure told right after belongs to it.
  endedBeforeRun: string | null;
}
export const NO_LAUNCHES: Launches = { states: {}, runs: {}, last: null, endedBeforeRun: null };

export type LaunchEvent =
  | { kind: "state"; id: string; state: GameState }
  | { kind: "playedTime"; id: string }
  | { kind: "stopped"; id: string };

const busy = (s: GameState | undefined) => s === "Downloading" || s === "Processing";

export function follow(l: Launches, e: LaunchEvent): Launches {
  if (e.kind !== "state") return { ...l, runs: runStep(l.runs, { kind: "ended", id: e.id }) };
  const before = l.states[e.id];
  const { [e.id]: _, ...rest } = l.states;
  const states = e.state === "Idle" ? rest : { ...rest, [e.id]: e.state };
  // A launch begins when its installation leaves Idle.
  let last = l.last;
  if (e.state === "Running") last = { id: e.id, ran: true };
  else if (e.state !== "Idle" && !before) last = { id: e.id, ran: false };
  const endedBeforeRun = e.state === "Idle" && busy(before) ? e.id : null;
  return { states, runs: runStep(l.runs, { kind: "state", id: e.id, state: e.state, before }), last, endedBeforeRun };
}

// Whose failure a "game:error" is, which names no installation. One told
// before the game ran follows its launch's Idle at once. One told after a
// game ended (a crash: `afterRun`) comes before that game's last Idle:
// when several games run it is a guess (`settled` false) until that Idle
// names the game (endedBy).
export function blame(l: Launches, afterRun: boolean): { id: string | null; ran: boolean; settled: boolean } {
  if (!afterRun) return { id: l.endedBeforeRun ?? l.last?.id ?? null, ran: false, settled: true };
  const running = Object.keys(l.runs);
  if (!running.length) return { id: l.last?.id ?? null, ran: true, settled: true };
  const id = l.last && l.runs[l.last.id] ? l.last.id : running[running.length - 1];
  return { id, ran: true, settled: running.length === 1 };
}

// The installation whose game `e` tells has ended: the last Idle of a game
// that had loaded (or ended before), not the Idle of its loading nor of
// another launch beside it.
export function endedBy(l: Launches, e: LaunchEvent): string | null {
  if (e.kind !== "state" || e.state !== "Idle") return null;
  return l.runs[e.id] === "loaded" && !busy(l.states[e.id]) ? e.id : null;
}

// ---- a crash in the game's own words ------------------------------------------

// What the output of the game that runs last has said about a failure: the
// first exception line, the crash report's "Description:", and the last
// lines, each kept short.
export interface GameOutput {
  exception: string | null;
  description: string | null;
  tail: string[];
}
export const NO_OUTPUT: GameOutput = { exception: null, description: null, tail: [] };

const TAIL_LINES = 6;
const LINE_CHARS = 300;
// "[12:00:01] [Render thread/ERROR]: " and the like before the text itself.
const LOG_PREFIX = /^(?:\[[^\]]*\]\s*)+:?\s*/;
// A Java throwable's headline: a qualified class name whose last part ends in
// Exception or Error, perhaps after "Exception in thread …" or "Caused by:".
const EXCEPTION = /^(?:Exception in thread "[^"]*"\s+)?(?:Caused by:\s+)?(?:[A-Za-z_$][\w$]*\.)+[A-Z][\w$]*(?:Exception|Error)(?::.*)?$/;
const DESCRIPTION = /^Description:\s*\S/;

function short(line: string): string {
  return line.length > LINE_CHARS ? `${line.slice(0, LINE_CHARS - 1)}…` : line;
}

export function noteLine(out: GameOutput, raw: string): GameOutput {
  const line = String(raw).replace(/\s+$/, "");
  const text = line.replace(LOG_PREFIX, "").trim();
  if (!text) return out;
  return {
    exception: out.exception ?? (EXCEPTION.test(text) ? short(text) : null),
    description: out.description ?? (DESCRIPTION.test(text) ? short(text) : null),
    tail: [...out.tail, short(line.trim())].slice(-TAIL_LINES),
  };
}

// The lines that say why: the crash report's description and the first
// exception, or, when the game named neither, its last lines.
export function causeLines(out: GameOutput): string[] {
  const named = [out.description, out.exception].filter((l): l is string => !!l);
  return named.length ? named : out.tail;
}

// What the launcher says runs when the page loads (after a reload, say):
// a game whose launch is still Running has not loaded yet; any other has.
export function withRunning(l: Launches, running: readonly { id: string }[]): Launches {
  if (!running.length) return l;
  const runs: Record<string, RunPhase> = { ...l.runs };
  for (const g of running) runs[g.id] ??= l.states[g.id] === "Running" ? "started" : "loaded";
  const last = l.last ?? { id: running[running.length - 1].id, ran: true };
  return { ...l, runs, last };
}
