// The "⋯" menus (<details class="menu">) behave as menus: one open at a
// time, closed by a click outside, by a choice in it, or by Escape.
function openMenus(): HTMLDetailsElement[] {
  return [...document.querySelectorAll<HTMLDetailsElement>("details.menu[open]")];
}

if (typeof document !== "undefined") {
  // Bubbling, so a choice's own handler has run before its menu closes.
  document.addEventListener("click", (e) => {
    const target = e.target instanceof Element ? e.target : null;
    for (const menu of openMenus()) {
      const item = target?.closest("[role=menuitem]");
      if (!target || !menu.contains(target) || (item && menu.contains(item))) menu.open = false;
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
    if (e.key === "Escape") for (const menu of openMenus()) menu.open = false;
  });
}

export {};
