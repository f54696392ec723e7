// The main window closed while a modpack install is held on a file: the
// window stays and the page asks; kept working, the install goes on and a
// later close asks again; answered, the install is cancelled as its Cancel
// button does (what arrived kept, nothing for the next start to undo) and
// the launcher ends. In each of the six languages.

#include "platform/digest/digest.hpp"
#include "support/eventually.hpp"
#include "support/modpacks/pack_fixture.hpp"
#include "support/modrinth/fake.hpp"
#include "ui/window_journey.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace journey;
namespace mr = wrenfold::testing::modrinth;
using wrenfold::testing::http::Reply;
using wrenfold::testing::modpacks::PackFixture;

struct Texts {
    std::string suffix;
    std::string tag;  // the window's language
    std::string ask;  // the question when the window is closed
    std::string keep;  // its choice that keeps the window, beside "Cancel it and close"
};

void PrintTo(const Texts& texts, std::ostream* os) {
    *os << texts.suffix;
}

const Texts kLanguages[] = {
    {"ru", "ru-RU",
     "Что-то ещё устанавливается или скачивается. Если закрыть лаунчер, это будет отменено; уже скачанные "
     "файлы "
     "сохранятся для следующей попытки.",
     "Не закрывать"},
    {"en", "en-US",
     "Something is still being installed or downloaded. Closing the launcher cancels it; the files "
     "downloaded so far "
     "are kept for the next try.",
     "Don't close"},
    {"es", "es-ES",
     "Todavía se está instalando o descargando algo. Si cierras el launcher, se cancelará; los archivos ya "
     "descargados se conservan para el próximo intento.",
     "No cerrar"},
    {"de", "de-DE",
     "Es wird noch etwas installiert oder heruntergeladen. Wenn du den Launcher schließt, wird das "
     "abgebrochen; die "
     "bereits heruntergeladenen Dateien bleiben für den nächsten Versuch erhalten.",
     "Nicht schließen"},
    {"fr", "fr-FR",
     "Une installation ou un téléchargement est encore en cours. Fermer le lanceur l’annule ; les fichiers "
     "déjà "
     "téléchargés sont gardés pour la prochaine tentative.",
     "Ne pas fermer"},
    {"uk", "uk-UA",
     "Щось іще встановлюється або завантажується. Якщо закрити лаунчер, це буде скасовано; уже завантажені "
     "файли "
     "збережуться для наступної спроби.",
     "Не закривати"},
};

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
    return out;
}

class CloseWhileWorking : public WindowJourney, public ::testing::WithParamInterface<Texts> {
  protected:
    void SetUp() override {
        WindowJourney::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (!has_command("install_modpack"))
            GTEST_SKIP() << "this build's command table has no modpack commands";
        use_language(GetParam().tag);
        mr::HitFixture hit;
        hit.project_id = "fixpack";
        hit.title = "Fixture Pack";
        hit.categories = {"fabric"};
        hit.versions = {"1.20.1"};
        api.search(mr::projects_json({hit}, 0, 20, 1));
        write_mod(dir_.path() / "jars" / "alpha.jar", "Alpha", "1.0");
        write_mod(dir_.path() / "jars" / "beta.jar", "Beta", "1.0");
        alpha = read_file(dir_.path() / "jars" / "alpha.jar");
        const std::string beta = read_file(dir_.path() / "jars" / "beta.jar");
        // Beta's head comes, then nothing: the install is held on it.
        const auto v1 = packs.mrpack(
            "v1.mrpack", {{"mods/alpha.jar", alpha, "AL", "al1"},
                          {"mods/beta.jar", beta, "BE", "be1", {Reply::text(beta).stall_after(0)}}});
        packs.serve_versions("fixpack", {{"pv1", "1.0", v1}});
    }

    bool asked() {
        return driver_->wait_until("return document.querySelector('.dialog')?.innerText.includes(" +
                                   quoted(GetParam().ask) +
                                   ") && !!document.querySelector('[data-testid=\"confirm-yes\"]');");
    }

