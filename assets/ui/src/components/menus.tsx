// The "⋯" menus are menu buttons: a <details class="menu"> whose summary
// opens a list of role="menuitem" buttons. One is open at a time; a click
// outside, a choice in it, Escape or the focus leaving closes it. From the
// keyboard, Enter, Space or Down open it on its first item and Up on its
// last; in it, Up and Down go round, Home and End go to the ends, and
// Escape gives the focus back to its button.
import type { ComponentChildren, JSX } from "preact";
import { useId, useState } from "preact/hooks";
import { rovedIndex } from "./roving";

type SummaryProps = Omit<JSX.HTMLAttributes<HTMLElement>, "summary" | "class"> & {
  // The classes of the details element and of its button.
  class?: string;
  buttonClass: string;
  summary: ComponentChildren;
  children: ComponentChildren;
};

export function Menu({ class: cls, buttonClass, summary, children, ...rest }: SummaryProps) {
  const id = useId();
  const [open, setOpen] = useState(false);
  return (
    <details class={`menu ${cls ?? ""}`} onToggle={(e) => setOpen((e.currentTarget as HTMLDetailsElement).open)}>
      <summary {...rest} class={buttonClass} id={`${id}-button`} aria-haspopup="menu" aria-expanded={open ? "true" : "false"} aria-controls={`${id}-items`}>
        {summary}
      </summary>
      <div class="menu-items" role="menu" id={`${id}-items`} aria-labelledby={`${id}-button`}>
        {children}
      </div>
    </details>
  );
}

function openMenus(): HTMLDetailsElement[] {
  return [...document.querySelectorAll<HTMLDetailsElement>("details.menu[open]")];
}

function buttonOf(menu: HTMLDetailsElement): HTMLElement | null {
  return menu.querySelector<HTMLElement>(":scope > summary");
}

// The items the keys reach: the enabled ones, in order.
function itemsOf(menu: HTMLDetailsElement): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>("[role=menuitem]")].filter((i) => !(i as HTMLButtonElement).disabled);
}

// A menu closes; the focus it held goes back to its button.
function close(menu: HTMLDetailsElement): void {
  const inside = menu.contains(document.activeElement);
  menu.open = false;
  if (inside) buttonOf(menu)?.focus({ preventScroll: true });
}

function openAt(menu: HTMLDetailsElement, end: "first" | "last"): void {
  menu.open = true;
  const items = itemsOf(menu);
  (end === "first" ? items[0] : items[items.length - 1])?.focus({ preventScroll: true });
}

// The keys on a menu's button.
function onButton(menu: HTMLDetailsElement, button: HTMLElement, e: KeyboardEvent): void {
  if (button.getAttribute("aria-disabled") === "true") return;
  if (e.key === "ArrowDown" || e.key === "ArrowUp" || ((e.key === "Enter" || e.key === " ") && !menu.open)) {
    e.preventDefault();
    openAt(menu, e.key === "ArrowUp" ? "last" : "first");
  } else if ((e.key === "Enter" || e.key === " ") && menu.open) {
    e.preventDefault();
    menu.open = false;
  }
}

// The keys on one of its items.
function onItem(menu: HTMLDetailsElement, item: HTMLElement, e: KeyboardEvent): void {
  const items = itemsOf(menu);
  const at = items.indexOf(item);
  if (!items.length) return;
  const next = rovedIndex(e.key, at, items.length, "ArrowUp", "ArrowDown");
  if (next < 0) return;
  e.preventDefault();
  items[next].focus({ preventScroll: true });
}

if (typeof document !== "undefined") {
  // Bubbling, so a choice's own handler has run before its menu closes.
  document.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    for (const menu of openMenus()) {
      const item = target?.closest("[role=menuitem]");
      if (!target || !menu.contains(target) || (item && menu.contains(item))) close(menu);
    }
  });
  document.addEventListener(
    "toggle",
    (e) => {
      const opened = e.target;
      if (!(opened instanceof HTMLDetailsElement) || !opened.classList.contains("menu") || !opened.open) return;
      for (const menu of openMenus()) if (menu !== opened) menu.open = false;
    },
    true,
  );
  // Tab, or a click elsewhere, takes the focus out: the menu closes behind it.
  document.addEventListener("focusout", (e) => {
    const menu = e.target instanceof Element ? e.target.closest<HTMLDetailsElement>("details.menu[open]") : null;
    const to = e.relatedTarget instanceof Node ? e.relatedTarget : null;
    if (menu && to && !menu.contains(to)) menu.open = false;
  });
  document.addEventListener("keydown", (e) => {
    if (e.defaultPrevented || e.altKey || e.ctrlKey || e.metaKey) return;
    const at = e.target instanceof HTMLElement ? e.target : null;
    const menu = at?.closest<HTMLDetailsElement>("details.menu") ?? null;
    if (e.key === "Escape") {
      const open = openMenus();
      if (!open.length) return;
      // The menu closes, not the dialog or page around it.
      e.preventDefault();
      for (const m of open) close(m);
      return;
    }
    if (!menu || !at) return;
    if (at === buttonOf(menu)) onButton(menu, at, e);
    else if (at.getAttribute("role") === "menuitem" && menu.open) onItem(menu, at, e);
  });
}

// One choice of a menu: the arrows reach it, Tab does not.
export function MenuItem(props: JSX.HTMLAttributes<HTMLButtonElement> & { disabled?: boolean }) {
  return <button type="button" role="menuitem" tabIndex={-1} {...props} />;
}
