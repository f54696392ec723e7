import { describe, expect, it } from "vitest";
import { installationProblems, offlineNameProblem, parseWhole, proxyProblems } from "./validation";

describe("offline names", () => {
  it.each([
    ["Steve", null],
    ["  abc  ", null],
    ["a_b_C_123456789_", null],
    ["ab", "acc.invalid.length"],
    ["a234567890123456x", "acc.invalid.length"],
    ["Стив12", "acc.invalid.chars"],
    ["with space", "acc.invalid.chars"],
    ["dash-name", "acc.invalid.chars"],
  ])("%j", (name, key) => {
    expect(offlineNameProblem(name)?.key ?? null).toBe(key);
  });
});

describe("parseWhole", () => {
  it.each([
    ["10", 10],
    [" 7 ", 7],
    ["", null],
    ["1.5", null],
    ["-3", null],
    ["1e3", null],
    ["99999999999999999999", null],
  ])("%j", (raw, expected) => {
    expect(parseWhole(raw, 0, 1000)).toBe(expected);
  });
});

describe("installation form", () => {
  const ok = { name: "A", version: "1.21", memory: "", width: "", height: "" };
  it("accepts a plain draft and an empty memory", () => {
    expect(installationProblems(ok, 8192)).toEqual({});
  });
  it("names each field at fault", () => {
    const p = installationProblems({ name: " ", version: "", memory: "100", width: "800", height: "" }, 4096);
    expect(Object.keys(p).sort()).toEqual(["memory", "name", "version", "width"]);
    expect(p.memory?.args).toEqual([4096]);
  });
  it("asks for no version while the version list is loading", () => {
    expect(installationProblems({ ...ok, version: "" }, 8192, true)).toEqual({});
    expect(installationProblems({ ...ok, name: "", version: "" }, 8192, true)).toEqual({ name: { key: "inst.invalid.name" } });
    expect(installationProblems({ ...ok, version: "" }, 8192, false).version?.key).toBe("inst.invalid.version");
  });
  it("caps memory at what the machine has", () => {
    expect(installationProblems({ ...ok, memory: "9000" }, 8192).memory).toBeDefined();
    expect(installationProblems({ ...ok, memory: "8192" }, 8192).memory).toBeUndefined();
  });
});

describe("proxy", () => {
  it.each([
    ["none", "", "", null],
    ["http", "", "", "set.invalid.host"],
    ["http", "127.0.0.1", "", null],
    ["socks5", "proxy", "70000", "set.invalid.port"],
  ])("%s %j %j", (type, host, port, key) => {
    expect(proxyProblems(type, host, port)?.key ?? null).toBe(key);
  });
});