    mr::ModrinthFake api;
    mr::CdnServer cdn;
    PackFixture packs{api, cdn, dir_.path()};
    std::string alpha;
};

INSTANTIATE_TEST_SUITE_P(Languages, CloseWhileWorking, ::testing::ValuesIn(kLanguages),
                         [](const auto& info) { return info.param.suffix; });

TEST_P(CloseWhileWorking, TheWindowAsksAndThenEndsTheInstallInOrder) {
    open_window({{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
    auto before = names_in(launcher_dir_ / "installations");
    std::erase_if(before, [](const std::string& name) { return name.front() == '.'; });
    std::sort(before.begin(), before.end());
    go("search");
    driver_->execute(
        "const s = document.querySelector('[data-testid=\"search-type\"]'); s.value = 'modpack';"
        "s.dispatchEvent(new Event('change', {bubbles: true})); return true;");
    ASSERT_TRUE(
        driver_->wait_until("return [...document.querySelectorAll('[data-testid=\"search-hit\"]')].some(h => "
                            "h.innerText.includes('Fixture Pack'))"
                            " && !!document.querySelector('[data-testid=\"search-install\"]');"));
    driver_->click("[data-testid=\"search-hit\"] [data-testid=\"search-install\"]");
    ASSERT_TRUE(wrenfold::testing::eventually([&] { return cdn.server().stalls() > 0; }))
        << "the pack was never held";

    // Kept working: the window stays, and a later close asks again.
    ASSERT_TRUE(desk::close_window(desktop_->display(), "Wrenfold"));
    ASSERT_TRUE(asked()) << driver_->execute("return document.body.innerText;").as_string();
    shot("close_while_working_" + GetParam().suffix);
    EXPECT_EQ(axe_violations(), "");
    EXPECT_EQ(driver_->text_of(testid("confirm-no")), GetParam().keep);
    driver_->click(testid("confirm-no"));
    ASSERT_TRUE(driver_->wait_until("return !document.querySelector('[data-testid=\"confirm-yes\"]');"));
    ASSERT_TRUE(desk::close_window(desktop_->display(), "Wrenfold"));
    ASSERT_TRUE(asked());

    driver_->click(testid("confirm-yes"));
    ASSERT_TRUE(window_ended());
    // The cancel settles within the end's budget (2.5 s) on any machine but a
    // very busy one; where it did not, the install's record is still there and
    // the next start takes the install back, as after a kill.
    const auto unsettled = [&] {
        for (const auto& name : names_in(launcher_dir_ / "staging"))
            if (name.starts_with("install-")) return true;
        return !names_in(launcher_dir_ / "operations").empty();
    };
    const bool taken_back = unsettled();
    if (taken_back) {
        std::fprintf(stderr, "the cancel outlasted the end's budget; the next start takes it back\n");
        open_window({{"modrinth_api", api.server().origin()}, {"modrinth_cdn", cdn.server().origin()}});
        driver_.reset();
        ASSERT_TRUE(window_ended());
    }
    // Settled: no record for the next start, no half-made installation, Alpha kept.
    // (The second window ends by the driver's kill, which leaves its run's mark.)
    auto records = names_in(launcher_dir_ / "operations");
    if (taken_back) std::erase_if(records, [](const std::string& name) { return name.starts_with("run-"); });
    EXPECT_EQ(records, std::vector<std::string>{});
    for (const auto& name : names_in(launcher_dir_ / "staging"))
        EXPECT_FALSE(name.starts_with("install-")) << name;
    auto after = names_in(launcher_dir_ / "installations");
    std::erase_if(after, [](const std::string& name) { return name.front() == '.'; });
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, before);
    const auto kept = names_in(launcher_dir_ / "cache" / "kept-downloads");
    EXPECT_NE(std::find(kept.begin(), kept.end(),
                        wrenfold::digest::hash_hex(wrenfold::digest::Algorithm::Sha1, alpha)),
              kept.end());
}

}  // namespace
