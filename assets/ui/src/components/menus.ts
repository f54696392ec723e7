// The "⋯" menus (<details class="menu">) behave as menus: one open at a
// time, closed by a click outside, by a choice in it, or by Escape.
function openMenus(): HTMLDetailsElement[] {
  return [...document.querySelectorAll<HTMLDetailsElement>("details.menu[open]")];
}

// A menu closes; the focus it held goes back to its button.
function close(menu: HTMLDetailsElement): void {
  const inside = menu.contains(document.activeElement);
  menu.open = false;
  if (inside) menu.querySelector<HTMLElement>(":scope > summary")?.focus({ preventScroll: true });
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
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") for (const menu of openMenus()) close(menu);
  });
}

export {};
