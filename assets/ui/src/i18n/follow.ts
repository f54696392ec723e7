// The console window follows the language chosen in the main window at
// once: the main window announces a saved language on a channel both pages
// share, and the console also reads the settings again when it comes into
// view and every few seconds, should the channel not reach it.
import { normalizeLanguage, type Language } from "./index";

const CHANNEL = "wrenfold:language";

function channel(): BroadcastChannel | null {
  try {
    return typeof BroadcastChannel === "undefined" ? null : new BroadcastChannel(CHANNEL);
  } catch {
    return null;
  }
}

export function announceLanguage(lang: string): void {
  const c = channel();
  if (!c) return;
  c.postMessage(lang);
  c.close();
}

export interface Follow {
  read: () => Promise<string | null | undefined>;
  apply: (lang: Language) => void;
  every?: number;
}

// Applies the saved language whenever it may have changed; returns the stop.
export function followLanguage({ read, apply, every = 2000 }: Follow): () => void {
  let stopped = false;
  const reread = () => {
    read()
      .then((v) => {
        if (!stopped && v) apply(normalizeLanguage(v));
      })
      .catch(() => {});
  };
  const c = channel();
  if (c) c.onmessage = (e: MessageEvent) => typeof e.data === "string" && !stopped && apply(normalizeLanguage(e.data));
  const onView = () => {
    if (typeof document === "undefined" || document.visibilityState !== "hidden") reread();
  };
  const hasWindow = typeof window !== "undefined";
  if (hasWindow) {
    window.addEventListener("focus", onView);
    document.addEventListener("visibilitychange", onView);
  }
  const timer = setInterval(onView, every);
  return () => {
    stopped = true;
    clearInterval(timer);
    c?.close();
    if (hasWindow) {
      window.removeEventListener("focus", onView);
      document.removeEventListener("visibilitychange", onView);
    }
  };
}
