// The views opened from a post, a name or a tag: one post with its
// comments, a player's profile, their followers or followed players, the
// bookmarks, and the posts of a tag; and the stack that holds them.
import type { ComponentChildren } from "preact";
import { useEffect, useLayoutEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import { t, type TextKey } from "../../i18n";
import { ActionButton, Button, Field, Initials } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { showFailure, toast } from "../../store";
import { MAX_COMMENT, commentOf, isOwn, newComment, personOf, postOf, withCommentCount, type Person } from "../../logic/social";
import { confirm } from "../../components/ui";
import { Author, PostActions, PostBody, PostCard, ReportDialog, usePost } from "./posts";
import { PagedList, SocialContext, SocialProblem, notePost, useMe, usePaged, useSocial, type View } from "./social";

// The main feed, or the posts of one author or one tag, a page at a time.
export function PostList({
  query,
  fresh = [],
  empty = "community.feedEmpty",
  testid = "feed-list",
  failed,
}: {
  query: Record<string, string>;
  fresh?: unknown[];
  empty?: TextKey;
  testid?: string;
  // Told whether the list could not be loaded, so that the page around it says one thing.
  failed?: (yes: boolean) => void;
}) {
  const key = JSON.stringify(query);
  const list = usePaged((cursor) => invoke<unknown>("social_feed", { query: { ...query, cursor, limit: 20 } }), [key]);
  // Before the frame is drawn: the page around it never shows its own message beside this one.
  useLayoutEffect(() => failed?.(!!list.problem), [!!list.problem]);
  const shown = { ...list, items: list.items && [...fresh.filter((f) => !list.items!.some((i) => postOf(i).id === postOf(f).id)), ...list.items] };
  return <PagedList list={shown} empty={t(empty)} testid={testid} render={(p, i) => <PostCard key={postOf(p).id || i} raw={p} />} />;
}

function CommentForm({ postId, added }: { postId: string; added: (c: unknown) => void }) {
  const { me, reloadMe } = useSocial();
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<TextKey | null>(null);
  if (me.state === "out") return <ErrorState error={me.problem} retry={reloadMe} />;
  const send = async () => {
    const made = newComment(text);
    if ("problem" in made) return setProblem(made.problem);
    setProblem(null);
    try {
      const c = await invoke<unknown>("social_add_comment", { id: postId, text: made.text });
      setText("");
      added(c);
    } catch (e) {
      showFailure(e);
    }
  };
  return (
    <form class="social-comment-form" onSubmit={(e) => (e.preventDefault(), void send())}>
      <Field id="social-new-comment" label={t("social.newComment")} problem={problem ? t(problem, MAX_COMMENT) : null}>
        <textarea id="social-new-comment" rows={2} value={text} maxLength={MAX_COMMENT * 2} data-testid="comment-text" onInput={(e) => setText(e.currentTarget.value)} />
      </Field>
      <ActionButton variant="primary" action={send} data-testid="comment-send">
        {t("social.sendComment")}
      </ActionButton>
    </form>
  );
}

function CommentItem({ raw, removed }: { raw: unknown; removed: (id: string) => void }) {
  const { me } = useSocial();
  const c = commentOf(raw);
  const [reporting, setReporting] = useState(false);
  const remove = async () => {
    if (!(await confirm(t("social.deleteCommentConfirm"), t("social.delete")))) return;
    try {
      await invoke<null>("social_delete_comment", { id: c.id });
      removed(c.id);
    } catch (e) {
      showFailure(e);
    }
  };
  return (
    <li class="social-comment" data-testid="comment">
      <div class="row social-post-head">
        <Author nickname={c.author} name={c.authorName} at={c.createdAt} />
        {c.id ? (
          isOwn(c, me.nickname) ? (
            <ActionButton variant="ghost" action={remove} data-testid="comment-delete">
              {t("social.delete")}
            </ActionButton>
          ) : (
            <Button variant="ghost" onClick={() => setReporting(true)} data-testid="comment-report">
              {t("social.report")}
            </Button>
          )
        ) : null}
      </div>
      <p class="social-text" data-testid="comment-text-shown">{c.text}</p>
      {reporting ? <ReportDialog target="comment" id={c.id} onClose={() => setReporting(false)} /> : null}
    </li>
  );
}

function PostView({ id }: { id: string }) {
  const { me, back } = useSocial();
  const [raw, setRaw] = useState<unknown>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const load = async () => {
    setProblem(null);
    try {
      const p = await invoke<unknown>("social_post", { id });
      setRaw(p);
      notePost(postOf(p));
    } catch (e) {
      setProblem(e);
    }
  };
  useEffect(() => void load(), [id]);
  // The view is counted once per opening, and only for a signed-in player;
  // a view that could not be counted is nothing to tell.
  useEffect(() => {
    if (me.state === "in") void invoke<null>("social_view_post", { id }).catch(() => {});
  }, [id, me.state]);
  const comments = usePaged((cursor) => invoke<unknown>("social_comments", { id, cursor }), [id]);
  const post = usePost(raw);
  if (problem) return <SocialProblem error={problem} retry={() => void load()} />;
  if (raw === undefined) return <p class="muted" role="status">{t("common.loading")}</p>;
  const added = (c: unknown) => {
    comments.setItems((shown) => [...(shown ?? []), c]);
    notePost(withCommentCount(post, 1));
  };
  const removed = (cid: string) => {
    comments.setItems((shown) => (shown ?? []).filter((c) => commentOf(c).id !== cid));
    notePost(withCommentCount(post, -1));
    toast(t("social.commentDeleted"));
  };
  return (
    <article class="social-view" data-testid="post-view">
      <div class="community-item column social-post">
        <Author nickname={post.author} name={post.authorName} at={post.createdAt} />
        <PostBody post={post} whole />
        <PostActions post={post} onDeleted={back} />
      </div>
      <h2 class="social-heading">{t("social.comments")}</h2>
      <PagedList
        list={comments}
        empty={t("social.noComments")}
        testid="comment-list"
        render={(c, i) => <CommentItem key={commentOf(c).id || i} raw={c} removed={removed} />}
      />
      <CommentForm postId={id} added={added} />
    </article>
  );
}

function Count({ n, label, onClick, testid }: { n: number | null; label: TextKey; onClick?: () => void; testid: string }) {
  if (n === null && !onClick) return null;
  const text = t(label, n ?? "—");
  return onClick ? (
    <button type="button" class="link-button" onClick={onClick} data-testid={testid}>
      {text}
    </button>
  ) : (
    <span class="muted" data-testid={testid}>{text}</span>
  );
}

// A profile's head: the name, the nickname, the bio and the counts.
export function PersonHead({ person, children }: { person: Person; children?: ComponentChildren }) {
  const { open } = useSocial();
  return (
    <div class="skin-panel social-person" data-testid="profile">
      <div class="row social-person-top">
        <Initials name={person.name || person.nickname} size={56} />
        <div class="social-person-names">
          <strong class="profile-name">{person.name || person.nickname}</strong>
          {person.nickname ? <span class="muted">@{person.nickname}</span> : null}
        </div>
        <div class="row social-person-actions">{children}</div>
      </div>
      {person.bio ? <p class="social-text" data-testid="profile-bio">{person.bio}</p> : null}
      <div class="row social-counts">
        <Count n={person.posts} label="social.postsCount" testid="profile-posts" />
        <Count n={person.followers} label="social.followersCount" testid="profile-followers" onClick={person.nickname ? () => open({ kind: "people", nickname: person.nickname, which: "followers" }) : undefined} />
        <Count n={person.following} label="social.followingCount" testid="profile-following" onClick={person.nickname ? () => open({ kind: "people", nickname: person.nickname, which: "following" }) : undefined} />
      </div>
    </div>
  );
}

function PersonView({ nickname }: { nickname: string }) {
  const { me } = useSocial();
  const [raw, setRaw] = useState<unknown>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const [followed, setFollowed] = useState<boolean | null>(null);
  const [reporting, setReporting] = useState(false);
  const load = async () => {
    setProblem(null);
    try {
      const p = await invoke<unknown>("social_profile", { nickname });
      setRaw(p);
      setFollowed(personOf(p).followed);
    } catch (e) {
      setProblem(e);
    }
  };
  useEffect(() => void load(), [nickname]);
  if (problem) return <SocialProblem error={problem} retry={() => void load()} />;
  if (raw === undefined) return <p class="muted" role="status">{t("common.loading")}</p>;
  const person = personOf(raw);
  const self = !!me.nickname && me.nickname.toLowerCase() === nickname.toLowerCase();
  const follow = async () => {
    const next = !followed;
    try {
      await invoke<null>("social_follow", { nickname, following: next });
      setFollowed(next);
      if (person.followers !== null) setRaw({ ...(raw as object), followersCount: Math.max(0, person.followers + (next ? 1 : -1)), isFollowing: next });
    } catch (e) {
      showFailure(e);
    }
  };
  return (
    <div class="social-view">
      <PersonHead person={person}>
        {self ? null : (
          <>
            <ActionButton variant={followed ? "secondary" : "primary"} aria-pressed={!!followed} action={follow} data-testid="profile-follow">
              {t(followed ? "social.unfollow" : "social.follow")}
            </ActionButton>
            <Button variant="ghost" onClick={() => setReporting(true)} data-testid="profile-report">
              {t("social.report")}
            </Button>
          </>
        )}
      </PersonHead>
      <h2 class="social-heading">{t("social.theirPosts")}</h2>
      <PostList query={{ author: nickname }} empty="social.noPosts" testid="author-posts" />
      {reporting ? <ReportDialog target="profile" id={nickname} onClose={() => setReporting(false)} /> : null}
    </div>
  );
}

export function PersonRow({ raw }: { raw: unknown }) {
  const { open } = useSocial();
  const p = personOf(raw);
  return (
    <li class="community-item social-person-row" data-testid="person">
      <Initials name={p.name || p.nickname} size={36} />
      <div class="news-text">
        <button type="button" class="link-button social-name" disabled={!p.nickname} onClick={() => open({ kind: "person", nickname: p.nickname })}>
          {p.name || p.nickname}
        </button>
        {p.nickname ? <span class="muted">@{p.nickname}</span> : null}
        {p.bio ? <p class="social-text social-clamp">{p.bio}</p> : null}
      </div>
    </li>
  );
}

function PeopleView({ nickname, which }: { nickname: string; which: "followers" | "following" }) {
  const list = usePaged((cursor) => invoke<unknown>(which === "followers" ? "social_followers" : "social_following", { nickname, cursor }), [nickname, which]);
  return (
    <div class="social-view">
      <h2 class="social-heading">{t(which === "followers" ? "social.followersOf" : "social.followingOf", nickname)}</h2>
      <PagedList list={list} empty={t(which === "followers" ? "social.noFollowers" : "social.noFollowing")} testid="people-list" render={(p, i) => <PersonRow key={personOf(p).nickname || i} raw={p} />} />
    </div>
  );
}

function BookmarksView() {
  const list = usePaged((cursor) => invoke<unknown>("social_bookmarks", { cursor }), []);
  return (
    <div class="social-view">
      <h2 class="social-heading">{t("social.bookmarks")}</h2>
      <PagedList list={list} empty={t("social.noBookmarks")} testid="bookmark-list" render={(p, i) => <PostCard key={postOf(p).id || i} raw={p} />} />
    </div>
  );
}

function ViewOf({ v }: { v: View }) {
  switch (v.kind) {
    case "post":
      return <PostView id={v.id} />;
    case "person":
      return <PersonView nickname={v.nickname} />;
    case "people":
      return <PeopleView nickname={v.nickname} which={v.which} />;
    case "bookmarks":
      return <BookmarksView />;
    case "tag":
      return (
        <div class="social-view">
          <h2 class="social-heading">#{v.tag}</h2>
          <PostList query={{ tag: v.tag }} testid="tag-posts" />
        </div>
      );
    default:
      return null;
  }
}

// A tab of the social network: its own first view, and the views opened
// from it on top, each with the way back. The first view stays as it was.
export function SocialTab({ children }: { children: ComponentChildren }) {
  const [stack, setStack] = useState<View[]>([]);
  const [me, reloadMe, setProfile] = useMe();
  const top = stack[stack.length - 1];
  const social = {
    me,
    reloadMe,
    setProfile,
    open: (v: View) => setStack((s) => [...s, v]),
    back: () => setStack((s) => s.slice(0, -1)),
  };
  useEffect(() => {
    if (top) document.querySelector<HTMLElement>("[data-testid=social-back]")?.focus({ preventScroll: true });
  }, [stack.length]);
  return (
    <SocialContext.Provider value={social}>
      <div hidden={!!top} class="social-root">
        {children}
      </div>
      {top ? (
        <div class="social-stack" key={stack.length}>
          <Button variant="ghost" class="social-back" onClick={social.back} data-testid="social-back">
            ← {t("social.back")}
          </Button>
          <ViewOf v={top} />
        </div>
      ) : null}
    </SocialContext.Provider>
  );
}
