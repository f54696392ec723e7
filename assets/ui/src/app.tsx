import { signal } from "@preact/signals";
import { useEffect } from "preact/hooks";
import { t } from "./i18n";
import { invoke, listen } from "./ipc/client";
import { presenceKey } from "./logic/presence";
import { NAV_ROUTES, navigate, route, routeParam, type NavRoute, type Route } from "./router";
import { ConfirmHost, Toasts, confirm } from "./components/ui";
import { SkippedFilesHost } from "./components/skipped";
import { FailureHost } from "./components/error";
import "./components/menus";
import { MainPage } from "./pages/main/MainPage";
import { InstallationsPage } from "./pages/installations/InstallationsPage";
import { InstallationPage } from "./pages/installations/InstallationPage";
import { ImportPage } from "./pages/installations/ImportPage";
import { SearchPage } from "./pages/search/SearchPage";
import { SkinsPage } from "./pages/skins/SkinsPage";
import { CoopPage } from "./pages/coop/CoopPage";
import { CommunityPage } from "./pages/community/CommunityPage";
import { AccountsPage } from "./pages/accounts/AccountsPage";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { config, gameStates, runningGames, started, startStep } from "./store";
import type { TextKey } from "./i18n";

const ICONS: Record<NavRoute, string> = { main: "▶", installations: "▦", search: "⌕", skins: "✦", coop: "⇄", community: "☰", accounts: "☺", settings: "⚙" };
const LABELS: Record<NavRoute, "nav.main" | "nav.installations" | "nav.search" | "nav.skins" | "nav.coop" | "nav.community" | "nav.accounts" | "nav.settings"> = {
  main: "nav.main",
  installations: "nav.installations",
  search: "nav.search",
  skins: "nav.skins",
  coop: "nav.coop",
  community: "nav.community",
  accounts: "nav.accounts",
  settings: "nav.settings",
};

// The sidebar entry a page belongs to.
function section(r: Route): NavRoute {
  return r === "installation" || r === "import" ? "installations" : r;
}

function page(r: Route) {
  switch (r) {
    case "main":
      return <MainPage />;
    case "installations":
      return <InstallationsPage />;
    case "installation":
      return <InstallationPage id={routeParam.value} />;
    case "import":
      return <ImportPage />;
    case "search":
      return <SearchPage />;
    case "skins":
      return <SkinsPage />;
    case "coop":
      return <CoopPage />;
    case "community":
      return <CommunityPage tab={routeParam.value} />;
    case "accounts":
      return <AccountsPage />;
    default:
      return <SettingsPage />;
  }
}

function Sidebar() {
  // Marked from a launch's start until its game has ended.
  const busy = Object.keys(gameStates.value).length > 0 || Object.keys(runningGames.value).length > 0;
  return (
    <nav class="sidebar" aria-label={t("nav.label")}>
      <div class="brand" aria-hidden="true">W</div>
      <ul role="list">
        {NAV_ROUTES.map((r) => (
          <li key={r}>
            <a
              href={`#/${r}`}
              class={`nav-item ${section(route.value) === r ? "active" : ""}`}
              aria-current={section(route.value) === r ? "page" : undefined}
              data-testid={`nav-${r}`}
              onClick={(e) => {
                e.preventDefault();
                navigate(r);
              }}
            >
              <span class="nav-icon" aria-hidden="true">{ICONS[r]}</span>
              <span class="nav-label">{t(LABELS[r])}</span>
              {r === "main" && busy ? <span class="nav-dot" aria-hidden="true" /> : null}
            </a>
          </li>
        ))}
      </ul>
    </nav>
  );
}

// The Discord status follows the page shown; the launcher drops it while
// presence is off. Turning presence on connects anew, which shows the main
// menu's status, so the page's status is sent again after it.
let sent = { key: "", on: false };
function usePresence(r: Route, param: string, on: boolean) {
  useEffect(() => {
    const key = presenceKey(r, param);
    const again = key !== sent.key || (on && !sent.on);
    sent = { key, on };
    if (again) invoke<null>("discord_set_activity", { key }).catch(() => {});
  }, [r, param, on]);
}

// The steps of the start the page can name, by the launcher's names for them.
const START_STEPS: Record<string, TextKey> = {
  versions: "start.wait.versions",
  installations: "start.wait.installations",
  recovery: "start.wait.recovery",
  store: "start.wait.store",
  services: "start.wait.services",
  window: "start.wait.window",
};

// Until "launcher:start" the installations and games are not loaded: in
// place of a page that would look empty, what the start is busy with.
function StartingPage() {
  const step = START_STEPS[startStep.value?.step ?? ""];
  return (
    <section class="page page-starting" aria-labelledby="starting-title">
      <h1 id="starting-title">{t("start.starting")}</h1>
      <p class="starting-step" role="status" data-testid="starting" data-step={startStep.value?.step ?? ""}>
        <span class="spinner" aria-hidden="true" /> {step ? t(step) : t("start.wait.other")}
      </p>
    </section>
  );
}

// The launcher is ending in order: what runs is being cancelled, then the
// window goes.
const ending = signal(false);

// A close of the window while something runs asks first; the launcher waits
// for the answer with the window open.
function EndingHost() {
  useEffect(() => {
    const offAsk = listen("launcher:close_requested", () => {
      void confirm(t("ending.ask"), t("ending.close"), t("ending.keep")).then((close) =>
        invoke<null>("answer_close_request", { close }).catch(() => {}),
      );
    });
    const offEnding = listen("launcher:ending", () => (ending.value = true));
    return () => {
      offAsk();
      offEnding();
    };
  }, []);
  if (!ending.value) return null;
  return (
    <p class="ending-notice" role="status" data-testid="ending-notice">
      <span class="spinner" aria-hidden="true" /> {t("ending.notice")}
    </p>
  );
}

export function App() {
  const r = route.value;
  usePresence(r, routeParam.value, !!config.value?.show_discord);
  const starting = !started.value;
  return (
    <div class="frame">
      <Sidebar />
      <main class="content" id="content" aria-busy={starting}>
        {starting ? <StartingPage /> : page(r)}
      </main>
      <ConfirmHost />
      <EndingHost />
      <SkippedFilesHost />
      <Toasts />
      <FailureHost />
    </div>
  );
}
