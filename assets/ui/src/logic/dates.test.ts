import { describe, expect, it } from "vitest";
import { dateText } from "./dates";

describe("dateText", () => {
  it.each([
    ["ru-RU", "16 дек. 2026 г."],
    ["uk-UA", "16 груд. 2026 р."],
    ["en-US", "Dec 16, 2026"],
    ["de-DE", "16.12.2026"],
    ["es-ES", "16 dic 2026"],
    ["fr-FR", "16 déc. 2026"],
  ] as const)("writes a day in %s", (lang, text) => {
    expect(dateText("2026-12-16", lang)).toBe(text);
  });

  it("shows what is no date as it came", () => {
    expect(dateText("soon", "de-DE")).toBe("soon");
    expect(dateText("", "de-DE")).toBe("");
    expect(dateText(null, "fr-FR")).toBe("");
  });
});
