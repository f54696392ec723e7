// The community pages: news, the social feed, the server catalogue, the
// backend account's profile and the launcher's changelog. Each tab asks its
// command when opened and shows the answer or the error as the command gives it.
import { useCallback, useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { invoke } from "../../ipc/client";
import type { FeedPage, LauncherReleasePage, NewsItem, NewsPage, ServerPage } from "../../ipc/types";
import { language, t, type TextKey } from "../../i18n";
import { imageDataUrl } from "../../logic/bytes";
import { Button, EmptyState, ErrorState } from "../../components/ui";

export const COMMUNITY_TABS = ["news", "feed", "servers", "profile", "changelog"] as const;
export type CommunityTab = (typeof COMMUNITY_TABS)[number];

// One command's answer: loading, the value, or the error text.
function useAnswer<T>(ask: () => Promise<T>, deps: unknown[]) {
  const [value, setValue] = useState<T | undefined>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const load = useCallback(async () => {
    setProblem(null);
    setValue(undefined);
    try {
      setValue(await ask());
    } catch (e) {
      setProblem(e ?? "unknown error");
    }
  }, deps);
  useEffect(() => void load(), [load]);
  return { value, problem, load };
}

function Answer<T>({ a, children }: { a: { value: T | undefined; problem: unknown; load: () => void }; children: (v: T) => ComponentChildren }) {
  if (a.problem) return <ErrorState error={a.problem} title={t("err.title.community")} retry={a.load} />;
  if (a.value === undefined) return <p class="muted" role="status">{t("common.loading")}</p>;
  return <>{children(a.value)}</>;
}

const text = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
const field = (o: unknown, ...keys: string[]): string => {
  if (!o || typeof o !== "object") return "";
  for (const k of keys) {
    const v = (o as Record<string, unknown>)[k];
    if (v && typeof v === "object") {
      const inner = field(v, "nickname", "name", "username");
      if (inner) return inner;
    } else if (text(v)) return text(v);
  }
  return "";
};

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

function Pager({ page, count, go }: { page: number; count: number; go: (p: number) => void }) {
  if (count <= 1) return null;
  return (
    <div class="row pager">
      <Button disabled={page <= 1} onClick={() => go(page - 1)}>{t("community.prev")}</Button>
      <span class="muted">{t("community.pageOf", page, count)}</span>
      <Button disabled={page >= count} onClick={() => go(page + 1)}>{t("community.next")}</Button>
    </div>
  );
}

// One page of a list, or the empty text; with a pager where the answer has pages.
function Listing<T>({ items, empty, testid, render, pager }: { items: T[]; empty: TextKey; testid: string; render: (item: T, i: number) => ComponentChildren; pager?: ComponentChildren }) {
  if (!items.length) return <EmptyState title={t(empty)} />;
  return (
    <>
      <ul class="community-list" role="list" data-testid={testid}>
        {items.map(render)}
      </ul>
      {pager}
    </>
  );
}

function News() {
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
                <span class="muted">{[n.category, n.creation_date.slice(0, 10)].filter(Boolean).join(" · ")}</span>
                <p>{n.description}</p>
              </div>
            </li>
          )}
        />
      )}
    </Answer>
  );
}

function Feed() {
  const a = useAnswer(() => invoke<FeedPage>("social_feed", { query: {} }), []);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.items}
          empty="community.feedEmpty"
          testid="feed-list"
          render={(post, i) => (
            <li key={field(post, "id") || i} class="community-item column">
              <strong>{field(post, "author", "authorNickname", "nickname") || t("community.unknownAuthor")}</strong>
              <p>{field(post, "title", "text", "content", "body")}</p>
            </li>
          )}
        />
      )}
    </Answer>
  );
}

function Servers() {
  const a = useAnswer(() => invoke<ServerPage>("servers_catalog", { page: 0, size: 20 }), []);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.content}
          empty="community.serversEmpty"
          testid="server-list"
          render={(s, i) => (
            <li key={field(s, "id") || i} class="community-item">
              <div class="news-text">
                <strong>{field(s, "name", "title")}</strong>
                <span class="muted">{field(s, "address", "ip", "host")}</span>
                <p>{field(s, "description", "shortDescription")}</p>
              </div>
            </li>
          )}
        />
      )}
    </Answer>
  );
}

function Profile() {
  const a = useAnswer(() => invoke<Record<string, unknown> | null>("social_my_profile"), []);
  return (
    <Answer a={a}>
      {(p) =>
        p ? (
          <div class="skin-panel" data-testid="profile">
            <strong class="profile-name">{field(p, "nickname", "name", "username")}</strong>
            <p>{field(p, "bio", "about", "description")}</p>
          </div>
        ) : (
          <EmptyState title={t("community.profileEmpty")} />
        )
      }
    </Answer>
  );
}

function Changelog() {
  const [page, setPage] = useState(1);
  const a = useAnswer(() => invoke<LauncherReleasePage>("get_launcher_releases", { page, pageSize: 10 }), [page]);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.items}
          empty="community.changelogEmpty"
          testid="release-list"
          pager={<Pager page={p.page || page} count={p.page_count} go={setPage} />}
          render={(r) => (
            <li key={`${r.channel}-${r.version}`} class="community-item column">
              <strong>{r.version}</strong> <span class="muted">{[r.channel, r.pub_date?.slice(0, 10)].filter(Boolean).join(" · ")}</span>
              <pre class="release-notes">{r.notes}</pre>
            </li>
          )}
        />
      )}
    </Answer>
  );
}

const TAB_LABEL: Record<CommunityTab, TextKey> = {
  news: "community.news",
  feed: "community.feed",
  servers: "community.servers",
  profile: "community.profile",
  changelog: "community.changelog",
};

export function CommunityPage({ tab }: { tab: string }) {
  const [shown, setShown] = useState<CommunityTab>((COMMUNITY_TABS as readonly string[]).includes(tab) ? (tab as CommunityTab) : "news");
  return (
    <section class="page page-community" aria-labelledby="community-title">
      <header class="page-head">
        <h1 id="community-title">{t("community.title")}</h1>
      </header>
      <div class="tabs" role="tablist">
        {COMMUNITY_TABS.map((k) => (
          <button key={k} type="button" role="tab" class={`tab ${shown === k ? "active" : ""}`} aria-selected={shown === k} data-testid={`community-${k}`} onClick={() => setShown(k)}>
            {t(TAB_LABEL[k])}
          </button>
        ))}
      </div>
      <div class="community-body" role="tabpanel">
        {shown === "news" ? <News /> : shown === "feed" ? <Feed /> : shown === "servers" ? <Servers /> : shown === "profile" ? <Profile /> : <Changelog />}
      </div>
    </section>
  );
}
