import "../styles/fonts";
import "../styles/base.css";
import "./console.css";
import { render } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { effect, signal } from "@preact/signals";
import { invoke, listen } from "../ipc/client";
import type { CommonConfig } from "../ipc/types";
import { errorText, language, normalizeLanguage, t } from "../i18n";
import { followLanguage } from "../i18n/follow";
import { ActionButton, Button } from "../components/ui";
import { appendLines, levelOf } from "./lines";

const ROW = 18;
const lines = signal<string[]>([]);
let limit = 1000;

// Listening before the first paint: the game writes from its first moment,
// and the page lives as long as its window.
listen("game:log", (line) => {
  lines.value = appendLines(lines.value, [String(line)], limit);
});
effect(() => {
  document.documentElement.lang = language.value.slice(0, 2);
});

function ConsolePage() {
  const [font, setFont] = useState<{ family?: string; size: number }>({ size: 14 });
  const [query, setQuery] = useState("");
  const [follow, setFollow] = useState(true);
  const [scrollTop, setScrollTop] = useState(0);
  const [height, setHeight] = useState(600);
  const [link, setLink] = useState<string | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const rowHeight = Math.round(font.size * 1.4) || ROW;

  useEffect(() => {
    invoke<CommonConfig>("get_common_config")
      .then((c) => {
        language.value = normalizeLanguage(c.language);
        const s = c.console_settings;
        if (s.rows_limit > 0) limit = s.rows_limit;
        setFont({ family: s.font ?? undefined, size: s.font_size > 0 ? s.font_size : 14 });
      })
      .catch(() => {});
    const stopFollowing = followLanguage({
      read: () => invoke<CommonConfig>("get_common_config").then((c) => c.language),
      apply: (l) => (language.value = l),
    });
    return stopFollowing;
  }, []);

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? lines.value.filter((l) => l.toLowerCase().includes(q)) : lines.value;
  }, [lines.value, query]);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    setHeight(el.clientHeight);
    if (follow) el.scrollTop = el.scrollHeight;
  }, [shown, follow, rowHeight]);

  // Only the rows in view are in the document.
  const first = Math.max(0, Math.floor(scrollTop / rowHeight) - 20);
  const last = Math.min(shown.length, Math.ceil((scrollTop + height) / rowHeight) + 20);

  const onScroll = (e: Event) => {
    const el = e.currentTarget as HTMLDivElement;
    setScrollTop(el.scrollTop);
    const atBottom = el.scrollHeight - el.scrollTop - el.clientHeight < rowHeight * 2;
    if (follow && !atBottom) setFollow(false);
    else if (!follow && atBottom) setFollow(true);
  };

  const copy = async () => {
    try {
      await invoke<null>("plugin:clipboard-manager|write_text", { text: shown.join("\n") });
      setLink(t("con.copied"));
    } catch (e) {
      setLink(errorText(e));
    }
  };
  const upload = async () => {
    try {
      const url = await invoke<string>("upload_logs_to_pastebin", { content: lines.value.join("\n") });
      setLink(url);
    } catch (e) {
      setLink(errorText(e));
    }
  };

  return (
    <div class="console">
      <header class="con-bar">
        <h1 class="sr-only">{t("con.title")}</h1>
        <input type="search" aria-label={t("con.search")} placeholder={t("con.search")} value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        <label class="con-follow"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} /> {t("con.autoscroll")}</label>
        <span class="muted">{t("con.lines", lines.value.length)}</span>
        <span class="con-spacer" />
        <Button onClick={copy} disabled={!shown.length}>{t("con.copy")}</Button>
        <ActionButton action={upload} disabled={!lines.value.length}>{t("con.upload")}</ActionButton>
      </header>
      {link ? <div class="con-link" role="status"><span>{link}</span></div> : null}
      <div class="con-log" ref={box} onScroll={onScroll} role="log" aria-live="off" style={{ fontFamily: font.family ? `"${font.family}", "DejaVu Sans Mono", monospace` : undefined, fontSize: `${font.size}px` }}>
        {shown.length === 0 ? <div class="empty con-empty">{t(lines.value.length ? "con.noMatch" : "con.empty")}</div> : null}
        <div style={{ height: `${shown.length * rowHeight}px`, position: "relative" }}>
          {shown.slice(first, last).map((l, i) => (
            <div class={`con-row lvl-${levelOf(l)}`} key={first + i} style={{ top: `${(first + i) * rowHeight}px`, height: `${rowHeight}px`, lineHeight: `${rowHeight}px` }}>{l}</div>
          ))}
        </div>
      </div>
    </div>
  );
}

render(<ConsolePage />, document.getElementById("app")!);
