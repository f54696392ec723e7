// The shared pieces of every page.
import type { ComponentChildren, JSX } from "preact";
import { useEffect, useRef, useState } from "preact/hooks";
import { signal } from "@preact/signals";
import { t } from "../i18n";
import { dismissToast, toasts } from "../store";
import { rovedIndex } from "./roving";

type ButtonProps = JSX.HTMLAttributes<HTMLButtonElement> & {
  variant?: "primary" | "secondary" | "danger" | "ghost";
  busy?: boolean;
  disabled?: boolean;
  type?: "button" | "submit";
};

export function Button({ variant = "secondary", busy, disabled, class: cls, children, type = "button", ...rest }: ButtonProps) {
  return (
    <button
      {...rest}
      type={type}
      class={`btn btn-${variant} ${cls ?? ""}`}
      disabled={disabled || busy}
      aria-busy={busy ? "true" : undefined}
    >
      {busy ? <span class="spinner" aria-hidden="true" /> : null}
      {children}
    </button>
  );
}

// A button that runs an asynchronous action and stays busy until it ends.
export function ActionButton({ action, ...rest }: ButtonProps & { action: () => Promise<unknown> }) {
  const [busy, setBusy] = useState(false);
  return (
    <Button
      {...rest}
      busy={busy}
      onClick={async () => {
        setBusy(true);
        try {
          await action();
        } finally {
          setBusy(false);
        }
      }}
    />
  );
}

export function ProgressBar({ percent, label }: { percent: number; label: string }) {
  return (
    <div class="progress" role="progressbar" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent} aria-label={label}>
      <div class="progress-fill" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function EmptyState({ title, hint, children }: { title: string; hint?: string; children?: ComponentChildren }) {
  return (
    <div class="empty" role="status">
      <div class="empty-mark" aria-hidden="true">◇</div>
      <h2>{title}</h2>
      {hint ? <p class="muted">{hint}</p> : null}
      {children}
    </div>
  );
}

const FOCUSABLE = 'a[href], button:not(:disabled), input:not(:disabled), select:not(:disabled), textarea:not(:disabled), [tabindex]:not([tabindex="-1"])';

function isRadio(e: Element): e is HTMLInputElement {
  return e instanceof HTMLInputElement && e.type === "radio" && !!e.name;
}

// The controls of `root` that Tab reaches, in order: a group that moves its
// focus with the arrows (the rest at tabindex -1) and a set of radios each
// stop once, at their choice.
export function tabStops(root: HTMLElement): HTMLElement[] {
  const all = [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(
    (e) => e.tabIndex >= 0 && !e.closest("[inert]") && e.getClientRects().length > 0,
  );
  return all.filter((e) => {
    if (!isRadio(e)) return true;
    const set = all.filter((o): o is HTMLInputElement => isRadio(o) && o.name === e.name && o.form === e.form);
    return e === (set.find((o) => o.checked) ?? set[0]);
  });
}

// Tab and Shift+Tab go round the dialog's controls and never leave it.
function keepTabInside(dialog: HTMLElement, e: KeyboardEvent): void {
  const stops = tabStops(dialog);
  if (!stops.length) return e.preventDefault();
  const at = stops.findIndex((s) => s.contains(document.activeElement));
  const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : at < 0 || at === stops.length - 1 ? 0 : at + 1;
  e.preventDefault();
  stops[next].focus();
}

// ---- where the focus goes back --------------------------------------------------

// A control and its place: the list item it stands in and that item's
// place in its list, for when the control goes with its item, the dialog it
// stands in, and the Tab stops before and after it, for when it goes with
// the panel it stood in.
interface Place {
  control: HTMLElement;
  list: HTMLElement | null;
  index: number;
  dialog: HTMLElement | null;
  before: HTMLElement | null;
  after: HTMLElement | null;
}

function placeOf(control: HTMLElement): Place {
  const item = control.closest("li");
  const list = item?.parentElement ?? null;
  const dialog = control.closest<HTMLElement>("[role=dialog]");
  // Not the control's own item's: they go with it.
  const own = item ?? control;
  const stops = tabStops(dialog ?? document.body).filter((s) => !own.contains(s) && !s.contains(control));
  const follows = (s: HTMLElement) => !!(control.compareDocumentPosition(s) & Node.DOCUMENT_POSITION_FOLLOWING);
  const after = stops.find(follows) ?? null;
  const before = [...stops].reverse().find((s) => !follows(s)) ?? null;
  return { control, list, index: list && item ? [...list.children].indexOf(item) : -1, dialog, before, after };
}

function canFocus(e: HTMLElement): boolean {
  return e.isConnected && !(e as HTMLButtonElement).disabled && !e.closest("[inert]") && e.getClientRects().length > 0;
}

// What takes the focus for a control that held it: the control itself;
// nothing while it is busy; the button of the menu it was chosen from; the
// first control of its item once it is disabled for good; the item that took
// its item's place in the list, or the nearest before it; else the first control
// of the dialog it stood in; else the Tab stop that followed it, or the one
// before it.
function standIn(p: Place): HTMLElement | null {
  const { control } = p;
  if (canFocus(control)) return control;
  if (control.getAttribute("aria-busy") === "true") return null;
  if (control.isConnected) {
    const summary = control.closest("details")?.querySelector<HTMLElement>(":scope > summary");
    if (summary && canFocus(summary)) return summary;
    const item = control.closest<HTMLElement>("li");
    if (item) return tabStops(item)[0] ?? null;
  } else if (p.list?.isConnected) {
    // The item in its place, else the nearest before it that has a control.
    const items = [...p.list.children] as HTMLElement[];
    for (let i = Math.min(p.index, items.length - 1); i >= 0; --i) {
      const first = tabStops(items[i])[0];
      if (first) return first;
    }
  }
  if (p.dialog?.isConnected) return tabStops(p.dialog)[0] ?? null;
  for (const near of [p.after, p.before]) if (near && canFocus(near)) return near;
  return null;
}

// The control that held the focus last. When the focus falls to the page's
// start because that control went busy, closed with its menu or left with
// its item, it goes to its stand-in as soon as there is one; a pointer
// pressed anywhere lets it go.
let held: Place | null = null;

// No control holds the focus: it is on the page's start, or on a control
// that can no longer take it (disabled, hidden), which the page drops soon.
function lost(): boolean {
  const a = document.activeElement;
  return !a || a === document.body || (a instanceof HTMLElement && !canFocus(a));
}

function giveBack(): void {
  if (!held || !lost()) return;
  const to = standIn(held);
  if (to) to.focus({ preventScroll: true });
}

if (typeof document !== "undefined" && typeof MutationObserver !== "undefined") {
  document.addEventListener("focusin", (e) => e.target instanceof HTMLElement && e.target !== document.body && (held = placeOf(e.target)));
  document.addEventListener("pointerdown", () => (held = null), true);
  let queued = false;
  new MutationObserver(() => {
    if (queued || !held) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      giveBack();
    });
  }).observe(document.documentElement, { childList: true, subtree: true, attributes: true, attributeFilter: ["disabled", "open", "inert"] });
}

