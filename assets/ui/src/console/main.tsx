import "../styles/fonts";
import "../styles/base.css";
import "./console.css";
import { render } from "preact";
import { useEffect, useMemo, useRef, useState } from "preact/hooks";
import { effect, signal } from "@preact/signals";
import { invoke, listen } from "../ipc/client";
import type { CommonConfig, GameOutputSnapshot } from "../ipc/types";
import { errorText, language, normalizeLanguage, t } from "../i18n";
import { followLanguage } from "../i18n/follow";
import { ActionButton, Button } from "../components/ui";
import { addEntries, addRun, entryOf, levelOf, NO_OUTPUT, rowsOf, withSnapshot, type Output, type Row } from "./lines";

const ROW = 18;
const output = signal<Output>(NO_OUTPUT);
let limit = 1000;
// Until the launcher's kept output has come, what is heard waits beside it.
let snapshotCame = false;

// Listening before the first paint: the game writes from its first moment,
// and the page lives as long as its window. What the games wrote before the
// page listened comes from the launcher, which keeps it.
listen("game:run", (run) => {
  output.value = addRun(output.value, run);
});
listen("game:log", (payload) => {
  output.value = addEntries(output.value, [entryOf(output.value, payload)], snapshotCame ? limit : Number.MAX_SAFE_INTEGER);
});
invoke<GameOutputSnapshot>("get_game_output")
  .then((s) => {
    snapshotCame = true;
    output.value = withSnapshot(output.value, s, limit);
  })
  .catch(() => {
    snapshotCame = true;
  });
effect(() => {
  document.documentElement.lang = language.value.slice(0, 2);
});

function startText(r: Extract<Row, { kind: "start" }>): string {
  const at = new Date(r.started).toLocaleTimeString(language.value, { hour: "2-digit", minute: "2-digit", second: "2-digit" });
  return t("con.started", r.name, at);
}
function rowText(r: Row): string {
  if (r.kind === "start") return `— ${startText(r)} —`;
  return r.game ? `[${r.game}] ${r.line}` : r.line;
}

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

  const out = output.value;
  const lineCount = out.lines.length;
  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    return q ? rowsOf(out, out.lines.filter((l) => l.line.toLowerCase().includes(q)), false) : rowsOf(out);
  }, [out, query]);
  const shownLines = shown.filter((r) => r.kind === "line").length;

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
      await invoke<null>("plugin:clipboard-manager|write_text", { text: shown.map(rowText).join("\n") });
      setLink(t("con.copied"));
    } catch (e) {
      setLink(errorText(e));
    }
  };
  const upload = async () => {
    try {
      const url = await invoke<string>("upload_logs_to_pastebin", { content: rowsOf(out).map(rowText).join("\n") });
      setLink(url);
    } catch (e) {
      setLink(errorText(e));
    }
  };

  return (
    <main class="console">
      <header class="con-bar">
        <h1 class="sr-only">{t("con.title")}</h1>
        <input type="search" aria-label={t("con.search")} placeholder={t("con.search")} value={query} onInput={(e) => setQuery(e.currentTarget.value)} />
        <label class="con-follow"><input type="checkbox" checked={follow} onChange={(e) => setFollow(e.currentTarget.checked)} /> {t("con.autoscroll")}</label>
        <span class="muted">{t("con.lines", lineCount)}</span>
        <span class="con-spacer" />
        <Button onClick={copy} disabled={!shownLines}>{t("con.copy")}</Button>
        <ActionButton action={upload} disabled={!lineCount}>{t("con.upload")}</ActionButton>
      </header>
      {link ? <div class="con-link" role="status"><span>{link}</span></div> : null}
      <div class="con-log" ref={box} onScroll={onScroll} role="log" aria-live="off" style={{ fontFamily: font.family ? `"${font.family}", "DejaVu Sans Mono", monospace` : undefined, fontSize: `${font.size}px` }}>
        {shownLines === 0 ? <div class="empty con-empty">{t(lineCount ? "con.noMatch" : "con.empty")}</div> : null}
        <div style={{ height: `${shown.length * rowHeight}px`, position: "relative" }}>
          {shown.slice(first, last).map((r, i) => {
            const place = { top: `${(first + i) * rowHeight}px`, height: `${rowHeight}px`, lineHeight: `${rowHeight}px` };
            return r.kind === "start" ? (
              <div class="con-start" key={`s${r.run}`} data-run={r.run} style={place}>{startText(r)}</div>
            ) : (
              <div class={`con-row lvl-${levelOf(r.line)}`} key={first + i} data-run={r.run} data-game={r.game ?? undefined} style={place}>{r.line}</div>
            );
          })}
        </div>
      </div>
    </main>
  );
}

render(<ConsolePage />, document.getElementById("app")!);
