// The servers tab: the server catalogue a page at a time; a server opens its
// details, its rules and the way to join it.
import { useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { ServerPage } from "../../ipc/types";
import { t } from "../../i18n";
import { catalogPaging, serverInfo } from "../../logic/servers";
import { Button, EmptyState } from "../../components/ui";
import { Answer, useAnswer } from "./shared";
import { ServerDetails } from "./ServerDetails";

const SIZE = 20;

function CatalogPager({ index, count, hasNext, go }: { index: number; count: number | null; hasNext: boolean; go: (p: number) => void }) {
  if (index <= 0 && !hasNext) return null;
  return (
    <nav class="row pager" aria-label={t("community.servers")}>
      <Button disabled={index <= 0} onClick={() => go(index - 1)} data-testid="servers-prev">{t("community.prev")}</Button>
      <span class="muted" data-testid="servers-page">{count !== null ? t("community.pageOf", index + 1, count) : t("community.serverPage", index + 1)}</span>
      <Button disabled={!hasNext} onClick={() => go(index + 1)} data-testid="servers-next">{t("community.next")}</Button>
    </nav>
  );
}

export function Servers() {
  const [page, setPage] = useState(0);
  const [open, setOpen] = useState<unknown>(null);
  // The page asked travels with its answer, so the pager never runs ahead of the list.
  const a = useAnswer(() => invoke<ServerPage>("servers_catalog", { page, size: SIZE }).then((p) => ({ p, asked: page })), [page]);
  const go = (p: number) => {
    setPage(Math.max(0, p));
    document.querySelector(".community-body")?.scrollIntoView({ block: "start" });
  };
  return (
    <>
      <Answer a={a}>
        {({ p, asked }) => {
          const content = Array.isArray(p?.content) ? p.content : [];
          const paging = catalogPaging(p?.page, content.length, SIZE, asked);
          const pager = <CatalogPager index={asked} count={paging.count} hasNext={paging.hasNext} go={go} />;
          if (!content.length)
            return (
              <>
                <EmptyState title={t("community.serversEmpty")} />
                {pager}
              </>
            );
          return (
            <>
              <ul class="community-list" role="list" data-testid="server-list">
                {content.map((s, i) => {
                  const info = serverInfo(s);
                  const label = info.name || info.address;
                  return (
                    <li key={info.id || i} class="community-item server-row" data-testid="server-row">
                      <div class="news-text server-text">
                        <strong class="server-name">{label}</strong>
                        <span class="muted">{[info.address, info.versions.slice(0, 3).join(", ")].filter(Boolean).join(" · ")}</span>
                        {info.description ? <p class="server-summary">{info.description}</p> : null}
                      </div>
                      <Button
                        class="server-open"
                        disabled={!info.id}
                        onClick={() => setOpen(s)}
                        aria-label={t("community.serverOpen", label)}
                        data-testid="server-open"
                      >
                        {t("community.serverDetails")}
                      </Button>
                    </li>
                  );
                })}
              </ul>
              {pager}
            </>
          );
        }}
      </Answer>
      {open ? <ServerDetails listed={open} onClose={() => setOpen(null)} /> : null}
    </>
  );
}
