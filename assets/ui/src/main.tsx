import "./styles/fonts";
import "./styles/base.css";
import "./styles/app.css";
import "./components/focus_keeper";
import { render } from "preact";
import { effect } from "@preact/signals";
import { App } from "./app";
import { invoke, listen } from "./ipc/client";
import { language } from "./i18n";
import { navigate } from "./router";
import {
  loadAccounts,
  loadCatalogue,
  loadConfig,
  loadGameStates,
  loadInstallations,
  loadLobby,
  followStartStep,
  offeredLobby,
  started,
  startListening,
} from "./store";

function log(message: string): void {
  invoke("plugin:log|info", { message }).catch(() => {});
}

effect(() => {
  document.documentElement.lang = language.value.slice(0, 2);
});

startListening();
render(<App />, document.getElementById("app")!);

// Data loaded at start-up (installations, versions) is there only after
// "launcher:start"; the settings and accounts are there at once.
function onStarted(): void {
  if (started.value) return;
  started.value = true;
  log("start page: launcher started");
  loadInstallations().catch(() => {});
  loadCatalogue().catch(() => {});
  loadAccounts().catch(() => {});
  void loadGameStates();
  // A link handed over during the start is kept without an announcement.
  takeDeepLink();
}

// A join link waits in the launcher until the page takes it; joining
// itself stays the player's choice.
function takeDeepLink(): void {
  invoke<string | null>("take_pending_deep_link")
    .then((id) => {
      if (!id) return;
      log("start page: took a co-op link");
      offeredLobby.value = id;
      navigate("coop");
    })
    .catch(() => {});
}

loadConfig().catch(() => {});
loadAccounts().catch(() => {});
loadLobby().catch(() => {});
listen("launcher:start", onStarted);
listen("coop:deep_link", takeDeepLink);
invoke<{ step: string; seq: number }>("get_start_step").then(followStartStep).catch(() => {});
invoke<boolean>("has_launcher_start").then((yes) => yes && onStarted()).catch(() => {});
takeDeepLink();
