// Image bytes from a binary command answer as a data URL: the window's
// content policy admits data: images but not blob: ones.
export function imageDataUrl(bytes: Uint8Array, type = "image/png"): string {
  let s = "";
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return `data:${type};base64,${btoa(s)}`;
}
