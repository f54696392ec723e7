import { describe, expect, it } from "vitest";
import { buildTimeText, dateText } from "./dates";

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

describe("buildTimeText", () => {
  it.each([
    ["ru-RU", "17 декабря 2026 г. в 04:41"],
    ["uk-UA", "17 грудня 2026 р. о 04:41"],
    ["en-US", "December 17, 2026 at 4:41 AM"],
    ["de-DE", "17. Dezember 2026 um 04:41"],
    ["es-ES", "17 de diciembre de 2026 a las 4:41"],
    ["fr-FR", "17 décembre 2026 à 04:41"],
  ] as const)("writes the build's time in %s", (lang, text) => {
    expect(buildTimeText("2026-12-17 04:41:48", lang, "UTC")).toBe(text);
  });

  it("reads the time as UTC and shows it in the player's zone", () => {
    expect(buildTimeText("2026-12-17 23:30:00", "de-DE", "Europe/Berlin")).toBe("18. Dezember 2026 um 00:30");
  });

  it("shows a text of another form as it came", () => {
    expect(buildTimeText("Dec 17 2026", "fr-FR")).toBe("Dec 17 2026");
    expect(buildTimeText("2026-13-45 99:00:00", "fr-FR")).toBe("2026-13-45 99:00:00");
    expect(buildTimeText("", "fr-FR")).toBe("");
  });
});
