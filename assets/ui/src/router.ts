import { signal } from "@preact/signals";
import { stopVideos } from "./components/video";

export type Route = "main" | "installations" | "installation" | "import" | "search" | "skins" | "coop" | "community" | "accounts" | "settings";
// The pages of the sidebar; an installation's page opens from its card.
export const NAV_ROUTES = ["main", "installations", "search", "skins", "coop", "community", "accounts", "settings"] as const;
export type NavRoute = (typeof NAV_ROUTES)[number];
const ALL: Route[] = [...NAV_ROUTES, "installation", "import"];

function parse(): { name: Route; param: string } {
  const [name, ...rest] = location.hash.replace(/^#\/?/, "").split("/");
  const param = rest.length ? decodeURIComponent(rest.join("/")) : "";
  return ALL.includes(name as Route) ? { name: name as Route, param } : { name: "main", param: "" };
}

export const route = signal<Route>(parse().name);
// The page's argument: the installation id of "installation", the tab of "community".
export const routeParam = signal<string>(parse().param);
window.addEventListener("hashchange", () => {
  const r = parse();
  if (r.name !== route.value) stopVideos();
  route.value = r.name;
  routeParam.value = r.param;
});

// A page with unsaved edits may hold a departure until the player chooses.
type Guard = () => Promise<boolean>;
let guard: Guard | null = null;
export function guardLeaving(g: Guard): () => void {
  guard = g;
  return () => {
    if (guard === g) guard = null;
  };
}

function hashOf(to: Route, param: string): string {
  return param ? `#/${to}/${encodeURIComponent(param)}` : `#/${to}`;
}

export function navigate(to: Route, param = ""): void {
  // The address too: the signals follow it only once its hashchange has come.
  if (route.value === to && routeParam.value === param && location.hash === hashOf(to, param)) return;
  if (guard && route.value !== to) {
    void guard().then((leave) => leave && go(to, param));
    return;
  }
  go(to, param);
}

function go(to: Route, param: string): void {
  // The page's videos stop before the page goes (components/video.tsx).
  if (to !== route.value) stopVideos();
  const hash = hashOf(to, param);
  if (location.hash !== hash) location.hash = hash;
  route.value = to;
  routeParam.value = param;
}
