import { describe, expect, it } from "vitest";
import { formatBytes, keepsGoing, lastPlayedText, loaderText, percentOf, playTimeParts, playView, progressMoved, RateMeter, sizePair, STALL_MS } from "./play";

describe("playView", () => {
  it.each([
    [undefined, true, undefined, { kind: "play", enabled: true }],
    ["Idle", false, undefined, { kind: "play", enabled: false }],
    ["Processing", true, undefined, { kind: "processing" }],
    ["Running", true, undefined, { kind: "running", loaded: false }],
    ["Running", true, "started", { kind: "running", loaded: false }],
    // A loaded game leaves the launch Idle; Stop stays.
    [undefined, true, "loaded", { kind: "running", loaded: true }],
    [undefined, false, "loaded", { kind: "running", loaded: true }],
    // A second launch beside it shows its download.
    ["Processing", true, "loaded", { kind: "processing" }],
  ] as const)("state %s, game %s", (state, canStart, run, expected) => {
    expect(playView(state, null, canStart, undefined, run)).toEqual(expected);
  });

  it.each([
    ["downloading", "bytes"],
    ["verifying", "files"],
    ["unpacking", "files"],
    ["installing", "nothing"],
  ] as const)("the %s phase counts %s", (phase, counts) => {
    const v = playView("Downloading", { max_value: 200, current_value: 50, phase }, true);
    expect(v).toEqual({ kind: "downloading", percent: 25, done: 50, total: 200, phase, counts, stall: null, held: null });
  });

  // The game files held as the pack's are: the same notes.
  it.each([
    [undefined, null],
    [null, null],
    ["waiting", ["download.waiting"]],
    ["retrying", ["download.retrying", 3, 5]],
  ] as const)("game files held as %s read %j", (link, held) => {
    const progress = { max_value: 200, current_value: 50, phase: "downloading" as const, link, attempt: 3, attempts: 5 };
    expect(playView("Downloading", progress, true)).toMatchObject({ held });
  });

  it("is a download at 0 % before the first progress arrives", () => {
    expect(playView("Downloading", null, true)).toMatchObject({ kind: "downloading", percent: 0, total: 0 });
  });

  // Silent: no report moved the download; slow: none moved it above a crawl.
  it.each([
    [0, 0, null],
    [STALL_MS - 1, STALL_MS - 1, null],
    [STALL_MS, STALL_MS, { seconds: 5, silent: true }],
    [21400, 21400, { seconds: 21, silent: true }],
    [200, STALL_MS + 2500, { seconds: 7, silent: false }],
    [200, STALL_MS - 1, null],
  ])("%i ms silent, %i ms slow: stall %j", (silentMs, slowMs, stall) => {
    expect(playView("Downloading", null, true, { silentMs, slowMs })).toMatchObject({ stall });
  });
});

describe("sizePair", () => {
  it.each([
    [36425678, 37474121, "en-US", ["34.7", "35.7 MiB"]],
    [36425678, 37474121, "ru-RU", ["34,7", "35,7 МиБ"]],
    [36425678, 37474121, "fr-FR", ["34,7", "35,7 Mio"]],
    [512 * 1024, 37474121, "en-US", ["512.0 KiB", "35.7 MiB"]],
    [0, 2048, "de-DE", ["0 B", "2,0 KiB"]],
  ] as const)("%d of %d in %s", (done, total, lang, pair) => {
    expect(sizePair(done, total, lang)).toEqual(pair);
  });
});

describe("keepsGoing", () => {
  const p = { max_value: 10_000_000, current_value: 1000, phase: "downloading" } as const;
  it.each([
    [null, p, 0, true],
    [p, { ...p, current_value: 2000 }, 50_000, true],
    // Bytes trickling in are a download that has nearly stopped.
    [p, { ...p, current_value: 1020 }, 20, false],
    [p, { ...p, current_value: 1000 }, 50_000, false],
    [p, { ...p, current_value: 500 }, 0, false], // a retry counts back
    [p, { ...p, phase: "unpacking", max_value: 4, current_value: 0 }, 0, true],
    [{ ...p, phase: "verifying", max_value: 40 }, { ...p, phase: "verifying", max_value: 40, current_value: 1001 }, 0, true], // a file checked
  ] as const)("from %j to %j at %d B/s", (before, after, rate, going) => {
    expect(keepsGoing(before, after, rate)).toBe(going);
  });
});

