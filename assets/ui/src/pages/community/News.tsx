// The news tab: the news service's posts, a page at a time, with their
// pictures; searched by title and narrowed to categories. A post opens to
// be read in full.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { NewsItem, NewsPage } from "../../ipc/types";
import { language, t } from "../../i18n";
import { mergeCategories, newsLocale } from "../../logic/news";
import { EmptyState } from "../../components/ui";
import { Answer, Listing, Pager, unconfigured, useAnswer } from "./shared";
import { NewsArticle, NewsImage, newsMeta } from "./NewsArticle";

export function News() {
  const [page, setPage] = useState(1);
  const [query, setQuery] = useState("");
  const [search, setSearch] = useState("");
  const [chosen, setChosen] = useState<string[]>([]);
  const [known, setKnown] = useState<string[]>([]);
  const [open, setOpen] = useState<NewsItem | null>(null);
  const lang = language.value;
  // Typing settles before the service is asked.
  useEffect(() => {
    const h = setTimeout(() => {
      setSearch(query);
      setPage(1);
    }, 400);
    return () => clearTimeout(h);
  }, [query]);
  const a = useAnswer(
    () =>
      invoke<NewsPage>("get_news", { page, pageSize: 10, locale: newsLocale(lang), search: search.trim() ? search : "", categories: chosen }).then((p) => {
        setKnown((k) => mergeCategories(k, p.items ?? []));
        return p;
      }),
    [page, lang, search, chosen.join("\n")],
  );
  const toggle = (c: string | null) => {
    setChosen(c === null ? [] : chosen.includes(c) ? chosen.filter((x) => x !== c) : [...chosen, c]);
    setPage(1);
  };
  const filtered = !!search.trim() || chosen.length > 0;
  return (
    <>
      {/* A build without news has nothing to search. */}
      {unconfigured(a.problem) ? null : (
        <div class="news-filters" role="search">
          <label class="sr-only" for="news-search">{t("community.newsSearch")}</label>
          <input
            id="news-search"
            type="search"
            class="news-search"
            placeholder={t("community.newsSearch")}
            value={query}
            onInput={(e) => setQuery(e.currentTarget.value)}
            data-testid="news-search"
          />
          {known.length ? (
            <div class="chips news-categories" role="group" aria-label={t("community.newsCategories")}>
              <button type="button" class="chip chip-toggle" aria-pressed={chosen.length === 0} onClick={() => toggle(null)} data-testid="news-category-all">
                {t("community.newsAllCategories")}
              </button>
              {known.map((c) => (
                <button key={c} type="button" class="chip chip-toggle" aria-pressed={chosen.includes(c)} onClick={() => toggle(c)} data-testid="news-category">
                  {c}
                </button>
              ))}
            </div>
          ) : null}
        </div>
      )}
      <Answer a={a} missing="community.newsUnconfigured">
        {(p) =>
          !p.items?.length && filtered ? (
            <EmptyState title={t("community.newsNothing")} hint={t("community.newsNothingHint")} />
          ) : (
            <Listing
              items={p.items ?? []}
              empty="community.newsEmpty"
              testid="news-list"
              pager={<Pager page={p.page || page} count={p.page_count} go={setPage} />}
              render={(n: NewsItem) => (
                <li key={n.id} class="community-item">
                  {n.image ? <NewsImage url={n.image} /> : null}
                  <div class="news-text">
                    <button type="button" class="link news-title" onClick={() => setOpen(n)} aria-label={t("community.newsRead", n.title)} data-testid="news-open">
                      {n.title}
                    </button>
                    <span class="muted">{newsMeta(n)}</span>
                    <p>{n.description}</p>
                  </div>
                </li>
              )}
            />
          )
        }
      </Answer>
      {open ? <NewsArticle item={open} onClose={() => setOpen(null)} /> : null}
    </>
  );
}
