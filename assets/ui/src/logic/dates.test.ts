import { describe, expect, it } from "vitest";
import { buildTimeText, dateText } from "./dates";

// The words and punctuation between a date's parts come from the ICU data of
// whatever runs the test (Debian's Node and the bundled one differ, e.g.
// "a las" or a comma in Spanish), so a case names the parts that must stand in
// the text, in this order, and the month as the language writes it.
function expectParts(text: string, parts: readonly string[]) {
  let from = 0;
  for (const part of parts) {
    const at = text.indexOf(part, from);
    expect(at, `"${part}" after position ${from} in "${text}"`).toBeGreaterThanOrEqual(0);
    from = at + part.length;
  }
}

describe("dateText", () => {
  it.each([
    ["ru-RU", ["16", "дек", "2026"]],
    ["uk-UA", ["16", "груд", "2026"]],
    ["en-US", ["Dec", "16", "2026"]],
    ["de-DE", ["16", "12", "2026"]],
    ["es-ES", ["16", "dic", "2026"]],
    ["fr-FR", ["16", "déc", "2026"]],
  ] as const)("writes a day in %s", (lang, parts) => {
    const text = dateText("2026-12-16", lang);
    expectParts(text, parts);
    // A day, not a moment: no time of day.
    expect(text).not.toMatch(/\d:\d\d/);
  });

  it("shows what is no date as it came", () => {
    expect(dateText("soon", "de-DE")).toBe("soon");
    expect(dateText("", "de-DE")).toBe("");
    expect(dateText(null, "fr-FR")).toBe("");
  });
});

describe("buildTimeText", () => {
  it.each([
    ["ru-RU", ["17", "декабря", "2026", "04:41"]],
    ["uk-UA", ["17", "грудня", "2026", "04:41"]],
    ["en-US", ["December", "17", "2026", "4:41"]],
    ["de-DE", ["17", "Dezember", "2026", "04:41"]],
    ["es-ES", ["17", "diciembre", "2026", "4:41"]],
    ["fr-FR", ["17", "décembre", "2026", "04:41"]],
  ] as const)("writes the build's time in %s", (lang, parts) => {
    const text = buildTimeText("2026-12-17 04:41:48", lang, "UTC");
    expectParts(text, parts);
    // Minutes, no seconds.
    expect(text).not.toContain("41:48");
  });

  it("reads the time as UTC and shows it in the player's zone", () => {
    expectParts(buildTimeText("2026-12-17 23:30:00", "de-DE", "Europe/Berlin"), ["18", "Dezember", "2026", "00:30"]);
  });

  it("shows a text of another form as it came", () => {
    expect(buildTimeText("Dec 17 2026", "fr-FR")).toBe("Dec 17 2026");
    expect(buildTimeText("2026-13-45 99:00:00", "fr-FR")).toBe("2026-13-45 99:00:00");
    expect(buildTimeText("", "fr-FR")).toBe("");
  });
});
