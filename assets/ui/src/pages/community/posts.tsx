// Posts as cards, the composer of a new post, and the report dialog of a
// post, a comment or a profile. Post texts are shown as text, never as markup.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import { language, t, type TextKey } from "../../i18n";
import { ActionButton, Button, confirm, Dialog, Field, Initials } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { showFailure, toast } from "../../store";
import { MAX_POST, REPORT_REASONS, isOwn, newPost, postOf, reportArgs, reportOf, when, withLike, type Post } from "../../logic/social";
import { changedPosts, deletedPosts, noteDeleted, notePost, useSocial } from "./social";
import { Menu, MenuItem } from "../../components/menus";

export function Author({ nickname, name, at }: { nickname: string; name: string; at: string }) {
  const { open } = useSocial();
  const shown = name || nickname || t("community.unknownAuthor");
  return (
    <div class="social-author">
      <Initials name={shown} size={32} />
      <div class="social-author-text">
        {nickname ? (
          <button type="button" class="link-button social-name" onClick={() => open({ kind: "person", nickname })} data-testid="social-author">
            {shown}
          </button>
        ) : (
          <strong class="social-name">{shown}</strong>
        )}
        <span class="muted social-meta">{[nickname && nickname !== shown ? `@${nickname}` : "", when(at, language.value)].filter(Boolean).join(" · ")}</span>
      </div>
    </div>
  );
}

// The current state of a post: as changed by any view since it came.
export function usePost(raw: unknown): Post {
  const p = postOf(raw);
  return (p.id && changedPosts.value[p.id]) || p;
}

export async function deletePost(p: Post): Promise<boolean> {
  if (!(await confirm(t("social.deletePostConfirm"), t("social.delete")))) return false;
  try {
    await invoke<null>("social_delete_post", { id: p.id });
  } catch (e) {
    showFailure(e);
    return false;
  }
  noteDeleted(p.id);
  toast(t("social.postDeleted"));
  return true;
}

export function PostActions({ post, onDeleted }: { post: Post; onDeleted?: () => void }) {
  const { me, open } = useSocial();
  const [reporting, setReporting] = useState(false);
  const like = async () => {
    try {
      await invoke<null>("social_like_post", { id: post.id, liked: !post.liked });
      notePost(withLike(post, !post.liked));
    } catch (e) {
      showFailure(e);
    }
  };
  const bookmark = async () => {
    try {
      await invoke<null>("social_bookmark_post", { id: post.id, bookmarked: !post.bookmarked });
      notePost({ ...post, bookmarked: !post.bookmarked });
      toast(t(post.bookmarked ? "social.unbookmarked" : "social.bookmarked"));
    } catch (e) {
      showFailure(e);
    }
  };
  const own = isOwn(post, me.nickname);
  return (
    <div class="row social-actions">
      <ActionButton variant="ghost" class={post.liked ? "social-on" : ""} aria-pressed={post.liked} action={like} data-testid="post-like">
        {post.liked ? "♥" : "♡"} {t(post.liked ? "social.liked" : "social.like")}
        {post.likes !== null ? <span class="social-count" data-testid="post-likes">{post.likes}</span> : null}
      </ActionButton>
      <Button variant="ghost" onClick={() => open({ kind: "post", id: post.id })} data-testid="post-comments">
        {t("social.comments")}
        {post.comments !== null ? <span class="social-count">{post.comments}</span> : null}
      </Button>
      <ActionButton variant="ghost" class={post.bookmarked ? "social-on" : ""} aria-pressed={post.bookmarked} action={bookmark} data-testid="post-bookmark">
        {t(post.bookmarked ? "social.bookmarkedShort" : "social.bookmark")}
      </ActionButton>
      {post.views !== null ? <span class="muted social-views">{t("social.views", post.views)}</span> : null}
      <Menu buttonClass="btn btn-ghost" aria-label={t("social.more")} data-testid="post-menu" summary="⋯">
          {own ? (
            <MenuItem class="danger" data-testid="post-delete" onClick={() => void deletePost(post).then((gone) => gone && onDeleted?.())}>
              {t("social.delete")}
            </MenuItem>
          ) : (
            <MenuItem data-testid="post-report" onClick={() => setReporting(true)}>
              {t("social.report")}
            </MenuItem>
          )}
      </Menu>
      {reporting ? <ReportDialog target="post" id={post.id} onClose={() => setReporting(false)} /> : null}
    </div>
  );
}

