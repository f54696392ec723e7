// One news post read in full: its picture, date and category, and its body
// as text; links in it open in the browser through the launcher.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { NewsItem } from "../../ipc/types";
import { language, t } from "../../i18n";
import { dateText } from "../../logic/dates";
import { imageDataUrl } from "../../logic/bytes";
import { bodyBlocks, type Inline } from "../../logic/news";
import { toastError } from "../../store";
import { Button, Dialog } from "../../components/ui";

export function NewsImage({ url, large }: { url: string; large?: boolean }) {
  const [src, setSrc] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    void invoke<Uint8Array>("get_news_image", { url })
      .then((b) => live && setSrc(imageDataUrl(b, /\.jpe?g$/i.test(url) ? "image/jpeg" : /\.webp$/i.test(url) ? "image/webp" : "image/png")))
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [url]);
  const cls = `news-image ${large ? "news-image-large" : ""}`;
  return src ? <img class={cls} src={src} alt="" /> : <div class={`${cls} news-image-empty`} aria-hidden="true" />;
}

export const newsMeta = (n: NewsItem) => [n.category, dateText(n.creation_date.slice(0, 10), language.value)].filter(Boolean).join(" · ");

function Text({ parts }: { parts: Inline[] }) {
  return (
    <>
      {parts.map((p, i) =>
        p.url ? (
          <button key={i} type="button" class="link" title={p.url} onClick={() => void invoke<null>("plugin:opener|open_url", { url: p.url }).catch(toastError)}>
            {p.text}
          </button>
        ) : (
          <span key={i}>{p.text}</span>
        ),
      )}
    </>
  );
}

export function NewsArticle({ item, onClose }: { item: NewsItem; onClose: () => void }) {
  const blocks = bodyBlocks(item.body || "");
  return (
    <Dialog title={item.title} onClose={onClose} wide footer={<Button onClick={onClose} data-testid="news-close">{t("common.close")}</Button>}>
      <article class="news-article" data-testid="news-article">
        {item.image ? <NewsImage url={item.image} large /> : null}
        <p class="muted small">{newsMeta(item)}</p>
        {item.description ? <p class="news-lead">{item.description}</p> : null}
        {blocks.length ? (
          blocks.map((b, i) =>
            b.kind === "heading" ? (
              <h3 key={i}><Text parts={b.inline} /></h3>
            ) : b.kind === "item" ? (
              <p key={i} class="news-bullet"><Text parts={b.inline} /></p>
            ) : (
              <p key={i}><Text parts={b.inline} /></p>
            ),
          )
        ) : !item.description ? (
          <p class="muted">{t("community.newsNoBody")}</p>
        ) : null}
      </article>
    </Dialog>
  );
}
