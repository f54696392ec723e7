// The front view of a player from a skin texture: which texture rectangle goes
// where on a 16 × 32 figure. Texture sheets are 64 × 64, or 64 × 32 for skins
// made before the outer layer and separate left limbs existed: those reuse the
// right arm and leg mirrored, and have only the hat as outer layer.

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface Piece {
  part: "head" | "body" | "rightArm" | "leftArm" | "rightLeg" | "leftLeg";
  from: Rect;
  to: Rect;
  mirror: boolean;
  outer: boolean;
}

export const FIGURE = { w: 16, h: 32 };

const r = (x: number, y: number, w: number, h: number): Rect => ({ x, y, w, h });

// Whether the sheet is a texture this view can lay out.
export function isSkinSheet(width: number, height: number): boolean {
  return width === 64 && (height === 64 || height === 32);
}

// The pieces, inner layer before outer, in drawing order. The player's right
// side is on the viewer's left.
export function frontPieces(height: number, slim: boolean): Piece[] {
  const legacy = height === 32;
  const arm = slim ? 3 : 4;
  const rightArmTo = r(4 - arm, 8, arm, 12);
  const leftArmTo = r(12, 8, arm, 12);
  const inner: Piece[] = [
    { part: "head", from: r(8, 8, 8, 8), to: r(4, 0, 8, 8), mirror: false, outer: false },
    { part: "body", from: r(20, 20, 8, 12), to: r(4, 8, 8, 12), mirror: false, outer: false },
    { part: "rightArm", from: r(44, 20, arm, 12), to: rightArmTo, mirror: false, outer: false },
    legacy
      ? { part: "leftArm", from: r(44, 20, arm, 12), to: leftArmTo, mirror: true, outer: false }
      : { part: "leftArm", from: r(36, 52, arm, 12), to: leftArmTo, mirror: false, outer: false },
    { part: "rightLeg", from: r(4, 20, 4, 12), to: r(4, 20, 4, 12), mirror: false, outer: false },
    legacy
      ? { part: "leftLeg", from: r(4, 20, 4, 12), to: r(8, 20, 4, 12), mirror: true, outer: false }
      : { part: "leftLeg", from: r(20, 52, 4, 12), to: r(8, 20, 4, 12), mirror: false, outer: false },
  ];
  const hat: Piece = { part: "head", from: r(40, 8, 8, 8), to: r(4, 0, 8, 8), mirror: false, outer: true };
  if (legacy) return [...inner, hat];
  return [
    ...inner,
    hat,
    { part: "body", from: r(20, 36, 8, 12), to: r(4, 8, 8, 12), mirror: false, outer: true },
    { part: "rightArm", from: r(44, 36, arm, 12), to: rightArmTo, mirror: false, outer: true },
    { part: "leftArm", from: r(52, 52, arm, 12), to: leftArmTo, mirror: false, outer: true },
    { part: "rightLeg", from: r(4, 36, 4, 12), to: r(4, 20, 4, 12), mirror: false, outer: true },
    { part: "leftLeg", from: r(4, 52, 4, 12), to: r(8, 20, 4, 12), mirror: false, outer: true },
  ];
}

// The cape's outside (the side seen from behind) on its 64 × 32 sheet, scaled
// by the sheet's width for high-resolution capes.
export function capeBack(width: number): Rect {
  const k = width / 64;
  return r(1 * k, 1 * k, 10 * k, 16 * k);
}

export function isSlim(variant: string | null | undefined): boolean {
  return (variant ?? "").toLowerCase() === "slim";
}

// The model of the default skin that the game gives a player without one:
// slim when the low bit of the UUID's Java hash (the four 32-bit words XORed)
// is set, as the game long chose between its two default characters.
export function defaultSkinModel(uuid: string): "classic" | "slim" {
  const hex = uuid.replace(/-/g, "");
  if (!/^[0-9a-fA-F]{32}$/.test(hex)) return "classic";
  let bit = 0;
  for (const at of [7, 15, 23, 31]) bit ^= parseInt(hex[at], 16) & 1;
  return bit ? "slim" : "classic";
}

// The launcher's own drawing of a default face, 8 × 8 pixels, one letter a
// pixel: hair, skin, white, eye, nose, mouth.
const FACES: Record<"classic" | "slim", { rows: string[]; colors: Record<string, string> }> = {
  classic: {
    rows: ["HHHHHHHH", "HHHHHHHH", "HSSSSSSH", "SSSSSSSS", "SWESSEWS", "SSSNNSSS", "SSMMMMSS", "SSSSSSSS"],
    colors: { H: "#3b2513", S: "#c89372", W: "#f4f4f4", E: "#4a5fb4", N: "#9c6a4f", M: "#6b3a2a" },
  },
  slim: {
    rows: ["HHHHHHHH", "HHHHHHHH", "HHHSSSSH", "HSSSSSSH", "HWESSEWH", "HSSSSSSH", "HSSMMSSH", "HSSSSSSS"],
    colors: { H: "#d97c2a", S: "#f0c6a0", W: "#f4f4f4", E: "#3c8c45", N: "#d9a184", M: "#b86e5a" },
  },
};

// The default face of `model` as an SVG data URL.
export function defaultFaceUrl(model: "classic" | "slim"): string {
  const face = FACES[model];
  const cells = face.rows.flatMap((row, y) => [...row].map((c, x) => `<rect x="${x}" y="${y}" width="1" height="1" fill="${face.colors[c]}"/>`));
  const svg = `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 8 8" shape-rendering="crispEdges">${cells.join("")}</svg>`;
  return `data:image/svg+xml;charset=utf-8,${encodeURIComponent(svg)}`;
}

// A player id of the launcher's skins service: a UUID, with or without its
// hyphens. Anything else is looked up as a name.
export function isPlayerId(text: string): boolean {
  return /^[0-9a-f]{8}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{4}-?[0-9a-f]{12}$/i.test(text.trim());
}

// What Mojang's textures of a player give the preview.
export function mojangLook(t: { textures: { SKIN?: { url: string; metadata?: { model: string } | null } | null; CAPE?: { url: string } | null } }): {
  skinUrl: string | null;
  capeUrl: string | null;
  slim: boolean;
} {
  return {
    skinUrl: t.textures.SKIN?.url ?? null,
    capeUrl: t.textures.CAPE?.url ?? null,
    slim: isSlim(t.textures.SKIN?.metadata?.model),
  };
}
