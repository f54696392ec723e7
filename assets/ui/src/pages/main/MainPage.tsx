import { useEffect, useState } from "preact/hooks";
import { invoke } from "../../ipc/client";
import type { MainMedia, NewsPage } from "../../ipc/types";
import { language, t } from "../../i18n";
import { favouritesFirst } from "../../logic/favourites";
import { loaderText } from "../../logic/play";
import { newsLocale } from "../../logic/news";
import { dateText } from "../../logic/dates";
import { catalogue, catalogueWait, config, currentAccount, currentInstallation, currentInstallationId, gameErrors, installations, toastError } from "../../store";
import { CatalogueWaitNote } from "../../components/catalogue";
import { Button } from "../../components/ui";
import { PageVideo } from "../../components/video";
import { AccountHead } from "../skins/AccountHead";
import { LaunchError, PlayControl, playedText } from "../../components/play";
import { InstallationIcon } from "../../components/icon";
import { navigate } from "../../router";

function Background() {
  const [media, setMedia] = useState<MainMedia | null>(null);
  const [fallback, setFallback] = useState<string | null>(null);
  useEffect(() => {
    // A chosen file that cannot be shown any more gives way to the built-in animation.
    invoke<MainMedia | null>("get_main_media")
      .catch(() => null)
      .then((m) => (m ? setMedia(m) : invoke<string>("get_main_animation").then(setFallback)))
      .catch(() => {});
  }, []);
  if (media?.kind === "image") return <img class="main-bg" src={media.url} alt="" />;
  const src = media?.url ?? fallback;
  if (!src) return <div class="main-bg main-bg-plain" />;
  return <PageVideo key={src} class="main-bg" src={src} autoplay muted loop playsInline aria-hidden="true" />;
}

// The latest news, when this build has a news service that answers; a
// build without one, or no network, shows nothing here.
function LatestNews() {
  const [page, setPage] = useState<NewsPage | null>(null);
  const lang = language.value;
  // The page language is known once the settings are read.
  const ready = config.value !== null;
  useEffect(() => {
    if (!ready) return;
    let live = true;
    invoke<NewsPage>("get_news", { page: 1, pageSize: 3, locale: newsLocale(lang), search: "", categories: [] })
      .then((p) => live && setPage(p))
      .catch(() => live && setPage(null));
    return () => {
      live = false;
    };
  }, [lang, ready]);
  const items = page?.items?.slice(0, 3) ?? [];
  if (!items.length) return null;
  return (
    <aside class="main-news" aria-labelledby="main-news-title" data-testid="main-news">
      <h2 id="main-news-title">{t("community.news")}</h2>
      <ul role="list">
        {items.map((n) => (
          <li key={n.id}>
            <button type="button" class="main-news-item" onClick={() => navigate("community", "news")}>
              <strong>{n.title}</strong>
              <span class="muted small">{dateText(n.creation_date.slice(0, 10), lang)}</span>
            </button>
          </li>
        ))}
      </ul>
      <button type="button" class="link" onClick={() => navigate("community", "news")}>{t("play.allNews")}</button>
    </aside>
  );
}

function PlayButton() {
  const inst = currentInstallation.value;
  if (inst) return <PlayControl inst={inst} />;
  return (
    <div class="play-box" data-testid="play-state" data-state="Idle">
      <Button variant="primary" class="play-btn" disabled data-testid="play">
        {t("main.play")}
      </Button>
    </div>
  );
}

export function MainPage() {
  const inst = currentInstallation.value;
  const account = currentAccount.value;
  const select = async (id: string) => {
    try {
      await invoke<null>("set_current_installation", { installation: id });
      currentInstallationId.value = id;
    } catch (e) {
      toastError(e);
    }
  };
  return (
    <section class="page page-main" aria-labelledby="main-title">
      <Background />
      <div class="main-shade" />
      <h1 id="main-title" class="sr-only">{t("nav.main")}</h1>
      <LatestNews />
      <div class="main-errors">
        {gameErrors.value.map((f) => (
          <LaunchError key={f.key} failure={f} />
        ))}
      </div>
      <div class="main-bar">
        <div class="main-inst">
          {inst ? (
            <>
              <InstallationIcon icon={inst.icon} name={inst.name} size={56} />
              <div class="main-inst-text">
                <label class="sr-only" for="main-switch">{t("main.switch")}</label>
                {/* The select's own box cannot cut a long name with an ellipsis: the
                    name is drawn over it and the select stays clickable on top. */}
                <div class="main-switch-box">
                  <span class="main-switch-name" aria-hidden="true" title={inst.name}>{inst.name}</span>
                  <select id="main-switch" class="main-switch" value={inst.id} onChange={(e) => select(e.currentTarget.value)} data-testid="main-installation-switch">
                    {favouritesFirst(installations.value).map(({ item: i }) => (
                      <option value={i.id} key={i.id}>{i.favourite ? `★ ${i.name}` : i.name}</option>
                    ))}
                  </select>
                </div>
                <span class="sr-only" data-testid="main-installation">{inst.name}</span>
                <div class="muted main-inst-meta">
                  {inst.version} · {loaderText(inst.modloader) ?? t("main.vanilla")}
                </div>
                <div class="muted small main-inst-meta" data-testid="main-played">{playedText(inst)}</div>
              </div>
            </>
          ) : !catalogue.value && catalogueWait.value ? (
            // A first start: nothing to create an installation from yet.
            <div class="main-inst-text">
              <CatalogueWaitNote wait={catalogueWait.value} />
            </div>
          ) : (
            <div class="main-inst-text">
              <div class="main-inst-name">{t("main.noInstallation")}</div>
              <button type="button" class="link" onClick={() => navigate("installations")}>{t("main.createFirst")}</button>
            </div>
          )}
        </div>
        <PlayButton />
        <div class="main-account">
          {account ? (
            <>
              <AccountHead account={account} size={40} />
              <div>
                <div class="muted small">{t("main.account")}</div>
                <div data-testid="main-account">{account.username}</div>
              </div>
            </>
          ) : (
            <div>
              <div class="muted small">{t("main.noAccount")}</div>
              <button type="button" class="link" onClick={() => navigate("accounts")}>{t("main.addAccount")}</button>
            </div>
          )}
        </div>
      </div>
    </section>
  );
}
