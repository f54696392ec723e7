// A failure where it happened: the plain sentence in the page's language,
// what helps next, and the native text behind "Details" with a copy button.
import type { ComponentChildren } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc/client";
import { presented, t } from "../i18n";
import { NETWORK_KINDS } from "../i18n/errors";
import { navigate } from "../router";
import { failure, loadAccounts, toast } from "../store";
import { ActionButton, Button } from "./ui";

// Not being signed in to the launcher account is no failure: the way in is
// offered, and what needed it is asked again once signed in.
function SignIn({ text, then }: { text: string; then?: () => void }) {
  const [failure, setFailure] = useState<unknown>(null);
  const signIn = async () => {
    setFailure(null);
    try {
      await invoke<unknown>("wrenfold_login");
      await loadAccounts().catch(() => {});
      then?.();
    } catch (e) {
      setFailure(e);
    }
  };
  return (
    <div class="sign-in-state" role="status" data-testid="sign-in-state">
      <p>{text}</p>
      <p class="muted">{t("err.signIn.hint")}</p>
      <ActionButton variant="primary" action={signIn} data-testid="sign-in">{t("err.signIn.button")}</ActionButton>
      {failure ? <ErrorState error={failure} /> : null}
    </div>
  );
}

export function ErrorState({
  error,
  text,
  title,
  retry,
  onDismiss,
  children,
  testid,
}: {
  // The rejected answer as it came, or `text`, a sentence of the page's own.
  error?: unknown;
  text?: string;
  title?: string;
  retry?: () => void;
  onDismiss?: () => void;
  // More ways out, beside "Try again".
  children?: ComponentChildren;
  testid?: string;
}) {
  const [open, setOpen] = useState(false);
  const p = error !== undefined ? presented(error) : { kind: "key" as const, text: text ?? "", details: null };
  if (p.kind === "signIn") return <SignIn text={p.text} then={retry} />;
  const copy = async () => {
    try {
      await invoke<null>("plugin:clipboard-manager|write_text", { text: p.details ?? "" });
      toast(t("err.copied"));
    } catch {
      // Nothing to say: the text stays on screen to be selected.
    }
  };
  return (
    <div class="error-state" role="alert" data-kind={p.kind} data-testid={testid ?? "error"}>
      <div class="error-head">
        <strong>{title ?? t("common.error")}</strong>
        {onDismiss ? (
          <button type="button" class="toast-x" aria-label={t("toast.dismiss")} onClick={onDismiss}>
            ×
          </button>
        ) : null}
      </div>
      <p class="error-text" data-testid="error-text">{p.text}</p>
      <div class="row error-actions">
        {retry ? <Button onClick={retry} data-testid="error-retry">{t("common.retry")}</Button> : null}
        {NETWORK_KINDS.includes(p.kind) ? (
          <Button variant="ghost" onClick={() => navigate("settings", "network")} data-testid="error-network">{t("err.networkSettings")}</Button>
        ) : null}
        {children}
        {p.details ? (
          <Button variant="ghost" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="error-details-toggle">
            {open ? t("err.hideDetails") : t("err.details")}
          </Button>
        ) : null}
      </div>
      {open && p.details ? (
        <div class="error-details">
          <pre data-testid="error-details">{p.details}</pre>
          <Button variant="ghost" onClick={() => void copy()} data-testid="error-copy">{t("err.copy")}</Button>
        </div>
      ) : null}
    </div>
  );
}

// The failure of the last action, beside the control that started it; it
// stays until dismissed or another page is opened.
export function FailureHost() {
  const f = failure.value;
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!f) return;
    const close = () => (failure.value = null);
    const onKey = (e: KeyboardEvent) => e.key === "Escape" && close();
    window.addEventListener("keydown", onKey);
    window.addEventListener("hashchange", close);
    ref.current?.querySelector<HTMLElement>("button")?.focus({ preventScroll: true });
    return () => {
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("hashchange", close);
    };
  }, [f?.id]);
  if (!f) return null;
  const width = Math.min(520, window.innerWidth - 16);
  const a = f.anchor;
  const style: Record<string, string> = { width: `${width}px` };
  if (!a) {
    style.left = `${Math.max(8, (window.innerWidth - width) / 2)}px`;
    style.top = "16px";
  } else {
    style.left = `${Math.min(Math.max(8, a.left), window.innerWidth - width - 8)}px`;
    // Below the control, or above it when it sits low in the window.
    if (a.bottom < window.innerHeight * 0.6) style.top = `${a.bottom + 6}px`;
    else style.bottom = `${window.innerHeight - a.top + 6}px`;
  }
  return (
    <div class="failure" style={style} ref={ref} key={f.id} data-testid="failure">
      <ErrorState error={f.error} text={f.text} onDismiss={() => (failure.value = null)} />
    </div>
  );
}
