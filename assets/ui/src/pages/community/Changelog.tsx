// The changelog tab: the launcher's releases, a page at a time.
import { useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { LauncherReleasePage } from "../../ipc/types";
import { language, t, type TextKey } from "../../i18n";
import { dateText } from "../../logic/dates";
import { Answer, Listing, Pager, useAnswer } from "./shared";

// The update channels by name in the page's language; a channel this page
// does not know keeps the service's word.
const CHANNEL = new Map<string, TextKey>([
  ["stable", "community.channel.stable"],
  ["beta", "community.channel.beta"],
]);
const channelText = (c: string) => {
  const key = CHANNEL.get(c.trim().toLowerCase());
  return key ? t(key) : c;
};

export function Changelog() {
  const [page, setPage] = useState(1);
  const a = useAnswer(() => invoke<LauncherReleasePage>("get_launcher_releases", { page, pageSize: 10 }), [page]);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.items}
          empty="community.changelogEmpty"
          testid="release-list"
          pager={<Pager page={p.page || page} count={p.page_count} go={setPage} />}
          render={(r) => (
            <li key={`${r.channel}-${r.version}`} class="community-item column">
              <strong>{r.version}</strong> <span class="muted" data-testid="release-channel">{[r.channel ? channelText(r.channel) : "", dateText(r.pub_date?.slice(0, 10), language.value)].filter(Boolean).join(" · ")}</span>
              <pre class="release-notes">{r.notes}</pre>
            </li>
          )}
        />
      )}
    </Answer>
  );
}