// The control that holds the focus, or held it last before it fell.
export function focusedControl(): HTMLElement | null {
  const a = document.activeElement;
  return a instanceof HTMLElement && a !== document.body && canFocus(a) ? a : held?.control ?? null;
}

// Gives the focus back to `control`, or to its stand-in, when it is in the
// `closing` part or lost; a busy control takes it once it is done.
export function focusBack(control: HTMLElement | null, closing: HTMLElement | null): void {
  if (!control) return;
  held = placeOf(control);
  if (lost() || closing?.contains(document.activeElement)) standIn(held)?.focus({ preventScroll: true });
}

// The open dialogs, the top one last: only it takes the keys.
const openDialogs: HTMLElement[] = [];

export function topDialog(): HTMLElement | null {
  return openDialogs[openDialogs.length - 1] ?? null;
}

// Everything beside `keep` and its ancestors is inert until the returned
// function is called: the page behind a modal dialog takes neither the
// pointer nor the focus, nor is it read out.
function inertAround(keep: HTMLElement): () => void {
  const made: HTMLElement[] = [];
  for (let node: HTMLElement | null = keep; node && node !== document.body; node = node.parentElement) {
    for (const sibling of node.parentElement?.children ?? []) {
      // Announcements go on being heard.
      if (sibling === node || !(sibling instanceof HTMLElement) || sibling.inert || sibling.tagName === "SCRIPT" || sibling.hasAttribute("aria-live")) continue;
      sibling.inert = true;
      made.push(sibling);
    }
  }
  return () => made.forEach((e) => (e.inert = false));
}

export function Dialog({
  title,
  onClose,
  children,
  footer,
  wide,
}: {
  title: string;
  onClose: () => void;
  children: ComponentChildren;
  footer?: ComponentChildren;
  wide?: boolean;
}) {
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const previous = focusedControl();
    const dialog = ref.current;
    if (dialog) openDialogs.push(dialog);
    const first = dialog?.querySelector<HTMLElement>("input, select, textarea, button:not(.dialog-x)");
    first?.focus();
    const box = dialog?.closest<HTMLElement>(".backdrop") ?? null;
    const released = box ? inertAround(box) : () => {};
    const onKey = (e: KeyboardEvent) => {
      if (e.defaultPrevented || !dialog || topDialog() !== dialog) return;
      if (e.key === "Escape") {
        e.preventDefault();
        onClose();
      } else if (e.key === "Tab") keepTabInside(dialog, e);
    };
    window.addEventListener("keydown", onKey);
    return () => {
      window.removeEventListener("keydown", onKey);
      const at = dialog ? openDialogs.lastIndexOf(dialog) : -1;
      if (at >= 0) openDialogs.splice(at, 1);
      released();
      focusBack(previous, dialog);
    };
  }, []);
  return (
    <div class="backdrop" onMouseDown={(e) => e.target === e.currentTarget && onClose()}>
      <div class={`dialog ${wide ? "dialog-wide" : ""}`} role="dialog" aria-modal="true" aria-label={title} ref={ref}>
        <header class="dialog-head">
          <h2>{title}</h2>
          <button type="button" class="dialog-x" aria-label={t("common.close")} onClick={onClose}>
            ×
          </button>
        </header>
        <div class="dialog-body">{children}</div>
        {footer ? <footer class="dialog-foot">{footer}</footer> : null}
      </div>
    </div>
  );
}

