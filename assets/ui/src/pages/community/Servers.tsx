// The servers tab: the server catalogue.
import { invoke } from "../../ipc/client";
import type { ServerPage } from "../../ipc/types";
import { Answer, Listing, field, useAnswer } from "./shared";

export function Servers() {
  const a = useAnswer(() => invoke<ServerPage>("servers_catalog", { page: 0, size: 20 }), []);
  return (
    <Answer a={a}>
      {(p) => (
        <Listing
          items={p.content}
          empty="community.serversEmpty"
          testid="server-list"
          render={(s, i) => (
            <li key={field(s, "id") || i} class="community-item">
              <div class="news-text">
                <strong>{field(s, "name", "title")}</strong>
                <span class="muted">{field(s, "address", "ip", "host")}</span>
                <p>{field(s, "description", "shortDescription")}</p>
              </div>
            </li>
          )}
        />
      )}
    </Answer>
  );
}
