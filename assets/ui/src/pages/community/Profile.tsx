// The profile tab: the player's own social profile, which they can edit,
// their bookmarks and posts, and the search for other players with the
// service's suggestions.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import { t, type TextKey } from "../../i18n";
import { ActionButton, Button, Field } from "../../components/ui";
import { ErrorState } from "../../components/error";
import { showFailure, toast } from "../../store";
import { pageOf, personOf, profileEdit } from "../../logic/social";
import { SocialProblem, Unconfigured, useSocial } from "./social";
import { PersonHead, PersonRow, PostList, SocialTab } from "./views";

function EditProfile({ done }: { done: () => void }) {
  const { me, setProfile } = useSocial();
  const person = personOf(me.profile);
  const [name, setName] = useState(person.name === person.nickname ? "" : person.name);
  const [bio, setBio] = useState(person.bio);
  const [problem, setProblem] = useState<TextKey | null>(null);
  const save = async () => {
    const edit = profileEdit(name, bio);
    if ("problem" in edit) return setProblem(edit.problem);
    setProblem(null);
    try {
      const saved = await invoke<unknown>("social_update_profile", { profile: edit });
      // A service that answers with no profile keeps what was sent.
      setProfile(saved && typeof saved === "object" ? saved : { ...(me.profile as object), ...edit });
      toast(t("social.profileSaved"));
      done();
    } catch (e) {
      showFailure(e);
    }
  };
  return (
    <form class="skin-panel form-grid" onSubmit={(e) => (e.preventDefault(), void save())} data-testid="profile-edit">
      <h2>{t("social.editProfile")}</h2>
      <Field id="social-display-name" label={t("social.displayName")} problem={problem === "social.nameTooLong" ? t(problem) : null}>
        <input id="social-display-name" type="text" value={name} placeholder={person.nickname} data-testid="profile-edit-name" onInput={(e) => setName(e.currentTarget.value)} />
      </Field>
      <Field id="social-bio" label={t("social.bio")} problem={problem === "social.bioTooLong" ? t(problem) : null}>
        <textarea id="social-bio" rows={4} value={bio} data-testid="profile-edit-bio" onInput={(e) => setBio(e.currentTarget.value)} />
      </Field>
      <div class="row">
        <Button onClick={done}>{t("common.cancel")}</Button>
        <ActionButton variant="primary" action={save} data-testid="profile-edit-save">
          {t("common.save")}
        </ActionButton>
      </div>
    </form>
  );
}

// Players found by a search, or the service's suggestions while none is typed.
function FindPlayers() {
  const [typed, setTyped] = useState("");
  const [q, setQ] = useState("");
  const [found, setFound] = useState<unknown[] | undefined>(undefined);
  const [problem, setProblem] = useState<unknown>(null);
  const load = async () => {
    setProblem(null);
    setFound(undefined);
    try {
      const answer = q ? await invoke<unknown>("social_search_profiles", { q, limit: 20 }) : await invoke<unknown>("social_suggested_profiles", { limit: 8 });
      setFound(pageOf(answer).items);
    } catch (e) {
      setProblem(e);
    }
  };
  useEffect(() => void load(), [q]);
  return (
    <section class="skin-panel" aria-labelledby="social-find">
      <h2 id="social-find">{t("social.findPlayers")}</h2>
      <form class="row social-search" role="search" onSubmit={(e) => (e.preventDefault(), setQ(typed.trim()))}>
        <input type="search" value={typed} aria-label={t("social.searchPlayers")} placeholder={t("social.searchPlayers")} data-testid="people-search" onInput={(e) => setTyped(e.currentTarget.value)} />
        <Button type="submit">{t("social.search")}</Button>
      </form>
      <h3 class="social-subheading">{q ? t("social.foundPlayers") : t("social.suggested")}</h3>
      {problem ? (
        <SocialProblem error={problem} retry={() => void load()} />
      ) : found === undefined ? (
        <p class="muted" role="status">{t("common.loading")}</p>
      ) : !found.length ? (
        <p class="muted">{t(q ? "social.nobodyFound" : "social.noSuggestions")}</p>
      ) : (
        <ul class="community-list" role="list" data-testid={q ? "people-found" : "people-suggested"}>
          {found.map((p, i) => (
            <PersonRow key={personOf(p).nickname || i} raw={p} />
          ))}
        </ul>
      )}
    </section>
  );
}

function MyProfile() {
  const { me, reloadMe, open } = useSocial();
  const [editing, setEditing] = useState(false);
  if (me.state === "loading") return <p class="muted" role="status">{t("common.loading")}</p>;
  if (me.state === "unconfigured") return <Unconfigured />;
  if (me.state === "out") return <ErrorState error={me.problem} retry={reloadMe} />;
  if (me.state === "unknown") return <SocialProblem error={me.problem} retry={reloadMe} />;
  return (
    <div class="social-columns">
      <div class="social-main">
        {editing ? (
          <EditProfile done={() => setEditing(false)} />
        ) : (
          <PersonHead person={personOf(me.profile)}>
            <Button onClick={() => setEditing(true)} data-testid="profile-edit-open">
              {t("social.editProfile")}
            </Button>
            <Button onClick={() => open({ kind: "bookmarks" })} data-testid="profile-bookmarks">
              {t("social.bookmarks")}
            </Button>
          </PersonHead>
        )}
        <h2 class="social-heading">{t("social.myPosts")}</h2>
        {me.nickname ? <PostList query={{ author: me.nickname }} empty="social.noPosts" testid="my-posts" /> : null}
      </div>
      <FindPlayers />
    </div>
  );
}

export function Profile() {
  return (
    <SocialTab>
      <MyProfile />
    </SocialTab>
  );
}
