// The news tab: the news service's items, a page at a time, with their pictures.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { NewsItem, NewsPage } from "../../ipc/types";
import { language } from "../../i18n";
import { imageDataUrl } from "../../logic/bytes";
import { dateText } from "../../logic/dates";
import { Answer, Listing, Pager, useAnswer } from "./shared";

function NewsImage({ url }: { url: string }) {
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
  return src ? <img class="news-image" src={src} alt="" /> : <div class="news-image news-image-empty" aria-hidden="true" />;
}

export function News() {
  const [page, setPage] = useState(1);
  const lang = language.value;
  const a = useAnswer(() => invoke<NewsPage>("get_news", { page, pageSize: 10, locale: lang === "en-US" ? "en" : "ru", search: "", categories: [] }), [page, lang]);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.items}
          empty="community.newsEmpty"
          testid="news-list"
          pager={<Pager page={p.page || page} count={p.page_count} go={setPage} />}
          render={(n: NewsItem) => (
            <li key={n.id} class="community-item">
              {n.image ? <NewsImage url={n.image} /> : null}
              <div class="news-text">
                <strong>{n.title}</strong>
                <span class="muted">{[n.category, dateText(n.creation_date.slice(0, 10), lang)].filter(Boolean).join(" · ")}</span>
                <p>{n.description}</p>
              </div>
            </li>
          )}
        />
      )}
    </Answer>
  );
}
