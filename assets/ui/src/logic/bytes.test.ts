import { describe, expect, it } from "vitest";
import { imageDataUrl } from "./bytes";

describe("image data URLs", () => {
  it("encodes every byte, also past one chunk", () => {
    expect(imageDataUrl(new Uint8Array([0x89, 0x50, 0x4e, 0x47]))).toBe("data:image/png;base64,iVBORw==");
    const big = new Uint8Array(0x8000 * 2 + 3).map((_, i) => i % 251);
    const decoded = atob(imageDataUrl(big, "image/jpeg").slice("data:image/jpeg;base64,".length));
    expect(decoded.length).toBe(big.length);
    expect([...decoded].every((c, i) => c.charCodeAt(0) === big[i])).toBe(true);
  });
});
