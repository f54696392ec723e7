// The layered front view of a skin, drawn pixel for pixel from the texture.
import { useEffect, useRef, useState } from "preact/hooks";
import { t } from "../../i18n";
import { imageDataUrl } from "../../logic/bytes";
import { capeBack, FIGURE, frontPieces, isSkinSheet } from "../../logic/skin";

const SCALE = 8;

function loadImage(bytes: Uint8Array): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const img = new Image();
    img.onload = () => resolve(img);
    img.onerror = () => reject(new Error("image"));
    img.src = imageDataUrl(bytes);
  });
}

export function SkinPreview({ skin, cape, slim }: { skin: Uint8Array | null; cape?: Uint8Array | null; slim: boolean }) {
  const front = useRef<HTMLCanvasElement>(null);
  const back = useRef<HTMLCanvasElement>(null);
  const [state, setState] = useState<"empty" | "shown" | "bad">("empty");

  useEffect(() => {
    let live = true;
    const draw = async () => {
      const ctx = front.current?.getContext("2d");
      if (!ctx) return;
      ctx.clearRect(0, 0, FIGURE.w * SCALE, FIGURE.h * SCALE);
      if (!skin) return setState("empty");
      const img = await loadImage(skin).catch(() => null);
      if (!live) return;
      if (!img || !isSkinSheet(img.naturalWidth, img.naturalHeight)) return setState("bad");
      ctx.imageSmoothingEnabled = false;
      for (const p of frontPieces(img.naturalHeight, slim)) {
        ctx.save();
        if (p.mirror) {
          ctx.translate((p.to.x * 2 + p.to.w) * SCALE, 0);
          ctx.scale(-1, 1);
        }
        ctx.drawImage(img, p.from.x, p.from.y, p.from.w, p.from.h, p.to.x * SCALE, p.to.y * SCALE, p.to.w * SCALE, p.to.h * SCALE);
        ctx.restore();
      }
      setState("shown");
    };
    void draw();
    return () => {
      live = false;
    };
  }, [skin, slim]);

  useEffect(() => {
    let live = true;
    const ctx = back.current?.getContext("2d");
    if (!ctx) return;
    ctx.clearRect(0, 0, 10 * SCALE, 16 * SCALE);
    if (cape)
      void loadImage(cape)
        .then((img) => {
          if (!live || img.naturalWidth !== img.naturalHeight * 2) return;
          const c = capeBack(img.naturalWidth);
          ctx.imageSmoothingEnabled = false;
          ctx.drawImage(img, c.x, c.y, c.w, c.h, 0, 0, 10 * SCALE, 16 * SCALE);
        })
        .catch(() => {});
    return () => {
      live = false;
    };
  }, [cape]);

  return (
    <div class="skin-preview" data-testid="skin-preview" data-state={state}>
      <canvas ref={front} width={FIGURE.w * SCALE} height={FIGURE.h * SCALE} aria-label={t("skins.previewLabel")} role="img" />
      {cape ? <canvas ref={back} class="skin-cape" width={10 * SCALE} height={16 * SCALE} aria-label={t("skins.capeLabel")} role="img" /> : null}
      {state === "empty" ? <p class="muted">{t("skins.noSkin")}</p> : null}
      {state === "bad" ? <p class="warn">{t("skins.badSheet")}</p> : null}
    </div>
  );
}
