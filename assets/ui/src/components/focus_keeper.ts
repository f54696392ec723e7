// Where the focus goes when the page itself takes away the control that held
// it (an update or an import that ends and removes its button, a panel drawn
// anew, a button that goes busy): to the control that stood next to it, else
// to the first one still there around it; never to the page's start, where a
// keyboard player would have to begin again. Components that place the focus
// themselves (menus, the play control) do so before this looks; a dialog
// gives it back to what opened it, so controls inside one are left to it.

const FOCUSABLE =
  'a[href], button, input, select, textarea, summary, [tabindex]:not([tabindex="-1"])';

// Long enough for a component's own effect (run after the frame is drawn) to
// have placed the focus first.
const SETTLE_MS = 120;

interface Held {
  el: HTMLElement;
  around: Element[];
  next: HTMLElement | null;
  previous: HTMLElement | null;
}

let held: Held | null = null;
let pending = false;

function usable(e: Element | null): e is HTMLElement {
  return (
    e instanceof HTMLElement &&
    e.isConnected &&
    !e.matches(":disabled") &&
    !e.closest("[inert], [hidden], [aria-hidden='true']") &&
    e.getClientRects().length > 0
  );
}

function focusables(within: ParentNode): HTMLElement[] {
  return [...within.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(usable);
}

function lost(): boolean {
  const active = document.activeElement;
  return !active || active === document.body || active === document.documentElement || (active as HTMLElement).matches?.(":disabled");
}

function gone(h: Held): boolean {
  return !h.el.isConnected || h.el.matches(":disabled");
}

// The closest usable control around the one that went: in the smallest
// surrounding part that still has one, the first after it (or the last
// before it) where it still stands, else that part's first.
function nearest(h: Held): HTMLElement | null {
  for (const part of [...h.around.filter((a) => a.isConnected), document.body]) {
    const all = focusables(part);
    if (!all.length) continue;
    if (!h.el.isConnected) return all[0];
    const after = all.find((c) => h.el.compareDocumentPosition(c) & Node.DOCUMENT_POSITION_FOLLOWING);
    return after ?? all[all.length - 1];
  }
  return null;
}

function restore(): void {
  pending = false;
  const h = held;
  if (!h || !gone(h) || !lost()) return;
  const near = h.around.find((a) => a.isConnected) ?? document.body;
  const target =
    (usable(h.next) && near.contains(h.next) ? h.next : null) ??
    (usable(h.previous) && near.contains(h.previous) ? h.previous : null) ??
    nearest(h);
  target?.focus({ preventScroll: false });
}

function watch(): void {
  if (!pending && held && gone(held)) {
    pending = true;
    setTimeout(restore, SETTLE_MS);
  }
}

if (typeof document !== "undefined" && typeof MutationObserver !== "undefined") {
  document.addEventListener("focusin", (e) => {
    const el = e.target instanceof HTMLElement ? e.target : null;
    if (!el || el === document.body) return;
    if (el.closest('[role="dialog"], [role="alertdialog"]')) {
      held = null;
      return;
    }
    const all = focusables(document);
    const at = all.indexOf(el);
    const around: Element[] = [];
    for (let a = el.parentElement; a && a !== document.body; a = a.parentElement) around.push(a);
    held = { el, around, next: at >= 0 ? all[at + 1] ?? null : null, previous: at > 0 ? all[at - 1] : null };
  });
  // A control left for nowhere while it stays usable was the player's doing
  // (a click on the page's background): nothing to give back.
  document.addEventListener("focusout", (e) => {
    const from = e.target;
    queueMicrotask(() => {
      if (held && held.el === from && !gone(held) && lost()) held = null;
      else watch();
    });
  });
  new MutationObserver(watch).observe(document.documentElement, {
    childList: true,
    subtree: true,
    attributes: true,
    attributeFilter: ["disabled"],
  });
}
