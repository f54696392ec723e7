// The feed tab: the backend's social feed.
import { invoke } from "../../ipc/client";
import type { FeedPage } from "../../ipc/types";
import { t } from "../../i18n";
import { Answer, Listing, field, useAnswer } from "./shared";

export function Feed() {
  const a = useAnswer(() => invoke<FeedPage>("social_feed", { query: {} }), []);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.items}
          empty="community.feedEmpty"
          testid="feed-list"
          render={(post, i) => (
            <li key={field(post, "id") || i} class="community-item column">
              <strong>{field(post, "author", "authorNickname", "nickname") || t("community.unknownAuthor")}</strong>
              <p>{field(post, "title", "text", "content", "body")}</p>
            </li>
          )}
        />
      )}
    </Answer>
  );
}