// A long post shows its first lines in a list, all of it on request.
const LONG_POST = 600;

export function PostBody({ post, whole }: { post: Post; whole?: boolean }) {
  const { open } = useSocial();
  const [expanded, setExpanded] = useState(false);
  const long = !whole && (post.text.length > LONG_POST || post.text.split("\n").length > 10);
  return (
    <>
      <p class={`social-text ${long && !expanded ? "social-long" : ""}`} data-testid="post-text">{post.text}</p>
      {long ? (
        <button type="button" class="link-button social-expand" aria-expanded={expanded} onClick={() => setExpanded(!expanded)} data-testid="post-expand">
          {t(expanded ? "social.showLess" : "social.showAll")}
        </button>
      ) : null}
      {post.tags.length ? (
        <div class="chips">
          {post.tags.map((tag) => (
            <button key={tag} type="button" class="chip chip-button" onClick={() => open({ kind: "tag", tag })}>
              #{tag}
            </button>
          ))}
        </div>
      ) : null}
    </>
  );
}

export function PostCard({ raw }: { raw: unknown }) {
  const post = usePost(raw);
  const { open } = useSocial();
  if (post.id && deletedPosts.value.includes(post.id)) return null;
  return (
    <li class="community-item column social-post" data-testid="post" data-id={post.id}>
      <div class="row social-post-head">
        <Author nickname={post.author} name={post.authorName} at={post.createdAt} />
        {post.id ? (
          <Button variant="ghost" class="social-open" onClick={() => open({ kind: "post", id: post.id })} data-testid="post-open">
            {t("social.open")}
          </Button>
        ) : null}
      </div>
      <PostBody post={post} />
      {post.id ? <PostActions post={post} /> : null}
    </li>
  );
}

// The new post: its text (tags are its "#words"); the created post goes to
// `created`.
export function Composer({ created }: { created: (post: unknown) => void }) {
  const [text, setText] = useState("");
  const [problem, setProblem] = useState<TextKey | null>(null);
  const publish = async () => {
    const made = newPost(text);
    if ("problem" in made) return setProblem(made.problem);
    setProblem(null);
    try {
      const answer = await invoke<unknown>("social_create_post", { post: made.post });
      setText("");
      toast(t("social.published"));
      created(answer);
    } catch (e) {
      showFailure(e);
    }
  };
  const length = [...text.trim()].length;
  return (
    <form class="skin-panel social-composer" onSubmit={(e) => (e.preventDefault(), void publish())} data-testid="composer">
      <Field id="social-new-post" label={t("social.newPost")} problem={problem ? t(problem, MAX_POST) : null} hint={t("social.newPostHint")}>
        <textarea
          id="social-new-post"
          rows={3}
          value={text}
          maxLength={MAX_POST * 2}
          aria-invalid={problem ? "true" : undefined}
          data-testid="composer-text"
          onInput={(e) => setText(e.currentTarget.value)}
        />
      </Field>
      <div class="row">
        <span class={`muted social-length ${length > MAX_POST ? "social-over" : ""}`}>{t("social.length", length, MAX_POST)}</span>
        <ActionButton variant="primary" class="social-publish" action={publish} data-testid="composer-publish">
          {t("social.publish")}
        </ActionButton>
      </div>
    </form>
  );
}

const REASON_KEY: Record<(typeof REPORT_REASONS)[number], TextKey> = {
  spam: "social.reason.spam",
  abuse: "social.reason.abuse",
  nsfw: "social.reason.nsfw",
  stolen: "social.reason.stolen",
  other: "social.reason.other",
};

