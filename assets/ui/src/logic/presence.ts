// The Discord status of each page: the presence translates these keys.
import type { Route } from "../router";

export type PresencePage =
  | "accounts"
  | "communities"
  | "feed"
  | "home"
  | "installationSettings"
  | "installations"
  | "lobby"
  | "news"
  | "servers"
  | "settings";

// The content catalogue fills installations and the skins belong to
// accounts: neither has a status of its own.
const BY_ROUTE: Record<Route, PresencePage> = {
  main: "home",
  installations: "installations",
  installation: "installationSettings",
  import: "installations",
  search: "installations",
  skins: "accounts",
  coop: "lobby",
  community: "communities",
  accounts: "accounts",
  settings: "settings",
};

// The community page opens at its news tab.
const COMMUNITY_TAB = new Map<string, PresencePage>([
  ["", "news"],
  ["news", "news"],
  ["feed", "feed"],
  ["servers", "servers"],
]);

export function presenceKey(route: Route, param: string): string {
  const page = route === "community" ? COMMUNITY_TAB.get(param) ?? "communities" : Object.prototype.hasOwnProperty.call(BY_ROUTE, route) ? BY_ROUTE[route] : "home";
  return `discord.status.${page}`;
}
