import { signal } from "@preact/signals";

export type Route = "main" | "installations" | "accounts" | "settings";
export const ROUTES: Route[] = ["main", "installations", "accounts", "settings"];

function fromHash(): Route {
  const name = location.hash.replace(/^#\/?/, "") as Route;
  return ROUTES.includes(name) ? name : "main";
}

export const route = signal<Route>(fromHash());
window.addEventListener("hashchange", () => (route.value = fromHash()));

export function navigate(to: Route): void {
  if (route.value === to) return;
  location.hash = `#/${to}`;
  route.value = to;
}
