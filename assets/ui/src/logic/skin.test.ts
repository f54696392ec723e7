import { describe, expect, it } from "vitest";
import { capeBack, defaultSkinModel, FIGURE, frontPieces, isPlayerId, isSkinSheet, mojangLook, type Rect } from "./skin";

const inside = (a: Rect, w: number, h: number) => a.x >= 0 && a.y >= 0 && a.x + a.w <= w && a.y + a.h <= h;

describe("front view of a skin", () => {
  it("reads every piece from inside the sheet and draws it inside the figure", () => {
    for (const height of [64, 32])
      for (const slim of [false, true])
        for (const p of frontPieces(height, slim)) {
          expect(inside(p.from, 64, height), `${p.part} ${height} ${slim}`).toBe(true);
          expect(inside(p.to, FIGURE.w, FIGURE.h)).toBe(true);
          expect([p.from.w, p.from.h]).toEqual([p.to.w, p.to.h]);
        }
  });

  it("takes the front faces of a modern sheet, the outer layer after the inner", () => {
    const pieces = frontPieces(64, false);
    const at = (part: string, outer: boolean) => pieces.find((p) => p.part === part && p.outer === outer)!.from;
    expect(at("head", false)).toEqual({ x: 8, y: 8, w: 8, h: 8 });
    expect(at("head", true)).toEqual({ x: 40, y: 8, w: 8, h: 8 });
    expect(at("body", true)).toEqual({ x: 20, y: 36, w: 8, h: 12 });
    expect(at("leftArm", false)).toEqual({ x: 36, y: 52, w: 4, h: 12 });
    expect(at("leftLeg", true)).toEqual({ x: 4, y: 52, w: 4, h: 12 });
    const firstOuter = pieces.findIndex((p) => p.outer);
    expect(pieces.slice(firstOuter).every((p) => p.outer)).toBe(true);
    expect(pieces.some((p) => p.mirror)).toBe(false);
  });

  it("mirrors the right limbs for a legacy sheet and keeps only the hat outside", () => {
    const pieces = frontPieces(32, false);
    const left = pieces.filter((p) => p.part === "leftArm" || p.part === "leftLeg");
    expect(left.every((p) => p.mirror)).toBe(true);
    expect(left.map((p) => p.from)).toEqual([
      { x: 44, y: 20, w: 4, h: 12 },
      { x: 4, y: 20, w: 4, h: 12 },
    ]);
    expect(pieces.filter((p) => p.outer).map((p) => p.part)).toEqual(["head"]);
  });

  it("draws slim arms three pixels wide against the body", () => {
    const arms = frontPieces(64, true).filter((p) => p.part.endsWith("Arm"));
    expect(arms.every((p) => p.from.w === 3 && p.to.w === 3)).toBe(true);
    expect(arms.filter((p) => p.part === "rightArm").every((p) => p.to.x + p.to.w === 4)).toBe(true);
    expect(arms.filter((p) => p.part === "leftArm").every((p) => p.to.x === 12)).toBe(true);
  });

  it("knows which sheets it can lay out and scales the cape", () => {
    expect([isSkinSheet(64, 64), isSkinSheet(64, 32), isSkinSheet(128, 128), isSkinSheet(64, 48)]).toEqual([true, true, false, false]);
    expect(capeBack(64)).toEqual({ x: 1, y: 1, w: 10, h: 16 });
    expect(capeBack(128)).toEqual({ x: 2, y: 2, w: 20, h: 32 });
  });
});

describe("default skin of a player without one", () => {
  it("follows the low bit of the UUID's Java hash", () => {
    const cases: [string, "classic" | "slim"][] = [
      ["00000000-0000-0000-0000-000000000000", "classic"],
      ["00000000-0000-0000-0000-000000000001", "slim"],
      ["00000001-0000-0000-0000-000000000000", "slim"],
      ["00000001-0000-0000-0000-000000000001", "classic"],
      ["0000000000000000000000000000000F", "slim"],
      ["00000003-0000-0005-0000-000000000000", "classic"],
      ["not a uuid", "classic"],
    ];
    for (const [uuid, model] of cases) expect(defaultSkinModel(uuid), uuid).toBe(model);
  });
});

describe("a player looked up on the skins services", () => {
  it.each([
    ["3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b94", true],
    ["  3B0F6C2E8D414A7E9F15C2D7E86A0B94 ", true],
    ["Notch", false],
    ["3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b9", false],
    ["3b0f6c2e-8d41-4a7e-9f15-c2d7e86a0b94x", false],
    ["", false],
  ])("%j is an id: %s", (text, id) => {
    expect(isPlayerId(text)).toBe(id);
  });

  it("takes the skin, its model and the cape from Mojang's textures", () => {
    expect(mojangLook({ textures: { SKIN: { url: "http://t/s", metadata: { model: "slim" } }, CAPE: { url: "http://t/c" } } })).toEqual({
      skinUrl: "http://t/s",
      capeUrl: "http://t/c",
      slim: true,
    });
    expect(mojangLook({ textures: { SKIN: { url: "http://t/s", metadata: null }, CAPE: null } })).toEqual({ skinUrl: "http://t/s", capeUrl: null, slim: false });
    expect(mojangLook({ textures: {} })).toEqual({ skinUrl: null, capeUrl: null, slim: false });
  });
});
