// The community pages: news, the social feed, the server catalogue, the
// backend account's profile and the launcher's changelog, one tab each. Each
// tab asks its command when opened and shows the answer or the error.
import { t, type TextKey } from "../../i18n";
import { navigate } from "../../router";
import { News } from "./News";
import { Feed } from "./Feed";
import { Servers } from "./Servers";
import { Profile } from "./Profile";
import { Changelog } from "./Changelog";
import { moveAlongTabs } from "../../components/ui";

export const COMMUNITY_TABS = ["news", "feed", "servers", "profile", "changelog"] as const;
export type CommunityTab = (typeof COMMUNITY_TABS)[number];

const TAB_LABEL: Record<CommunityTab, TextKey> = {
  news: "community.news",
  feed: "community.feed",
  servers: "community.servers",
  profile: "community.profile",
  changelog: "community.changelog",
};

// The tab follows the address, so a link to another tab switches it while
// the page is shown.
export function CommunityPage({ tab }: { tab: string }) {
  const shown: CommunityTab = (COMMUNITY_TABS as readonly string[]).includes(tab) ? (tab as CommunityTab) : "news";
  return (
    <section class="page page-community" aria-labelledby="community-title">
      <header class="page-head">
        <h1 id="community-title">{t("community.title")}</h1>
      </header>
      <div class="tabs" role="tablist" aria-label={t("community.title")} onKeyDown={moveAlongTabs}>
        {COMMUNITY_TABS.map((k) => (
          <button key={k} type="button" role="tab" class={`tab ${shown === k ? "active" : ""}`} aria-selected={shown === k} tabIndex={shown === k ? 0 : -1} data-testid={`community-${k}`} onClick={() => {
            // The tab is part of the address, which the Discord status follows.
            navigate("community", k);
          }}>
            {t(TAB_LABEL[k])}
          </button>
        ))}
      </div>
      <div class="community-body" role="tabpanel">
        {shown === "news" ? <News /> : shown === "feed" ? <Feed /> : shown === "servers" ? <Servers /> : shown === "profile" ? <Profile /> : <Changelog />}
      </div>
    </section>
  );
}
