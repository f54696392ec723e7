export type Level = "error" | "warn" | "info" | "debug";

export function levelOf(line: string): Level {
  if (/\b(ERROR|FATAL|SEVERE)\b|Exception\b|^\s+at /.test(line)) return "error";
  if (/\bWARN(ING)?\b/.test(line)) return "warn";
  if (/\b(DEBUG|TRACE)\b/.test(line)) return "debug";
  return "info";
}

// The newest `limit` lines after `added`.
export function appendLines<T>(current: T[], added: T[], limit: number): T[] {
  const all = current.concat(added);
  return all.length > limit ? all.slice(all.length - Math.max(1, limit)) : all;
}

// ---- whose line it is -----------------------------------------------------------

// One launch as the launcher numbers it: every line of a game's output
// belongs to one, and the page marks where each begins.
export interface RunInfo {
  run: number;
  id: string;
  name: string;
  started: number;
}
export interface Entry {
  run: number;
  seq: number;
  line: string;
}
export type Row =
  | { kind: "start"; run: number; name: string; started: number }
  // `game` names the installation when another game wrote between its lines.
  | { kind: "line"; run: number; line: string; game: string | null };

export interface Output {
  runs: Readonly<Record<number, RunInfo>>;
  lines: Entry[];
}
export const NO_OUTPUT: Output = { runs: {}, lines: [] };

// A "game:log" payload: a game's line with its run, or an installer's bare
// line, which belongs to the launch begun last.
export function entryOf(out: Output, payload: unknown): Entry {
  if (payload && typeof payload === "object" && "line" in payload) {
    const p = payload as { run?: unknown; seq?: unknown; line?: unknown };
    return { run: Number(p.run) || 0, seq: Number(p.seq) || 0, line: String(p.line) };
  }
  const runs = Object.keys(out.runs).map(Number);
  return { run: runs.length ? Math.max(...runs) : 0, seq: 0, line: String(payload) };
}

export function addRun(out: Output, run: RunInfo): Output {
  return out.runs[run.run] ? out : { ...out, runs: { ...out.runs, [run.run]: run } };
}

export function addEntries(out: Output, added: Entry[], limit: number): Output {
  return added.length ? { ...out, lines: appendLines(out.lines, added, limit) } : out;
}

// What the launcher kept before the page listened, then what the page heard
// meanwhile that the snapshot does not hold (a later sequence number).
export function withSnapshot(
  heard: Output,
  snapshot: { runs: (RunInfo & { lines?: { seq: number; line: string }[] })[]; last_seq: number },
  limit: number,
): Output {
  let runs: Record<number, RunInfo> = {};
  const kept: Entry[] = [];
  for (const r of snapshot.runs) {
    runs[r.run] = { run: r.run, id: r.id, name: r.name, started: r.started };
    for (const l of r.lines ?? []) kept.push({ run: r.run, seq: l.seq, line: l.line });
  }
  runs = { ...runs, ...heard.runs };
  kept.sort((a, b) => a.seq - b.seq);
  const later = heard.lines.filter((l) => l.seq === 0 || l.seq > snapshot.last_seq);
  return { runs, lines: appendLines(kept, later, limit) };
}

// The rows the console shows: a start before each run's first line, and a
// run that has written nothing yet at the end when it is the newest. The
// lines of runs that wrote at the same time carry their game's name.
export function rowsOf(out: Output, lines: Entry[] = out.lines, withSilentRuns = true): Row[] {
  const first = new Map<number, number>();
  const last = new Map<number, number>();
  lines.forEach((l, i) => {
    if (!first.has(l.run)) first.set(l.run, i);
    last.set(l.run, i);
  });
  const overlaps = new Set<number>();
  for (const [a, fa] of first)
    for (const [b, fb] of first)
      if (a !== b && fa < last.get(b)! && fb < last.get(a)!) overlaps.add(a);
  const rows: Row[] = [];
  const start = (run: number) => {
    const r = out.runs[run];
    if (r) rows.push({ kind: "start", run, name: r.name, started: r.started });
  };
  const begun = new Set<number>();
  for (const l of lines) {
    if (!begun.has(l.run)) {
      begun.add(l.run);
      start(l.run);
    }
    rows.push({ kind: "line", run: l.run, line: l.line, game: overlaps.has(l.run) ? out.runs[l.run]?.name ?? null : null });
  }
  if (withSilentRuns) {
    const newest = lines.reduce((m, l) => Math.max(m, l.run), 0);
    for (const r of Object.values(out.runs).sort((a, b) => a.run - b.run)) if (r.run > newest && !first.has(r.run)) start(r.run);
  }
  return rows;
}