const STATUS_KEY: Record<string, TextKey> = {
  pending: "social.reportStatus.pending",
  open: "social.reportStatus.pending",
  new: "social.reportStatus.pending",
  reviewing: "social.reportStatus.reviewing",
  in_review: "social.reportStatus.reviewing",
  resolved: "social.reportStatus.resolved",
  accepted: "social.reportStatus.resolved",
  actioned: "social.reportStatus.resolved",
  rejected: "social.reportStatus.rejected",
  dismissed: "social.reportStatus.rejected",
};

// A report on a post, a comment or a profile: the player's earlier report
// with its state and a way to withdraw it, or the form of a new one.
export function ReportDialog({ target, id, onClose }: { target: "post" | "comment" | "profile"; id: string; onClose: () => void }) {
  const [status, setStatus] = useState<{ status: string } | null | undefined>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const [reasons, setReasons] = useState<string[]>([]);
  const [stolenFrom, setStolenFrom] = useState("");
  const [comment, setComment] = useState("");
  const [invalid, setInvalid] = useState<TextKey | null>(null);
  const load = async () => {
    setProblem(null);
    try {
      setStatus(reportOf(await invoke<unknown>("social_report_status", { target, id })));
    } catch (e) {
      setProblem(e);
    }
  };
  useEffect(() => void load(), [target, id]);
  const send = async () => {
    const args = reportArgs(reasons, stolenFrom, comment);
    if ("problem" in args) return setInvalid(args.problem);
    setInvalid(null);
    try {
      const filed = await invoke<unknown>("social_report", { target, id, ...args });
      setStatus(reportOf(filed) ?? { status: "pending" });
      toast(t("social.reportSent"));
    } catch (e) {
      showFailure(e);
    }
  };
  const retract = async () => {
    try {
      await invoke<null>("social_retract_report", { target, id });
      setStatus(null);
      toast(t("social.reportRetracted"));
    } catch (e) {
      showFailure(e);
    }
  };
  const title = t(target === "post" ? "social.reportPost" : target === "comment" ? "social.reportComment" : "social.reportProfile");
  const filing = status === null;
  return (
    <Dialog
      title={title}
      onClose={onClose}
      footer={
        <>
          <Button onClick={onClose}>{t("common.close")}</Button>
          {filing ? (
            <ActionButton variant="danger" action={send} data-testid="report-send">
              {t("social.reportSend")}
            </ActionButton>
          ) : status ? (
            <ActionButton action={retract} data-testid="report-retract">
              {t("social.reportRetract")}
            </ActionButton>
          ) : null}
        </>
      }
    >
      {problem ? (
        <ErrorState error={problem} retry={() => void load()} />
      ) : status === undefined ? (
        <p class="muted" role="status">{t("common.loading")}</p>
      ) : status ? (
        <p data-testid="report-status">{t("social.reportState", STATUS_KEY[status.status.toLowerCase()] ? t(STATUS_KEY[status.status.toLowerCase()]) : status.status)}</p>
      ) : (
        <div class="social-report-form">
          <fieldset class="social-reasons">
            <legend>{t("social.reportWhy")}</legend>
            {REPORT_REASONS.map((r) => (
              <label key={r} class="social-reason">
                <input
                  type="checkbox"
                  checked={reasons.includes(r)}
                  data-testid={`report-reason-${r}`}
                  onChange={(e) => setReasons(e.currentTarget.checked ? [...reasons, r] : reasons.filter((x) => x !== r))}
                />
                {t(REASON_KEY[r])}
              </label>
            ))}
          </fieldset>
          {reasons.includes("stolen") ? (
            <Field id="report-source" label={t("social.reportSource")}>
              <input id="report-source" type="text" value={stolenFrom} onInput={(e) => setStolenFrom(e.currentTarget.value)} />
            </Field>
          ) : null}
          <Field id="report-comment" label={t("social.reportNote")} problem={invalid ? t(invalid) : null}>
            <textarea id="report-comment" rows={3} maxLength={1000} value={comment} onInput={(e) => setComment(e.currentTarget.value)} />
          </Field>
        </div>
      )}
    </Dialog>
  );
}
