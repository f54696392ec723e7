import { afterEach, describe, expect, it, vi } from "vitest";
import { announceLanguage, followLanguage } from "./follow";
import type { Language } from "./index";

describe("the console following the language", () => {
  afterEach(() => vi.useRealTimers());

  it("takes a saved language on its next look at the settings, and stops when told", async () => {
    vi.useFakeTimers();
    let saved = "ru-RU";
    const seen: Language[] = [];
    const stop = followLanguage({ read: async () => saved, apply: (l) => seen.push(l), every: 1000 });
    saved = "de-DE";
    await vi.advanceTimersByTimeAsync(1000);
    saved = "xx-XX";
    await vi.advanceTimersByTimeAsync(1000);
    stop();
    saved = "fr-FR";
    await vi.advanceTimersByTimeAsync(3000);
    expect(seen).toEqual(["de-DE", "ru-RU"]);
  });

  it("keeps its language when the settings cannot be read", async () => {
    vi.useFakeTimers();
    const seen: Language[] = [];
    const stop = followLanguage({ read: () => Promise.reject(new Error("gone")), apply: (l) => seen.push(l), every: 500 });
    await vi.advanceTimersByTimeAsync(1500);
    stop();
    expect(seen).toEqual([]);
  });

  it("hears the main window's announcement at once", async () => {
    const seen: Language[] = [];
    const stop = followLanguage({ read: () => new Promise(() => {}), apply: (l) => seen.push(l), every: 60000 });
    announceLanguage("uk-UA");
    await vi.waitFor(() => expect(seen).toEqual(["uk-UA"]));
    stop();
  });
});