// Destructive actions ask first: confirm(text, action) resolves to the
// choice; the button says what it does ("Delete"), not "Confirm". `keep`
// names the other choice where a plain "Cancel" would read as the action's
// own word ("Cancel it and close" beside "Cancel").
interface Pending {
  text: string;
  action?: string;
  keep?: string;
  resolve: (yes: boolean) => void;
}
const pending = signal<Pending | null>(null);

export function confirm(text: string, action?: string, keep?: string): Promise<boolean> {
  return new Promise((resolve) => {
    pending.value = { text, action, keep, resolve };
  });
}

export function ConfirmHost() {
  const p = pending.value;
  if (!p) return null;
  const done = (yes: boolean) => {
    pending.value = null;
    p.resolve(yes);
  };
  return (
    <Dialog
      title={t("confirm.title")}
      onClose={() => done(false)}
      footer={
        <>
          <Button onClick={() => done(false)} data-testid="confirm-no">{p.keep ?? t("common.cancel")}</Button>
          <Button variant="danger" onClick={() => done(true)} data-testid="confirm-yes">
            {p.action ?? t("common.confirm")}
          </Button>
        </>
      }
    >
      <p>{p.text}</p>
    </Dialog>
  );
}

export function Toasts() {
  return (
    <div class="toasts" aria-live="polite">
      {toasts.value.map((x) => (
        <div key={x.id} class={`toast toast-${x.kind}`} role={x.kind === "error" ? "alert" : "status"}>
          <span>{x.text}</span>
          <button type="button" class="toast-x" aria-label={t("toast.dismiss")} onClick={() => dismissToast(x.id)}>
            ×
          </button>
        </div>
      ))}
    </div>
  );
}

export function Field({
  label,
  problem,
  hint,
  children,
  id,
}: {
  label: string;
  problem?: string | null;
  hint?: string;
  children: ComponentChildren;
  id: string;
}) {
  return (
    <div class={`field ${problem ? "field-bad" : ""}`}>
      <label for={id}>{label}</label>
      {children}
      {problem ? (
        <div class="field-problem" role="alert" id={`${id}-problem`}>
          {problem}
        </div>
      ) : hint ? (
        <div class="field-hint">{hint}</div>
      ) : null}
    </div>
  );
}

export function Toggle({
  id,
  label,
  checked,
  onChange,
  hideLabel,
  disabled,
  testid,
}: {
  id: string;
  label: string;
  checked: boolean;
  onChange: (v: boolean) => void;
  hideLabel?: boolean;
  disabled?: boolean;
  testid?: string;
}) {
  return (
    <label class="toggle" for={id} title={hideLabel ? label : undefined}>
      <input id={id} type="checkbox" role="switch" checked={checked} disabled={disabled} data-testid={testid} onChange={(e) => onChange(e.currentTarget.checked)} />
      <span class="toggle-track" aria-hidden="true" />
      <span class={hideLabel ? "sr-only" : undefined}>{label}</span>
    </label>
  );
}

// The letters of a name on a coloured tile, where no picture exists.
export function Initials({ name, size = 40 }: { name: string; size?: number }) {
  const letters = name.trim().slice(0, 2).toUpperCase() || "?";
  let hash = 0;
  for (const ch of name) hash = (hash * 31 + ch.codePointAt(0)!) >>> 0;
  return (
    <span class="initials" aria-hidden="true" style={{ width: size, height: size, background: `hsl(${hash % 360} 45% 30%)` }}>
      {letters}
    </span>
  );
}

// The arrow keys, Home and End move along a row of tabs (the element with
// role="tablist" that has this handler) and choose the tab they reach.
export function moveAlongTabs(e: KeyboardEvent): void {
  const list = e.currentTarget as HTMLElement;
  const tabs = [...list.querySelectorAll<HTMLElement>('[role="tab"]')];
  const at = tabs.indexOf(document.activeElement as HTMLElement);
  if (at < 0) return;
  const next = rovedIndex(e.key, at, tabs.length, "ArrowLeft", "ArrowRight");
  if (next < 0) return;
  e.preventDefault();
  tabs[next].focus();
  tabs[next].click();
}
