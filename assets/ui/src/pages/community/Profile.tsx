// The profile tab: the backend account's own profile.
import { invoke } from "../../ipc/client";
import { t } from "../../i18n";
import { EmptyState } from "../../components/ui";
import { Answer, field, useAnswer } from "./shared";

export function Profile() {
  const a = useAnswer(() => invoke<Record<string, unknown> | null>("social_my_profile"), []);
  return (
    <Answer a={a}>
      {(p) =>
        p ? (
          <div class="skin-panel" data-testid="profile">
            <strong class="profile-name">{field(p, "nickname", "name", "username")}</strong>
            <p>{field(p, "bio", "about", "description")}</p>
          </div>
        ) : (
          <EmptyState title={t("community.profileEmpty")} />
        )
      }
    </Answer>
  );
}
