// A news post's body as blocks of plain text and links. The body comes from
// the content service as Markdown or HTML; nothing of it becomes markup in
// the window: headings, paragraphs, list items and links are read out of it
// and everything else is text.

export type Inline = { text: string; url?: string };
export interface Block {
  kind: "heading" | "paragraph" | "item";
  inline: Inline[];
}

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'", nbsp: " " };

function decodeEntities(s: string): string {
  return s.replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m, e: string) => {
    if (e[0] === "#") {
      const code = e[1] === "x" || e[1] === "X" ? parseInt(e.slice(2), 16) : parseInt(e.slice(1), 10);
      return Number.isFinite(code) && code > 0 && code <= 0x10ffff ? String.fromCodePoint(code) : m;
    }
    return ENTITIES[e.toLowerCase()] ?? m;
  });
}

// HTML to the Markdown-like text read below: block ends become blank lines,
// anchors become [text](href), every other tag goes.
function htmlToText(html: string): string {
  return html
    .replace(/<(script|style)\b[\s\S]*?<\/\1\s*>/gi, "")
    .replace(/<br\s*\/?>/gi, "\n")
    .replace(/<h[1-6]\b[^>]*>/gi, "\n\n# ")
    .replace(/<li\b[^>]*>/gi, "\n- ")
    .replace(/<\/(p|div|h[1-6]|ul|ol|li|blockquote|section|article)\s*>/gi, "\n\n")
    .replace(/<a\b[^>]*?\bhref\s*=\s*(?:"([^"]*)"|'([^']*)')[^>]*>([\s\S]*?)<\/a\s*>/gi, (_m, a, b, text) => `[${text.replace(/<[^>]*>/g, "")}](${a ?? b})`)
    .replace(/<[^>]*>/g, "")
    .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, (m) => decodeEntities(m));
}

const isWeb = (url: string) => /^https?:\/\/[^\s/]+/i.test(url);

// Links: [text](url) and bare web addresses. Emphasis marks are dropped.
export function inlineOf(line: string): Inline[] {
  const out: Inline[] = [];
  const push = (text: string, url?: string) => {
    if (!text) return;
    const last = out[out.length - 1];
    if (!url && last && !last.url) last.text += text;
    else out.push(url ? { text, url } : { text });
  };
  const plain = (s: string) => s.replace(/(\*\*|__|`)/g, "").replace(/(^|\s)[*_]([^*_\s][^*_]*?)[*_](?=\s|$|[.,;:!?])/g, "$1$2");
  const re = /!\[([^\]]*)\]\(([^)\s]*)[^)]*\)|\[([^\]]+)\]\(([^)\s]*)[^)]*\)|(https?:\/\/[^\s<>()]+[^\s<>().,;:!?'"])/gi;
  let at = 0;
  for (let m = re.exec(line); m; m = re.exec(line)) {
    push(plain(line.slice(at, m.index)));
    if (m[1] !== undefined) push(plain(m[1]));
    else if (m[3] !== undefined) push(plain(m[3]), isWeb(m[4]) ? m[4] : undefined);
    else push(m[5], m[5]);
    at = m.index + m[0].length;
  }
  push(plain(line.slice(at)));
  return out;
}

export function bodyBlocks(body: string): Block[] {
  const text = /<\/?[a-z][a-z0-9]*\b[^>]*>/i.test(body) ? htmlToText(body) : decodeEntities(body);
  const blocks: Block[] = [];
  let para: string[] = [];
  const flush = () => {
    const joined = para.join(" ").replace(/\s+/g, " ").trim();
    if (joined) blocks.push({ kind: "paragraph", inline: inlineOf(joined) });
    para = [];
  };
  for (const raw of text.replace(/\r\n?/g, "\n").split("\n")) {
    const line = raw.trim();
    const heading = /^#{1,6}\s*(.*)$/.exec(line);
    const item = /^(?:[-*+•]|\d+[.)])\s+(.*)$/.exec(line);
    if (!line || /^(-{3,}|\*{3,}|_{3,})$/.test(line)) flush();
    else if (heading) {
      flush();
      if (heading[1].trim()) blocks.push({ kind: "heading", inline: inlineOf(heading[1].trim()) });
    } else if (item) {
      flush();
      if (item[1].trim()) blocks.push({ kind: "item", inline: inlineOf(item[1].trim()) });
    } else para.push(line.replace(/^>\s?/, ""));
  }
  flush();
  return blocks;
}

// The categories seen so far, each once, in the order first met.
export function mergeCategories(known: readonly string[], items: readonly { category: string }[]): string[] {
  const out = [...known];
  for (const i of items) if (i.category && !out.includes(i.category)) out.push(i.category);
  return out;
}

// The news service writes its posts in Russian and English. A Russian window
// reads them in Russian; every other window, the Ukrainian one too, reads the
// English posts rather than posts in another people's language.
export const newsLocale = (lang: string): "ru" | "en" => (lang === "ru-RU" ? "ru" : "en");
