// A failure where it happened: the plain sentence in the page's language,
// what helps next, and the native text behind "Details" with a copy button.
import type { ComponentChildren } from "preact";
import { createPortal } from "preact/compat";
import { useEffect, useLayoutEffect, useRef, useState } from "preact/hooks";
import { invoke } from "../ipc/client";
import { presented, t } from "../i18n";
import { NETWORK_KINDS, type ErrorKind } from "../i18n/errors";
import { navigate } from "../router";
import { failure, loadAccounts, toast } from "../store";
import { ActionButton, Button, focusBack, focusedControl, topDialog } from "./ui";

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
  sentence,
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
  // What the page says of this failure by its kind, in place of the general
  // sentence of that kind; null keeps that one.
  sentence?: (kind: ErrorKind) => string | null;
}) {
  const given = error !== undefined ? presented(error) : { kind: "key" as const, text: text ?? "", details: null };
  const own = sentence?.(given.kind);
  const p = own ? { ...given, text: own } : given;
  const details = useDetails(p.details);
  if (p.kind === "signIn") return <SignIn text={p.text} then={retry} />;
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
        {details.toggle}
      </div>
      {details.panel}
    </div>
  );
}

// A native text behind "Details": the button that shows it and the text
// with its copy button, each placed where the caller wants it. Nothing
// without a text.
export function useDetails(text: string | null): { toggle: ComponentChildren; panel: ComponentChildren } {
  const [open, setOpen] = useState(false);
  if (!text) return { toggle: null, panel: null };
  const copy = async () => {
    try {
      await invoke<null>("plugin:clipboard-manager|write_text", { text });
      toast(t("err.copied"));
    } catch {
      // Nothing to say: the text stays on screen to be selected.
    }
  };
  return {
    toggle: (
      <Button variant="ghost" aria-expanded={open} onClick={() => setOpen(!open)} data-testid="error-details-toggle">
        {open ? t("err.hideDetails") : t("err.details")}
      </Button>
    ),
    panel: open ? (
      <div class="error-details">
        <pre data-testid="error-details">{text}</pre>
        <Button variant="ghost" onClick={() => void copy()} data-testid="error-copy">{t("err.copy")}</Button>
      </div>
    ) : null,
  };
}

// The element after which a failure of `control` stands: the control's line
// in the nearest container that stacks its children and is wide enough to
// read in. The failure joins that flow and pushes what follows down, so it
// covers no other control.
export function lineOf(control: Element): { container: Element; line: Element } | null {
  let line = control;
  for (let up = control.parentElement; up && up !== document.body; up = up.parentElement) {
    const s = getComputedStyle(up);
    const stacks =
      s.display === "block" || s.display === "flow-root" || (s.display.endsWith("flex") && s.flexDirection.startsWith("column"));
    // Not inside a table's rows nor inside phrasing content.
    const holds = !/^(TABLE|THEAD|TBODY|TFOOT|TR|P|LABEL|BUTTON|A)$/.test(up.tagName);
    if (stacks && holds && up.clientWidth >= 300) return { container: up, line };
    line = up;
  }
  return null;
}

// The failure of the last action, beside the control that started it; it
// stays until dismissed or another page is opened. Without a control on the
// page it stands at the top of the window.
export function FailureHost() {
  const f = failure.value;
  const ref = useRef<HTMLDivElement>(null);
  // Where the failure of that id stands: its slot, or none (the top).
  const [place, setPlace] = useState<{ id: number; slot: HTMLElement | null } | null>(null);
  useLayoutEffect(() => {
    if (!f) return;
    // With a dialog open, the failure stands in it: beside its control in
    // the dialog's body, else between the body and the buttons, where the
    // body scrolls to make room.
    const dialog = topDialog();
    const body = dialog?.querySelector(".dialog-body") ?? null;
    const own = f.control?.isConnected && (!dialog || body?.contains(f.control)) ? f.control : null;
    const at = own ? lineOf(own) : dialog && body ? { container: dialog, line: body } : null;
    if (!at) return setPlace({ id: f.id, slot: null });
    const slot = document.createElement("div");
    slot.className = "failure-slot";
    // Close to its line whatever gap the container leaves, so that it reads
    // as that control's.
    const c = getComputedStyle(at.container);
    const gap = c.display.endsWith("flex") ? parseFloat(c.rowGap) || 0 : 0;
    slot.style.marginTop = `${6 - gap}px`;
    at.container.insertBefore(slot, at.line.nextSibling);
    setPlace({ id: f.id, slot });
    return () => slot.remove();
  }, [f?.id]);
  // Where the focus was before the failure took it: dismissing the failure
  // gives it back there, before the failure leaves the page.
  const back = useRef<HTMLElement | null>(null);
  const dismiss = () => {
    if (ref.current) focusBack(back.current, ref.current);
    failure.value = null;
  };
  useEffect(() => {
    if (!f) return;
    const close = () => (failure.value = null);
    // Escape closes the failure first, and only it: the dialog it stands in
    // stays (heard before the dialog's own keys).
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== "Escape" || e.defaultPrevented) return;
      const inDialog = !!ref.current && !!topDialog()?.contains(ref.current);
      dismiss();
      if (inDialog) e.preventDefault();
    };
    window.addEventListener("keydown", onKey, true);
    window.addEventListener("hashchange", close);
    return () => {
      window.removeEventListener("keydown", onKey, true);
      window.removeEventListener("hashchange", close);
    };
  }, [f?.id]);
  const placed = !!f && place?.id === f.id;
  useEffect(() => {
    const panel = ref.current;
    if (!placed || !panel) return;
    back.current = focusedControl() ?? (f?.control instanceof HTMLElement ? f.control : null);
    panel.scrollIntoView({ block: "nearest" });
    panel.querySelector<HTMLElement>("button")?.focus({ preventScroll: true });
  }, [f?.id, placed]);
  // Until its place is found (before the next paint) nothing shows.
  if (!f || !placed) return null;
  const slot = place?.slot ?? null;
  const panel = (
    <div class={slot ? "failure" : "failure failure-top"} ref={ref} key={f.id} data-testid="failure">
      <ErrorState error={f.error} text={f.text} onDismiss={dismiss} />
    </div>
  );
  return slot ? createPortal(panel, slot) : panel;
}
