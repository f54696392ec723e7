// What the community tabs share: one command's answer with its loading and
// error states, a pager and a list with its empty state.
import { useCallback, useEffect, useState } from "preact/hooks";
import type { ComponentChildren } from "preact";
import { presented, t, type TextKey } from "../../i18n";
import { Button, EmptyState } from "../../components/ui";
import { ErrorState } from "../../components/error";

// One command's answer: loading, the value, or the error text.
export function useAnswer<T>(ask: () => Promise<T>, deps: unknown[]) {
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

export const unconfigured = (problem: unknown): boolean => !!problem && presented(problem).kind === "notConfigured";

// The answer, or why there is none: a build without the service says so in
// one calm line, since trying again cannot help.
export function Answer<T>({
  a,
  children,
  missing = "community.unconfigured",
}: {
  a: { value: T | undefined; problem: unknown; load: () => void };
  children: (v: T) => ComponentChildren;
  missing?: TextKey;
}) {
  if (unconfigured(a.problem))
    return (
      <p class="muted social-calm" role="status" data-testid="community-unconfigured">
        {t(missing)}
      </p>
    );
  if (a.problem) return <ErrorState error={a.problem} title={t("err.title.community")} retry={a.load} />;
  if (a.value === undefined) return <p class="muted" role="status">{t("common.loading")}</p>;
  return <>{children(a.value)}</>;
}

export const text = (v: unknown): string => (typeof v === "string" ? v : typeof v === "number" ? String(v) : "");
export const field = (o: unknown, ...keys: string[]): string => {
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

export function Pager({ page, count, go }: { page: number; count: number; go: (p: number) => void }) {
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
export function Listing<T>({ items, empty, testid, render, pager }: { items: T[]; empty: TextKey; testid: string; render: (item: T, i: number) => ComponentChildren; pager?: ComponentChildren }) {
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