describe("percentOf", () => {
  it.each([
    [0, 0, 0],
    [5, 0, 0],
    [1, 3, 33],
    [3, 3, 100],
    [7, 3, 100], // a late rewind never shows more than all
    [-1, 3, 0],
  ])("%i of %i is %i %", (current, max, expected) => {
    expect(percentOf({ current_value: current, max_value: max })).toBe(expected);
  });
});

describe("RateMeter", () => {
  it("measures over its window and restarts after a step back", () => {
    const m = new RateMeter(3000);
    expect(m.perSecond()).toBe(0);
    m.add(0, 0);
    m.add(1000, 500);
    m.add(2000, 1000);
    expect(m.perSecond()).toBe(500);
    m.add(2500, 100); // next phase counts from zero
    expect(m.perSecond()).toBe(0);
    m.add(3500, 600);
    expect(m.perSecond()).toBe(500);
  });

  it("forgets samples older than the window", () => {
    const m = new RateMeter(1000);
    m.add(0, 0);
    m.add(10000, 100);
    m.add(10500, 600);
    m.add(11000, 1100);
    expect(m.perSecond()).toBe(1000);
  });
});

describe("formatBytes", () => {
  it.each([
    [0, "en-US", "0 B"],
    [513, "ru-RU", "513 Б"],
    [1536, "en-US", "1.5 KiB"],
    [1536, "ru-RU", "1,5 КиБ"],
    [5 * 1024 ** 3, "ru-RU", "5,0 ГиБ"],
    [-3, "en-US", "0 B"],
    [1536, "de-DE", "1,5 KiB"],
    [1536, "es-ES", "1,5 KiB"],
    [1536, "fr-FR", "1,5 Kio"],
    [1536, "uk-UA", "1,5 КіБ"],
    [2000, "fr-FR", "2,0 Kio"],
    [1023, "de-DE", "1023 B"],
    [1023, "fr-FR", "1023 o"],
    [3 * 1024 ** 2 + 512 * 1024, "uk-UA", "3,5 МіБ"],
  ] as const)("%d in %s", (n, lang, text) => {
    expect(formatBytes(n, lang)).toBe(text);
  });
});

describe("loaderText", () => {
  it.each([
    [{ type: "Fabric", version: "0.15.7" }, "Fabric 0.15.7"],
    [{ type: "Forge", version: null }, "Forge"],
    [{ type: "Quilt" }, "Quilt"],
    [null, null],
    [undefined, null],
  ] as const)("%j is %j", (m, text) => {
    expect(loaderText(m)).toBe(text);
  });
});

describe("progressMoved", () => {
  const p = { max_value: 10, current_value: 3, phase: "downloading" } as const;
  it.each([
    [null, true],
    [p, false],
    [{ ...p, current_value: 4 }, true],
    [{ ...p, max_value: 12 }, true],
    [{ ...p, phase: "verifying" }, true],
  ] as const)("from %j", (before, moved) => {
    expect(progressMoved(before, p)).toBe(moved);
  });
});

describe("playTimeParts", () => {
  it.each([
    [0, 0, 0],
    [59999, 0, 0],
    [61 * 60000, 1, 1],
    ["7260000", 2, 1], // a play time written as a decimal text
    [-5, 0, 0],
    [null, 0, 0],
  ] as const)("%j ms", (ms, hours, minutes) => {
    expect(playTimeParts(ms)).toEqual({ hours, minutes });
  });
});

describe("lastPlayedText", () => {
  const now = Date.UTC(2026, 11, 16, 12);
  it.each([
    [0, "en-US", null],
    [now - 30000, "en-US", "this minute"],
    [now - 3 * 3600000, "en-US", "3 hours ago"],
    [now - 86400000, "en-US", "yesterday"],
    [now - 2 * 86400000, "ru-RU", "позавчера"],
    [now - 5 * 86400000, "ru-RU", "5 дней назад"],
    [now + 60000, "en-US", "this minute"], // a clock set back
  ] as const)("%j in %s", (at, lang, text) => {
    expect(lastPlayedText(at, now, lang)).toBe(text);
  });
});
