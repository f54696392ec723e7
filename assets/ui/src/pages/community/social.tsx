// What the feed and profile tabs share: who the player is on the social
// network, the views one opens from another, paged lists, and the calm line
// of a build that has no social service.
import { createContext, type ComponentChildren } from "preact";
import { useCallback, useContext, useEffect, useRef, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { invoke } from "../../ipc/client";
import { presented, t } from "../../i18n";
import { Button, EmptyState } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { showFailure } from "../../store";
import { appendPage, pageOf, personOf, str, type Post } from "../../logic/social";

export type View =
  | { kind: "root" }
  | { kind: "post"; id: string }
  | { kind: "person"; nickname: string }
  | { kind: "people"; nickname: string; which: "followers" | "following" }
  | { kind: "bookmarks" }
  | { kind: "tag"; tag: string };

// The player on the social network: signed in with a nickname, signed out
// (the failure carries the way in), or no social service in this build.
export interface Me {
  state: "loading" | "in" | "out" | "unconfigured" | "unknown";
  nickname: string;
  profile: unknown;
  problem: unknown;
}

export interface Social {
  me: Me;
  reloadMe: () => void;
  setProfile: (profile: unknown) => void;
  open: (v: View) => void;
  back: () => void;
}

export const SocialContext = createContext<Social>({
  me: { state: "loading", nickname: "", profile: null, problem: null },
  reloadMe: () => {},
  setProfile: () => {},
  open: () => {},
  back: () => {},
});
export const useSocial = () => useContext(SocialContext);

export function useMe(): [Me, () => void, (profile: unknown) => void] {
  const [me, setMe] = useState<Me>({ state: "loading", nickname: "", profile: null, problem: null });
  const load = useCallback(async () => {
    try {
      const profile = await invoke<unknown>("social_my_profile");
      setMe({ state: "in", nickname: personOf(profile).nickname, profile, problem: null });
    } catch (e) {
      const kind = presented(e).kind;
      const state = kind === "signIn" || /social\.error\.accountUnavailable/.test(String((e as { value?: unknown })?.value ?? e)) ? "out" : kind === "notConfigured" ? "unconfigured" : "unknown";
      setMe({ state, nickname: "", profile: null, problem: e });
    }
  }, []);
  useEffect(() => void load(), [load]);
  const setProfile = (profile: unknown) => setMe({ state: "in", nickname: personOf(profile).nickname, profile, problem: null });
  return [me, load, setProfile];
}

// Posts changed or deleted in one view, so that every other view shows them so.
export const changedPosts = signal<Record<string, Post>>({});
export const deletedPosts = signal<string[]>([]);
export function notePost(p: Post) {
  if (p.id) changedPosts.value = { ...changedPosts.value, [p.id]: p };
}
export function noteDeleted(id: string) {
  deletedPosts.value = [...deletedPosts.value, id];
}

export function Unconfigured() {
  return (
    <p class="muted social-calm" role="status" data-testid="social-unconfigured">
      {t("social.unconfigured")}
    </p>
  );
}

// A failure of a social list: the calm line when the build has no service,
// the sign-in state when signed out, else the error with a retry.
export function SocialProblem({ error, retry }: { error: unknown; retry: () => void }) {
  if (presented(error).kind === "notConfigured") return <Unconfigured />;
  return <ErrorState error={error} title={t("err.title.community")} retry={retry} />;
}

export const itemKey = (item: unknown) => str(item, "id", "postId", "commentId", "nickname", "uuid", "_id");

// A list the service hands out a page at a time, each page naming the cursor
// of the next; an answer that is late for its request is dropped.
export function usePaged(ask: (cursor?: string) => Promise<unknown>, deps: unknown[]) {
  const [items, setItems] = useState<unknown[] | undefined>(undefined);
  const [next, setNext] = useState<string | null>(null);
  const [problem, setProblem] = useState<unknown>(null);
  const [more, setMore] = useState(false);
  const round = useRef(0);
  const load = useCallback(async () => {
    const mine = ++round.current;
    setProblem(null);
    setItems(undefined);
    try {
      const p = pageOf(await ask());
      if (mine !== round.current) return;
      setItems(p.items);
      setNext(p.next);
    } catch (e) {
      if (mine === round.current) setProblem(e ?? "unknown error");
    }
  }, deps);
  useEffect(() => void load(), [load]);
  const loadMore = async () => {
    if (!next || more) return;
    const mine = round.current;
    setMore(true);
    try {
      const p = pageOf(await ask(next));
      if (mine !== round.current) return;
      setItems((shown) => appendPage(shown ?? [], p.items, itemKey));
      // A service that hands out the same cursor again has no more pages.
      setNext(p.next && p.next !== next ? p.next : null);
    } catch (e) {
      showFailure(e);
    } finally {
      setMore(false);
    }
  };
  return { items, next, problem, load, loadMore, more, setItems };
}

export function PagedList({
  list,
  empty,
  testid,
  render,
}: {
  list: ReturnType<typeof usePaged>;
  empty: string;
  testid: string;
  render: (item: unknown, i: number) => ComponentChildren;
}) {
  if (list.problem) return <SocialProblem error={list.problem} retry={list.load} />;
  if (list.items === undefined) return <p class="muted" role="status">{t("common.loading")}</p>;
  if (!list.items.length) return <EmptyState title={empty} />;
  return (
    <>
      <ul class="community-list" role="list" data-testid={testid}>
        {list.items.map(render)}
      </ul>
      {list.next ? (
        <div class="row pager">
          <Button busy={list.more} onClick={() => void list.loadMore()} data-testid={`${testid}-more`}>
            {t("social.loadMore")}
          </Button>
        </div>
      ) : null}
    </>
  );
}
