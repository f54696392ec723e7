import { describe, expect, it } from "vitest";
import { bodyBlocks, inlineOf, mergeCategories, newsLocale } from "./news";

describe("news bodies", () => {
  it("read Markdown into headings, paragraphs, items and links", () => {
    const blocks = bodyBlocks("# Update **2.0**\n\nFixed the\nsign-in. See [notes](https://wren.test/n).\n\n- one\n- two [bad](javascript:alert`1`)\n\n![pic](https://x/p.png)");
    expect(blocks).toEqual([
      { kind: "heading", inline: [{ text: "Update 2.0" }] },
      { kind: "paragraph", inline: [{ text: "Fixed the sign-in. See " }, { text: "notes", url: "https://wren.test/n" }, { text: "." }] },
      { kind: "item", inline: [{ text: "one" }] },
      { kind: "item", inline: [{ text: "two bad" }] },
      { kind: "paragraph", inline: [{ text: "pic" }] },
    ]);
  });

  it("keep HTML as text only: tags go, anchors stay links, scripts vanish", () => {
    const blocks = bodyBlocks('<h2>New</h2><p>A &amp; B<br>next <a href="https://wren.test" onclick="x()">site</a></p><script>alert(1)</script><ul><li>x</li></ul><img src=x onerror=alert(1)>');
    expect(blocks).toEqual([
      { kind: "heading", inline: [{ text: "New" }] },
      { kind: "paragraph", inline: [{ text: "A & B next " }, { text: "site", url: "https://wren.test" }] },
      { kind: "item", inline: [{ text: "x" }] },
    ]);
    expect(JSON.stringify(bodyBlocks("<b>&lt;script&gt;</b>"))).toBe(JSON.stringify([{ kind: "paragraph", inline: [{ text: "<script>" }] }]));
  });

  it("turn bare web addresses into links, without the sentence's stop", () => {
    expect(inlineOf("Go to https://wren.test/a?b=1. Now")).toEqual([{ text: "Go to " }, { text: "https://wren.test/a?b=1", url: "https://wren.test/a?b=1" }, { text: ". Now" }]);
    expect(bodyBlocks("")).toEqual([]);
  });
});

describe("news filters", () => {
  it("gather categories once each, in the order met", () => {
    expect(mergeCategories(["updates"], [{ category: "events" }, { category: "" }, { category: "updates" }, { category: "events" }])).toEqual(["updates", "events"]);
  });

  it.each([
    ["ru-RU", "ru"],
    ["en-US", "en"],
    ["es-ES", "en"],
    ["de-DE", "en"],
    ["fr-FR", "en"],
    ["uk-UA", "en"],
  ] as const)("asks for the posts a %s window reads", (lang, locale) => {
    expect(newsLocale(lang)).toBe(locale);
  });
});
