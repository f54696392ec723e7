import { t } from "./i18n";
import { navigate, route, ROUTES, type Route } from "./router";
import { ConfirmHost, Toasts } from "./components/ui";
import { MainPage } from "./pages/main/MainPage";
import { InstallationsPage } from "./pages/installations/InstallationsPage";
import { AccountsPage } from "./pages/accounts/AccountsPage";
import { SettingsPage } from "./pages/settings/SettingsPage";
import { gameStates } from "./store";

const ICONS: Record<Route, string> = { main: "▶", installations: "▦", accounts: "☺", settings: "⚙" };
const LABELS: Record<Route, "nav.main" | "nav.installations" | "nav.accounts" | "nav.settings"> = {
  main: "nav.main",
  installations: "nav.installations",
  accounts: "nav.accounts",
  settings: "nav.settings",
};

function Sidebar() {
  const busy = Object.keys(gameStates.value).length > 0;
  return (
    <nav class="sidebar" aria-label={t("nav.label")}>
      <div class="brand" aria-hidden="true">W</div>
      <ul role="list">
        {ROUTES.map((r) => (
          <li key={r}>
            <a
              href={`#/${r}`}
              class={`nav-item ${route.value === r ? "active" : ""}`}
              aria-current={route.value === r ? "page" : undefined}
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

export function App() {
  const r = route.value;
  return (
    <div class="frame">
      <Sidebar />
      <main class="content" id="content">
        {r === "main" ? <MainPage /> : r === "installations" ? <InstallationsPage /> : r === "accounts" ? <AccountsPage /> : <SettingsPage />}
      </main>
      <ConfirmHost />
      <Toasts />
    </div>
  );
}
