import { describe, expect, it } from "vitest";
import { NETWORK_KINDS, ofPackArchive, presentError, rawText, scrub } from "./errors";
import { CommandError } from "../ipc/client";
import { translate } from "./index";

// Display texts as the native side words them.
const refusedLaunch =
  "Version manifest: request to http://127.0.0.1:9/1.21.json failed after 2 attempts: " +
  "Version manifest: request failed: Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn't connect to server";

describe("the error presenter", () => {
  it.each([
    [refusedLaunch, "refused", "Could not connect to the server: check your internet connection and the proxy in the network settings, then try again."],
    ["Modrinth search: request failed: Could not resolve host: api.modrinth.com", "unresolved", 'The name "api.modrinth.com" could not be looked up: check the address, your connection and its DNS settings, then try again.'],
    ["Не удалось получить список версий Fabric для 1.21: Fabric meta: request failed: Could not resolve proxy: proxy.lan", "unresolved", 'The name "proxy.lan" could not be looked up: check the address, your connection and its DNS settings, then try again.'],
    ["Version manifest: request failed: Failed to connect to meta.test port 443 after 3 ms: Network is unreachable", "offline", "No internet connection: check your network and try again."],
    ["Failed to download modpack file mods/a.jar: Recv failure: Connection reset by peer", "broken", "The connection to the server broke off: try again; if it keeps happening, check your connection and the proxy in the network settings."],
    ["Version manifest: request failed: the server sent no response", "broken", "The connection to the server broke off: try again; if it keeps happening, check your connection and the proxy in the network settings."],
    ["Java runtime list: request failed: Resolving timed out after 10000 milliseconds", "lookupTimeout", "Looking up a server's name took too long: the DNS server of your network does not answer; check your connection and try again."],
    ["Modrinth search: request failed: the proxy proxy.lan refused the sign-in (407 Proxy Authentication Required): check the proxy's user name and password in the network settings", "proxyRefused", 'The proxy "proxy.lan" refused the sign-in: check its user name and password in the network settings.'],
    ["Modrinth search: request to https://api.modrinth.com/v2/search?query=sodium timed out after 10s", "timeout", "The server took too long to answer: check your connection and try again."],
    ["Failed to download modpack file mods/a.jar: the server is too slow: less than 100 bytes a second for 60 s", "slow", "The server is sending too slowly: try again later, or check your connection."],
    ["Java runtime list: request to https://example.invalid/all.json failed after 2 attempts: the server is too slow: less than 100 bytes a second for 60 s", "slow", "The server is sending too slowly: try again later, or check your connection."],
    ["Failed to parse CurseForge search response (HTTP 200 OK): missing field `author_id` at line 1 | body: [{\"id\":1}]", "unreadable", "The service's answer could not be read: try again later; if it keeps happening, the launcher may need an update."],
    ['Modrinth project failed: HTTP 404 Not Found — {"error":"not_found"}', "http", "The service has no such item (HTTP 404): it may have been removed."],
    ["paste.example answered with HTTP status 503", "http", "The service is having trouble (HTTP 503): try again later."],
    ["Minecraft profile failed (HTTP 401 Unauthorized): sign in again — ", "http", "The service refused access (HTTP 401): sign in again and try once more."],
    ["cancelled", "cancelled", "Cancelled."],
    ["Operation canceled", "cancelled", "Cancelled."],
    ["The java bin doesn't exist.", "native", "The java bin doesn't exist."],
    ["Игра не смогла запуститься (код выхода: 3):\n\nException in thread \"main\" java.net.SocketTimeoutException: timed out", "gameStart", "The game could not start (exit code 3): the details show why, and the logs folder holds its whole output."],
    ["Игра аварийно завершилась (код выхода: неизвестен).", "gameCrash", "The game crashed (exit code unknown): its logs folder and crash reports tell why."],
    ["Моды несовместимы друг с другом, игра не запустилась:\n\nsodium requires fabric-api", "modConflict", "Some mods do not work together, so the game did not start: the details name them; remove or update one of them."],
    ["Сессия аккаунта Steve истекла — войдите в него заново", "sessionExpired", "The sign-in of Steve has expired: sign in to that account again on the Accounts page."],
    ["social.error.signInRequired", "signIn", "Sign in to Wrenfold first"],
    ["installations.copy.notFound", "key", "The installation to copy no longer exists"],
    ["err.noApplication", "key", "No application on this computer opens it: install a file manager, or choose a default one in your desktop's settings, then try again."],
    ["err.noBrowser", "key", "No application on this computer opens this link: install a web browser, or choose a default one in your desktop's settings, then try again."],
    ["Аккаунт с таким именем уже существует", "key", "An account of that name already exists: choose another name."],
    ["Скин должен быть 64×64 или 64×32 пикселя (получено 64×48)", "key", "A skin is 64 × 64 or 64 × 32 pixels; this image is 64 × 48."],
    ["Скин по данному нику или ссылке не найден", "key", "No player of that name has a skin."],
    ["mystery failure 0x1f at step {3}", "unknown", "Something unexpected happened: try again; if it keeps happening, copy the details when you report it."],
  ] as const)("%j", (answer, kind, text) => {
    const p = presentError("en-US", answer);
    expect([p.kind, p.text]).toEqual([kind, text]);
    // The native text stays behind "Details" unless the sentence is the answer
    // itself; of the game's verdicts only the game's own lines stay.
    const game = ["gameStart", "gameCrash", "modConflict", "sessionExpired"].includes(kind);
    expect(p.details).toBe(
      kind === "key" || kind === "signIn" || kind === "native" ? null : game ? (answer.split("\n\n")[1] ?? null) : scrub(answer),
    );
  });

  it("speaks the page's language", () => {
    expect(presentError("ru-RU", refusedLaunch).text).toBe(
      "Не удалось подключиться к серверу: проверьте подключение к интернету и прокси в настройках сети, затем повторите попытку.",
    );
    expect(presentError("ru-RU", "HTTP status 502").text).toBe("У сервиса неполадки (HTTP 502): повторите попытку позже.");
    // A native sentence in the other language is not shown as the sentence.
    expect(presentError("ru-RU", "The java bin doesn't exist.").kind).toBe("unknown");
    expect(presentError("ru-RU", "Ссылка снова открыта в браузере")).toEqual({ kind: "native", text: "Ссылка снова открыта в браузере", details: null });
    expect(presentError("en-US", "Ссылка снова открыта в браузере").kind).toBe("unknown");
    // The fixed refusals are said in either language.
    expect(presentError("ru-RU", "Аккаунт не найден")).toEqual({ kind: "key", text: "Этого аккаунта уже нет в списке.", details: null });
    expect(presentError("en-US", "Аккаунт не найден")).toEqual({ kind: "key", text: "This account is no longer in the list.", details: null });
  });

  it("says a key's native argument in plain words, keeping it for the details", () => {
    const p = presentError("en-US", "modpack.update.rolledBack|Modrinth API: request to https://cdn.test/a.jar failed: Could not resolve host: cdn.test");
    expect(p.text).toBe('The update failed and the installation is back as it was: The name "cdn.test" could not be looked up: check the address, your connection and its DNS settings, then try again.');
    expect(p.details).toBe("Modrinth API: request to https://cdn.test/a.jar failed: Could not resolve host: cdn.test");
    // Names stay as they are.
    expect(presentError("en-US", "snap.offer.title|Fixture Pack|Survival")).toEqual({ kind: "key", text: "Fixture Pack was updated in Survival", details: null });
  });

  it.each([
    ["en-US", "The update failed and the installation is back as it was: The service has no such item (HTTP 404): it may have been removed."],
    ["ru-RU", "Обновление не удалось, установка возвращена как была: На сервисе этого нет (HTTP 404): возможно, это удалили."],
    ["de-DE", "Das Update ist fehlgeschlagen, die Installation ist wieder wie vorher: Das gibt es bei dem Dienst nicht (HTTP 404): Vielleicht wurde es entfernt."],
  ] as const)("says the cause of a failed update in %s, the native text behind the details", (lang, text) => {
    const cause = "Failed to download modpack file mods/delta.jar: HTTP 404 Not Found";
    expect(presentError(lang, `modpack.update.rolledBack|${cause}`)).toEqual({ kind: "key", text, details: cause });
  });

  it("says a short native cause in the page language too", () => {
    const p = presentError("fr-FR", { message: "modpack.update.rolledBack|Failed to copy mods/a.jar", kind: "file" });
    expect(p.text).toBe("La mise à jour a échoué et l’installation est revenue à son état d’avant : " + presentError("fr-FR", { message: "Failed to copy mods/a.jar", kind: "file" }).text);
    expect(p.text).toContain(translate("fr-FR", "err.file"));
    expect(p.details).toBe("Failed to copy mods/a.jar");
    // One the presenter cannot name is still not shown raw in another language.
    expect(presentError("de-DE", "modpack.update.rolledBack|Failed to unpack the pack: checksum mismatch").text).not.toMatch(/checksum/);
  });

  it("says a removal that left its folder took the installation out of the list, by the cause's kind", () => {
    const cause = 'Failed to remove "/home/al/inst/Stuck": Read-only file system (os error 30)';
    const sent = { message: `inst.remove.unlisted|${cause}`, kind: "permission", subject: "/home/al/inst/Stuck" };
    for (const lang of ["en-US", "ru-RU", "de-DE", "es-ES", "fr-FR", "uk-UA"] as const) {
      const p = presentError(lang, sent);
      expect(p.text.startsWith(translate(lang, "inst.remove.unlisted", "").trimEnd())).toBe(true);
      expect(p.text).not.toContain("os error");
      expect(p.details).toBe(cause);
    }
  });

  it("reads command errors and error records", () => {
    const e = Object.assign(new Error("x"), { value: "cancelled" });
    expect(presentError("en-US", e).kind).toBe("cancelled");
    expect(presentError("en-US", { message: "Could not resolve host: a" }).kind).toBe("unresolved");
  });

  it("never shows an address or a body in the sentence", () => {
    for (const answer of [refusedLaunch, 'X failed: HTTP 500 Internal Server Error — {"trace":"…"}', "Could not open https://a.test/x?y=1: no browser"])
      expect(presentError("en-US", answer).text).not.toMatch(/:\/\/|\{|body/);
  });
});

describe("the error presenter with the kind the native side sent", () => {
  const offlineInstall = "51 file(s) failed to download or verify";
  // As the bridge rejects: the display text, and the kind (and status) beside it.
  it.each([
    // A local link that hung is a file failure, not a slow network.
    ["ru-RU", { message: "hard_link timed out", kind: "file" }, "file", "Не удалось использовать файл или папку: проверьте, что они существуют и диск доступен, затем повторите попытку."],
    ["ru-RU", { message: "the server did not answer in time", kind: "timeout" }, "timeout", "Сервер слишком долго не отвечал: проверьте подключение и повторите попытку."],
    ["ru-RU", { message: "Java runtime list: request failed: the server sent nothing for 60 s", kind: "timeout" }, "timeout", "Сервер слишком долго не отвечал: проверьте подключение и повторите попытку."],
    ["ru-RU", { message: offlineInstall, kind: "offline" }, "offline", "Нет подключения к интернету: проверьте сеть и повторите попытку."],
    ["en-US", { message: offlineInstall, kind: "offline" }, "offline", "No internet connection: check your network and try again."],
    ["en-US", { message: "Failed to write /data/a.json: No space left on device (os error 28)", kind: "disk" }, "disk", "Not enough free disk space: free some space and try again."],
    // The native side's own failures name their kind: the wording is not read.
    ["en-US", { message: 'The service "backend" is not configured in this build', kind: "notConfigured" }, "notConfigured", "This build of the launcher is not connected to this service, so this part is not available."],
    ["en-US", { message: "failed to build the updater: no update-signing public key is configured in this build", kind: "notConfigured" }, "notConfigured", "This build of the launcher is not connected to this service, so this part is not available."],
    ["en-US", { message: 'Failed to write "/data/installations.json.tmp": No space left on device (os error 28)', kind: "disk" }, "disk", "Not enough free disk space: free some space and try again."],
    ["en-US", { message: 'Not enough free space in "/data": the download needs 2.0 GiB, 1.0 GiB are free', kind: "disk" }, "disk", "Not enough free disk space: free some space and try again."],
    ["en-US", { message: 'Failed to create "/games/a": Permission denied (os error 13)', kind: "permission" }, "permission", "The launcher may not use this file or folder: check its permissions or choose another folder."],
    ["en-US", { message: "Failed to write /data/.wrenfold/profiles.json: Read-only file system (os error 30)", kind: "permission" }, "permission", "The launcher may not use this file or folder: check its permissions or choose another folder."],
    ["en-US", { message: "No such file or folder: /tmp/gone", kind: "file" }, "file", "A file or folder could not be used: check that it exists and that the disk is available, then try again."],
    ["en-US", { message: 'invalid args `id` for command `open_installation_dir`: invalid type: string "a", expected a boolean', kind: "invalid" }, "invalid", "The value given is not accepted: check it and try again."],
    ["en-US", { message: "no such command `start_minecraft`", kind: "unsupported" }, "unsupported", "This build of the launcher cannot do this yet."],
    // The kind wins over wording that reads like another kind.
    ["en-US", { message: "Couldn't connect to server", kind: "cancelled" }, "cancelled", "Cancelled."],
    ["en-US", { message: "Modrinth project failed", kind: "http", status: 404 }, "http", "The service has no such item (HTTP 404): it may have been removed."],
    ["en-US", { message: "paste failed", kind: "http", status: 503 }, "http", "The service is having trouble (HTTP 503): try again later."],
  ] as const)("%s %j", (lang, answer, kind, text) => {
    const p = presentError(lang, answer);
    expect([p.kind, p.text]).toEqual([kind, text]);
    expect(p.details).toBe(scrub(answer.message));
    if (answer.kind === "http") expect(p.status).toBe(answer.status);
  });

  it("reads the kind of a command error", () => {
    const e = Object.assign(new Error("x"), { value: "hard_link timed out", kind: "file" });
    expect(presentError("en-US", e).kind).toBe("file");
  });

  it("says a key's native argument by the answer's kind", () => {
    const p = presentError("en-US", { message: "modpack.update.rolledBack|Failed to download modpack file mods/a.jar: 3 file(s) failed", kind: "offline" });
    expect(p.text).toBe("The update failed and the installation is back as it was: No internet connection: check your network and try again.");
    expect(p.details).toBe("Failed to download modpack file mods/a.jar: 3 file(s) failed");
  });

  // A pack update whose file the CDN does not have: the sentence names the
  // file in the page's language; the native text, with its address, stays
  // in the details.
  const missing = {
    message: "modpack.update.rolledBack|Failed to download modpack file mods/alpha-2.jar: the download of http://cdn.test/a/alpha-2.jar failed with status: 404",
    kind: "http",
    status: 404,
    subject: "mods/alpha-2.jar",
  };
  it.each([
    ["ru-RU", missing, "Обновление не удалось, установка возвращена как была: На сервисе нет файла «mods/alpha-2.jar» (HTTP 404): возможно, его удалили."],
    ["en-US", missing, 'The update failed and the installation is back as it was: The service has no file "mods/alpha-2.jar" (HTTP 404): it may have been removed.'],
    ["es-ES", missing, "La actualización ha fallado y la instalación ha vuelto a como estaba: El servicio no tiene el archivo «mods/alpha-2.jar» (HTTP 404): puede que se haya eliminado."],
    ["de-DE", missing, "Das Update ist fehlgeschlagen, die Installation ist wieder wie vorher: Der Dienst hat die Datei „mods/alpha-2.jar“ nicht (HTTP 404): Vielleicht wurde sie entfernt."],
    ["fr-FR", missing, "La mise à jour a échoué et l’installation est revenue à son état d’avant : Le service n’a pas le fichier « mods/alpha-2.jar » (HTTP 404) : il a peut-être été retiré."],
    ["uk-UA", missing, "Оновлення не вдалося, встановлення повернуто до попереднього стану: На сервісі немає файлу «mods/alpha-2.jar» (HTTP 404): можливо, його видалили."],
    // Another kind names the file before its own sentence.
    ["en-US", { ...missing, status: 503 }, 'The update failed and the installation is back as it was: File "mods/alpha-2.jar": The service is having trouble (HTTP 503): try again later.'],
    ["de-DE", { ...missing, kind: "timeout", status: undefined }, "Das Update ist fehlgeschlagen, die Installation ist wieder wie vorher: Datei „mods/alpha-2.jar“: " + translate("de-DE", "err.timeout")],
  ] as const)("names the file that failed: %s %j", (lang, answer, text) => {
    const p = presentError(lang, answer);
    expect(p.text).toBe(text);
    expect(p.text).not.toContain("http://");
    expect(p.details).toBe(scrub(answer.message.slice(answer.message.indexOf("|") + 1)));
  });

  it("names the file of a failure that is no key, and cuts a long name", () => {
    const p = presentError("fr-FR", { message: "the download of http://cdn.test/x.jar failed with status: 410", kind: "http", status: 410, subject: "mods/x.jar" });
    expect(p.text).toBe("Le service n’a pas le fichier « mods/x.jar » (HTTP 410) : il a peut-être été retiré.");
    const long = presentError("en-US", { message: "x", kind: "http", status: 404, subject: "m".repeat(500) });
    expect(long.text.length).toBeLessThan(250);
    // A command error carries the subject as the bridge hands it over.
    const e = Object.assign(new Error("x"), { value: "x", kind: "http", status: 404, subject: "mods/y.jar" });
    expect(presentError("en-US", e).text).toContain('"mods/y.jar"');
  });

  // A file that is not what it must be (another digest, cut short, past its
  // limit, a broken archive) has a sentence of its own, naming the file.
  it.each([
    ["en-US", 'File "mods/a.jar": The file is damaged or incomplete: try again; if it keeps happening, the file at its source may be broken.'],
    ["ru-RU", "Файл «mods/a.jar»: Файл повреждён или получен не полностью: повторите попытку; если это повторяется, возможно, испорчен сам файл в источнике."],
    ["es-ES", translate("es-ES", "err.about", "mods/a.jar", translate("es-ES", "err.damaged"))],
    ["de-DE", translate("de-DE", "err.about", "mods/a.jar", translate("de-DE", "err.damaged"))],
    ["fr-FR", translate("fr-FR", "err.about", "mods/a.jar", translate("fr-FR", "err.damaged"))],
    ["uk-UA", translate("uk-UA", "err.about", "mods/a.jar", translate("uk-UA", "err.damaged"))],
  ] as const)("says a damaged file as damaged: %s", (lang, text) => {
    const answer = { message: 'Failed to download modpack file mods/a.jar: Digest mismatch: "a.jar" has SHA-1 00, expected ff', kind: "damaged", subject: "mods/a.jar" };
    const p = presentError(lang, answer);
    expect([p.kind, p.text]).toEqual(["damaged", text]);
    expect(translate(lang, "err.damaged")).not.toBe("err.damaged");
    expect(p.details).toBe(scrub(answer.message));
  });

  // A pack's archive that is damaged has its own sentence; a damaged file
  // inside the pack is still named as that file.
  it.each(["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"] as const)("says a damaged pack archive in its own words: %s", (lang) => {
    const archive = { message: "Failed to read mrpack: not a ZIP archive: no end of central directory record", kind: "damaged" };
    const p = presentError(lang, ofPackArchive(archive));
    expect([p.kind, p.text]).toEqual(["damaged", translate(lang, "err.damagedArchive")]);
    expect(p.text).not.toBe(translate(lang, "err.damaged"));
    expect(p.text).not.toBe("err.damagedArchive");
    expect(p.details).toBe(archive.message);
    const inside = { message: 'Digest mismatch: "a.jar" has SHA-1 00, expected ff', kind: "damaged", subject: "mods/a.jar" };
    expect(ofPackArchive(inside)).toBe(inside);
    const other = { message: "No space left on device", kind: "disk" };
    expect(ofPackArchive(other)).toBe(other);
  });
  it("keeps the damaged archive's sentence for the cause of a key answer", () => {
    const p = presentError("en-US", ofPackArchive({ message: "modpack.update.rolledBack|Failed to parse modrinth.index.json: syntax error", kind: "damaged" }));
    expect(p.text).toContain(translate("en-US", "err.damagedArchive"));
  });

  it("says a damaged file by the kind it came with, not by its wording", () => {
    for (const raw of [
      "Incomplete download: expected 5000 bytes, got 4999",
      'Failed to download modpack file mods/w.jar: Digest mismatch: "w.jar" has SHA-1 00, expected ff',
      "Failed to read mrpack: not a ZIP archive: no end of central directory record",
    ]) {
      expect(presentError("en-US", { message: raw, kind: "damaged" }).kind).toBe("damaged");
      expect(presentError("en-US", raw).kind).not.toBe("damaged");
    }
  });

  it("keeps the game's own verdicts and the fixed refusals ahead of the kind", () => {
    expect(presentError("en-US", { message: "Аккаунт не найден", kind: "invalid" }).kind).toBe("key");
    expect(presentError("en-US", { message: "Игра аварийно завершилась (код выхода: 1).", kind: "file" }).kind).toBe("gameCrash");
  });

  it("reads the wording of an answer without a kind, or with one it does not know", () => {
    expect(presentError("en-US", { message: "Could not resolve host: a" }).kind).toBe("unresolved");
    expect(presentError("en-US", { message: "Could not resolve host: a", kind: "sideways" }).kind).toBe("unresolved");
    expect(presentError("en-US", { message: "HTTP status 502", kind: "http" }).status).toBe(502);
  });
});

describe("details without secrets", () => {
  it.each([
    [
      "Could not open https://login.live.com/oauth20_authorize.srf?client_id=0000&code_challenge=abc&state=xyz: no browser",
      "Could not open https://login.live.com/oauth20_authorize.srf?…: no browser",
    ],
    [
      "request to http://user:pw@host.test/a?access_token=abc&page=2 failed",
      "request to http://host.test/a?access_token=***&page=2 failed",
    ],
    ["request to http://127.0.0.1:9/oauth/token?code=M.C507_abc failed.", "request to http://127.0.0.1:9/oauth/token?… failed."],
    ["Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig was refused", "Authorization: Bearer *** was refused"],
    ['Xbox answer | body: {"Token":"abc","DisplayClaims":{}}', 'Xbox answer | body: {"Token":"***","DisplayClaims":{}}'],
    ["redirect to /done?code=M.abc&state=1", "redirect to /done?code=***&state=1"],
  ])("%j", (raw, shown) => {
    expect(scrub(raw)).toBe(shown);
  });

  it("is bounded", () => {
    expect(scrub("x".repeat(10000)).length).toBeLessThanOrEqual(4001);
  });
});

describe("the error presenter in the other languages", () => {
  it.each([
    ["de-DE", refusedLaunch, "refused", "Keine Verbindung zum Server: Prüfe deine Internetverbindung und den Proxy in den Netzwerkeinstellungen und versuche es dann erneut."],
    ["fr-FR", "Игра аварийно завершилась (код выхода: неизвестен).", "gameCrash", "Le jeu a planté (code de sortie inconnu) : son dossier des journaux et les rapports de plantage disent pourquoi."],
    ["uk-UA", "Сессия аккаунта Steve истекла — войдите в него заново", "sessionExpired", "Вхід в акаунт Steve закінчився: увійдіть у нього знову в розділі «Акаунти»."],
    ["es-ES", "lobby.error.full", "key", "Esta sala está llena."],
    // The too-slow verdict of the HTTP client in every window language.
    ["ru-RU", "the server is too slow: less than 100 bytes a second for 60 s", "slow", "Сервер передаёт данные слишком медленно: повторите попытку позже или проверьте подключение."],
    ["uk-UA", "the server is too slow: less than 100 bytes a second for 60 s", "slow", "Сервер передає дані надто повільно: спробуйте пізніше або перевірте підключення."],
    ["es-ES", "the server is too slow: less than 100 bytes a second for 60 s", "slow", "El servidor envía los datos demasiado despacio: vuelve a intentarlo más tarde o revisa tu conexión."],
    ["de-DE", "the server is too slow: less than 100 bytes a second for 60 s", "slow", "Der Server sendet zu langsam: Versuche es später erneut oder prüfe deine Verbindung."],
    ["fr-FR", "the server is too slow: less than 100 bytes a second for 60 s", "slow", "Le serveur envoie les données trop lentement : réessayez plus tard ou vérifiez votre connexion."],
    // A fixed refusal of the account list reads in the window's language.
    ["uk-UA", "Аккаунт с таким именем уже существует", "key", "Акаунт із таким ім’ям уже є: виберіть інше ім’я."],
    ["fr-FR", "Скин должен быть 64×64 или 64×32 пикселя (получено 32×16)", "key", "Un skin fait 64 × 64 ou 64 × 32 pixels ; cette image fait 32 × 16."],
    // A native sentence in English or Russian is not shown as it is in a
    // window of another language: the window says it in its own words.
    ["de-DE", "The java bin doesn't exist.", "unknown", "Etwas Unerwartetes ist passiert: Versuche es erneut; passiert es öfter, kopiere die Details in deine Meldung."],
    ["uk-UA", "Установка с таким именем уже существует", "unknown", "Сталося щось неочікуване: спробуйте ще раз; якщо це повторюється, скопіюйте подробиці, коли повідомлятимете про проблему."],
  ] as const)("%s %j", (lang, answer, kind, text) => {
    const p = presentError(lang, answer);
    expect([p.kind, p.text]).toEqual([kind, text]);
  });
});

// Failures the native side names a sentence for: the sentence in the
// window's language, then what its cause was where the answer gives the
// cause's kind; the native text, worded once for the log, behind "Details".
describe("failures with a sentence of their own", () => {
  const optifineOffline = {
    message: "Не удалось получить список версий OptiFine для 1.20.1: version list: Could not resolve host: example.invalid",
    kind: "offline",
    reason: "err.start.optifineList|1.20.1",
  };
  it.each([
    ["en-US", optifineOffline, "offline",
      "The list of OptiFine versions for Minecraft 1.20.1 could not be fetched, so the game did not start: try again in a while, or start without OptiFine. No internet connection: check your network and try again."],
    ["de-DE", optifineOffline, "offline",
      "Die Liste der OptiFine-Versionen für Minecraft 1.20.1 war nicht abrufbar, daher startete das Spiel nicht: Versuche es gleich noch einmal oder starte ohne OptiFine. Keine Internetverbindung: Prüfe dein Netzwerk und versuche es erneut."],
    ["en-US", { message: "Не удалось получить список версий Fabric для 1.21: meta: HTTP 503", kind: "http", status: 503, reason: "err.start.loaderList|Fabric|1.21" }, "http",
      "The list of Fabric versions for Minecraft 1.21 could not be fetched and none is installed, so the game did not start: try again in a while. The service is having trouble (HTTP 503): try again later."],
    ["fr-FR", { message: "Не удалось получить список версий OptiFine для 1.20.1: mystery", reason: "err.start.optifineList|1.20.1" }, "key",
      "La liste des versions d’OptiFine pour Minecraft 1.20.1 n’a pas pu être obtenue, le jeu n’a donc pas démarré : réessayez dans un moment ou lancez sans OptiFine."],
    ["es-ES", { message: "OptiFine несовместим с Fabric: он работает только с Forge или без загрузчика модов", reason: "err.start.optifineLoader|Fabric" }, "key",
      "OptiFine no funciona con Fabric: inícialo con Forge o sin cargador de mods."],
    ["uk-UA", { message: "OptiFine для 1.8 пока не поддерживает Forge — можно запустить OptiFine без загрузчика модов", reason: "err.start.optifineNoForge|1.8" }, "key",
      "OptiFine для Minecraft 1.8 поки не підтримує Forge: запустіть OptiFine без завантажувача модів."],
    ["en-US", { message: "OptiFine недоступен для версии 24w14a", reason: "err.start.optifineMissing|24w14a" }, "key",
      "There is no OptiFine for Minecraft 24w14a: choose another version, or start without OptiFine."],
    ["de-DE", { message: "Не удалось получить профиль аккаунта: Аккаунт не выбран", reason: "err.start.account" }, "key",
      "Das Konto zum Spielen war nicht lesbar: Wähle oder füge auf der Seite „Konten“ ein Konto hinzu und versuche es erneut."],
    ["en-US", { message: "Сессия аккаунта Steve истекла — войдите в него заново", reason: "err.game.sessionExpired|Steve" }, "sessionExpired",
      "The sign-in of Steve has expired: sign in to that account again on the Accounts page."],
    ["fr-FR", new CommandError("upload_logs", "Нечего выгружать", undefined, undefined, undefined, undefined, "err.logs.nothingToUpload"), "key",
      "Le journal est vide, il n’y a rien à envoyer : lancez d’abord le jeu, puis envoyez son journal."],
    ["uk-UA", new CommandError("microsoft_token", "Microsoft аккаунт не найден", undefined, undefined, undefined, undefined, "err.account.microsoftGone"), "key",
      "Цього акаунта Microsoft більше немає у списку: додайте його знову на сторінці «Акаунти»."],
    ["en-US", { message: "Не удалось прочитать изображение: PNG: bad IHDR", kind: "damaged", reason: "skins.error.badImage" }, "damaged",
      "This image could not be read: choose another PNG file of 64 × 64 or 64 × 32 pixels. The file is damaged or incomplete: try again; if it keeps happening, the file at its source may be broken."],
    ["ru-RU", { message: "Аккаунт с таким именем уже существует", reason: "acc.rename.taken" }, "key",
      "Аккаунт с таким именем уже есть: выберите другое имя."],
  ] as const)("%s %j", (lang, answer, kind, text) => {
    const p = presentError(lang, answer);
    expect([p.kind, p.text]).toEqual([kind, text]);
    expect(p.details).toBe(scrub(rawText(answer)));
  });

  it("says a cancelled cause as cancelled", () => {
    expect(presentError("en-US", { ...optifineOffline, kind: "cancelled" }).text).toBe("Cancelled.");
  });

  it("reads a sentence name the page does not have as if there were none", () => {
    expect(presentError("en-US", { ...optifineOffline, reason: "err.start.noSuchSentence|1.20.1" }).text).toBe(
      "No internet connection: check your network and try again.",
    );
  });
});

// The start and the version lists answer page keys while they are not there
// yet: each window says it in its own language, with what to do.
describe("answers of a launcher that is still starting", () => {
  const langs = ["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"] as const;
  it.each(langs)("%s", (lang) => {
    const starting = presentError(lang, { message: "launcher.starting" });
    expect(starting.text).toBe(translate(lang, "launcher.starting"));
    expect(starting.text).not.toContain("launcher.starting");
    expect(presentError(lang, "versions.loading").text).toBe(translate(lang, "versions.loading"));
    // The cause of the last attempt is said in plain words by its kind, once, without telling the player to
    // try again what the launcher tries again by itself; the raw text stays in the details.
    const causes = [
      ["refused", "versions.cause.refused"],
      ["offline", "versions.cause.offline"],
      ["http", "versions.cause.http"],
      ["disk", "versions.cause.other"],
    ] as const;
    for (const [kind, cause] of causes) {
      const failed = presentError(lang, {
        message: "versions.loadingFailed|Version manifest: request to http://meta/x failed: Couldn't connect to server",
        kind,
        ...(kind === "http" ? { status: 503 } : {}),
      });
      expect(failed.text, kind).toBe(translate(lang, "versions.loadingFailed", translate(lang, cause, 503)));
      expect(failed.text, kind).not.toContain(translate(lang, "err.refused"));
      expect(failed.details).toContain("Couldn't connect to server");
    }
  });
  it("has the sentences in every language", () => {
    for (const lang of langs)
      for (const key of ["start.starting", "launcher.starting", "versions.loading", "versions.loadingFailed"] as const)
        expect(translate(lang, key), `${lang} ${key}`).not.toBe(translate("en-US", key) === "" ? "x" : key);
  });
});

// A mod whose required dependency could not be installed stays; the answer
// names the dependency and says why in the window's language.
describe("a dependency that could not be installed", () => {
  it.each(["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"] as const)("%s", (lang) => {
    const p = presentError(lang, {
      message: "mods.dependencyFailed|Sodium|fabric-api.jar|Download: request to https://cdn/x failed: timed out after 10s",
      kind: "timeout",
      subject: "fabric-api.jar",
    });
    expect(p.text).toBe(translate(lang, "mods.dependencyFailed", "Sodium", "fabric-api.jar", translate(lang, "err.timeout")));
    expect(p.details).toContain("timed out after 10s");
  });
});

// The network's own failures as the native side sends them: the kind, and
// for a name lookup or the proxy's refusal the host beside it, named in the
// sentence of every language; the raw text only in the details.
describe("network failures by their kind", () => {
  const langs = ["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"] as const;
  const cases = [
    [{ message: "the download of http://cdn.test/a.jar broke off: Recv failure: Connection reset by peer", kind: "broken" }, "err.broken", null],
    [{ message: "Could not resolve host: cdn.test", kind: "unresolved", host: "cdn.test" }, "err.unresolved.host", "cdn.test"],
    [{ message: "Could not resolve host: cdn.test", kind: "unresolved" }, "err.unresolved", null],
    [{ message: "the name cdn.test was not looked up in time: no DNS server answered", kind: "lookupTimeout", host: "cdn.test" }, "err.lookupTimeout.host", "cdn.test"],
    [{ message: "the proxy proxy.lan refused the sign-in (407 Proxy Authentication Required): check the proxy's user name and password in the network settings", kind: "proxyRefused", host: "proxy.lan" }, "err.proxyRefused.host", "proxy.lan"],
    [{ message: "Failed to connect to cdn.test port 443: Network is unreachable", kind: "offline" }, "err.offline", null],
  ] as const;
  it.each(langs)("%s", (lang) => {
    for (const [answer, key, host] of cases) {
      const p = presentError(lang, answer);
      expect([p.kind, p.text], answer.message).toEqual([answer.kind, host ? translate(lang, key, host) : translate(lang, key)]);
      if (host) expect(p.text).toContain(host);
      expect(p.text).not.toBe(translate(lang, "err.permission"));
      expect(p.details).toBe(scrub(answer.message));
    }
  });
  it("names the file and the host together", () => {
    const p = presentError("en-US", { message: "Could not resolve host: cdn.test", kind: "unresolved", host: "cdn.test", subject: "mods/a.jar" });
    expect(p.text).toBe('File "mods/a.jar": The name "cdn.test" could not be looked up: check the address, your connection and its DNS settings, then try again.');
  });
  it("offers the network settings for each of them", () => {
    for (const kind of ["offline", "broken", "unresolved", "lookupTimeout", "proxyRefused"] as const) expect(NETWORK_KINDS).toContain(kind);
  });
});

// Failures that say what they are about: each comes with its kind and what
// it names, and the page says it in every language without reading the
// native text, which stays behind "Details".
describe("failures named by their kind and subject", () => {
  const langs = ["ru-RU", "en-US", "es-ES", "de-DE", "fr-FR", "uk-UA"] as const;
  const cases = [
    [{ message: "Installation not found", kind: "missing", subject: "ghost", reason: "err.installationGone" }, "missing", (l: (typeof langs)[number]) => translate(l, "err.installationGone")],
    [{ message: "Version not found", kind: "missing", subject: "1.99", reason: "err.versionMissing|1.99" }, "missing", (l: (typeof langs)[number]) => translate(l, "err.versionMissing", "1.99")],
    [{ message: "syntax error at line 1", kind: "damaged", subject: "/g/versions/1.20.1/1.20.1.json", reason: "err.versionFileDamaged|/g/versions/1.20.1/1.20.1.json" }, "damaged", (l: (typeof langs)[number]) => translate(l, "err.versionFileDamaged", "/g/versions/1.20.1/1.20.1.json")],
    [{ message: "No source holds mods/a.jar (aaaa)", kind: "missing", subject: "mods/a.jar" }, "missing", (l: (typeof langs)[number]) => translate(l, "err.about", "mods/a.jar", translate(l, "err.missing"))],
    [{ message: "Осуществляет Optifine 1.20.1-HD_U программа установки завершилась неудачно, и программа-исполнитель вернула значение.：exit status: 1", kind: "program", subject: "Optifine-1.20.1-HD_U-I6.jar", reason: "err.start.optifineInstaller|1.20.1|HD_U I6" }, "program", (l: (typeof langs)[number]) => translate(l, "err.start.optifineInstaller", "1.20.1", "HD_U I6")],
    [{ message: "Forge 1.20.1-47.2.0 installer failed: exit status: 1", kind: "program" }, "program", (l: (typeof langs)[number]) => translate(l, "err.program")],
    // The sign-in Microsoft refused: sign in again, not "try again later".
    [{ message: "Refresh token error: Server returned error response: invalid_grant", kind: "http", status: 400, subject: "Alex", reason: "err.account.signInAgain|Alex" }, "sessionExpired", (l: (typeof langs)[number]) => translate(l, "err.account.signInAgain", "Alex")],
    // A status names the server it came from.
    [{ message: "HTTP 404 Not Found", kind: "http", status: 404, host: "skins.test" }, "http", (l: (typeof langs)[number]) => translate(l, "err.atHost", "skins.test", translate(l, "err.http.notFound", 404))],
    [{ message: "Invalid symbol 36, offset 2.", kind: "unreadable", host: "session.test" }, "unreadable", (l: (typeof langs)[number]) => translate(l, "err.atHost", "session.test", translate(l, "err.unreadable"))],
  ] as const;
  it.each(langs.flatMap((lang) => cases.map((c) => [lang, ...c] as const)))("%s %j", (lang, answer, kind, text) => {
    const p = presentError(lang, answer);
    expect([p.kind, p.text]).toEqual([kind, text(lang)]);
    expect(p.text).not.toBe(translate(lang, "err.unknown"));
    expect(p.text).not.toContain(answer.message);
    expect(p.details).toBe(scrub(answer.message));
  });
  it("has every new sentence in every language", () => {
    for (const lang of langs)
      for (const key of ["err.missing", "err.program", "err.atHost", "err.installationGone", "err.versionMissing", "err.versionFileDamaged", "err.start.optifineInstaller", "err.account.signInAgain"] as const) {
        expect(translate(lang, key)).not.toBe(key);
        if (lang !== "ru-RU" && key !== "err.atHost") expect(translate(lang, key), `${lang} ${key}`).not.toBe(translate("ru-RU", key));
      }
  });
  it("does not follow a refused sign-in with the status's own advice", () => {
    for (const lang of langs) {
      const p = presentError(lang, { message: "Microsoft login error: x", kind: "http", status: 401, reason: "err.account.signInAgain|Alex" });
      expect(p.text).not.toContain(translate(lang, "err.http.auth", 401));
      expect(p.text).toContain("Alex");
    }
  });
});
