import { describe, expect, it } from "vitest";
import { downloadPercent, installFailureKey, noteParagraphs } from "./updater";

describe("downloadPercent", () => {
  it.each([
    [null, null],
    [{ downloaded: 10, contentLength: null }, null],
    [{ downloaded: 10, contentLength: 0 }, null],
    [{ downloaded: 0, contentLength: 200 }, 0],
    [{ downloaded: 199, contentLength: 200 }, 99],
    [{ downloaded: 200, contentLength: 200 }, 100],
    // A server that sends more than it announced never goes past the end.
    [{ downloaded: 500, contentLength: 200 }, 100],
  ] as const)("%j is %s", (p, percent) => {
    expect(downloadPercent(p)).toBe(percent);
  });
});

describe("noteParagraphs", () => {
  it("splits at blank lines and keeps markup as text", () => {
    expect(noteParagraphs("Fixes:\r\n- one\r\n\r\n\r\n<b>two</b>\n  \n")).toEqual(["Fixes:\n- one", "<b>two</b>"]);
  });
  it("has nothing for missing notes", () => {
    expect(noteParagraphs(null)).toEqual([]);
    expect(noteParagraphs("  \n ")).toEqual([]);
  });
});

describe("installFailureKey", () => {
  it.each([
    ["unreadable", "set.update.failed.unverified"],
    ["invalid", "set.update.failed.unverified"],
    ["refused", "set.update.failed.download"],
    ["broken", "set.update.failed.download"],
    ["unresolved", "set.update.failed.download"],
    ["lookupTimeout", "set.update.failed.download"],
    ["proxyRefused", null],
    ["timeout", "set.update.failed.download"],
    ["http", "set.update.failed.download"],
    ["damaged", "set.update.failed.download"],
    ["permission", "set.update.failed.folder"],
    ["file", "set.update.failed.folder"],
    ["disk", "set.update.failed.disk"],
    ["unknown", null],
    ["cancelled", null],
  ] as const)("%s reads as %s", (kind, key) => {
    expect(installFailureKey(kind)).toBe(key);
  });
});
