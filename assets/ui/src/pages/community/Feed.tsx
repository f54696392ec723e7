// The feed tab: the social network's posts, newest first, a page at a time;
// the composer of a new post, a search, and what is trending.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import { t } from "../../i18n";
import { Button } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { postOf, tagsOf, type Tag } from "../../logic/social";
import { Composer } from "./posts";
import { Unconfigured, useSocial } from "./social";
import { PostList, SocialTab } from "./views";

// Trending lists are a side note: one that fails is left out.
function Trending() {
  const { open } = useSocial();
  const [tags, setTags] = useState<Tag[]>([]);
  const [posts, setPosts] = useState<unknown[]>([]);
  useEffect(() => {
    void invoke<unknown>("social_trending_tags", { limit: 12 }).then((a) => setTags(tagsOf(a)), () => {});
    void invoke<unknown>("social_trending_posts", { limit: 5 }).then((a) => setPosts(Array.isArray(a) ? a : ((a as { items?: unknown[] })?.items ?? [])), () => {});
  }, []);
  if (!tags.length && !posts.length) return null;
  return (
    <aside class="skin-panel social-trending" aria-label={t("social.trending")} data-testid="trending">
      <h2>{t("social.trending")}</h2>
      {tags.length ? (
        <div class="chips" data-testid="trending-tags">
          {tags.map((tag) => (
            <button key={tag.tag} type="button" class="chip chip-button" onClick={() => open({ kind: "tag", tag: tag.tag })}>
              #{tag.tag}
              {tag.count !== null ? <span class="muted"> {tag.count}</span> : null}
            </button>
          ))}
        </div>
      ) : null}
      {posts.length ? (
        <ol class="social-trending-posts" data-testid="trending-posts">
          {posts.map((raw, i) => {
            const p = postOf(raw);
            return (
              <li key={p.id || i}>
                <button type="button" class="link-button social-trending-post" disabled={!p.id} onClick={() => open({ kind: "post", id: p.id })}>
                  <span class="social-clamp">{p.text || p.authorName}</span>
                </button>
                <span class="muted social-meta">{p.authorName}</span>
              </li>
            );
          })}
        </ol>
      ) : null}
    </aside>
  );
}

function FeedHome() {
  const { me, reloadMe } = useSocial();
  const [fresh, setFresh] = useState<unknown[]>([]);
  const [typed, setTyped] = useState("");
  const [query, setQuery] = useState("");
  const [feedFailed, setFeedFailed] = useState(false);
  if (me.state === "unconfigured") return <Unconfigured />;
  return (
    <div class="social-columns">
      <div class="social-main">
        {/* A feed that cannot be loaded is the one thing said: signing in and searching wait until it can. */}
        {feedFailed ? null : me.state === "out" ? (
          <ErrorState error={me.problem} retry={reloadMe} />
        ) : me.state === "loading" ? null : (
          <Composer created={(p) => setFresh((f) => [p, ...f])} />
        )}
        {feedFailed && !query ? null : (
          <form class="row social-search" role="search" onSubmit={(e) => (e.preventDefault(), setQuery(typed.trim()))}>
            <input type="search" value={typed} aria-label={t("social.searchPosts")} placeholder={t("social.searchPosts")} data-testid="feed-search" onInput={(e) => setTyped(e.currentTarget.value)} />
            <Button type="submit">{t("social.search")}</Button>
            {query ? (
              <Button variant="ghost" onClick={() => (setTyped(""), setQuery(""))}>
                {t("social.clearSearch")}
              </Button>
            ) : null}
          </form>
        )}
        <PostList query={query ? { query } : {}} fresh={query ? [] : fresh} empty={query ? "social.nothingFound" : "community.feedEmpty"} failed={setFeedFailed} />
      </div>
      <Trending />
    </div>
  );
}

export function Feed() {
  return (
    <SocialTab>
      <FeedHome />
    </SocialTab>
  );
}
