/*
 * Runs the Modrinth provider and its repository against two local fake servers, one for the API
 * and one for the files, and checks both what was sent and what ended up on disk. SetUp points the
 * global network settings at the fake API, and TearDown clears them so that later tests do not see
 * them. A download goes from the version list to the choice of a version and file, then to the
 * mods folder and on to the required dependencies, with progress events sent to the window. The
 * repository is built through a cell, which keeps what it first built.
 */
#include <map>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/folders.hpp"
#include "config/origins.hpp"
#include "installation/cached_mod_origin.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/fixture.hpp"
#include "modification/modrinth/provider.hpp"
#include "modification/modrinth/repository.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"
#include "support/http/run.hpp"
#include "support/modrinth/fake.hpp"

namespace wrenfold::modification::modrinth {
namespace {

namespace fs = std::filesystem;
using provider::MODRINTH;
using testing::http::Reply;
using testing::modrinth::CdnServer;
using testing::modrinth::DependencyFixture;
using testing::modrinth::FileFixture;
using testing::modrinth::HitFixture;
using testing::modrinth::ModrinthFake;
using testing::modrinth::VersionFixture;
using namespace std::chrono_literals;

// The query pairs of a captured request, decoded.
std::multimap<std::string, std::string> pairs_of(const std::string& query) {
    // Plus signs turn into blanks before the percent codes are decoded. The other way round, a
    // real plus sent as %2B would become a blank as well.
    const auto decode = [](std::string s) {
        for (auto& c : s)
            if (c == '+') c = ' ';
        return text::percent_decode(s);
    };
    // A multimap keeps a key that was sent twice, so a doubled parameter fails the comparison. It
    // also hides the order of different keys, which is checked on the raw query where it matters.
    std::multimap<std::string, std::string> out;
    std::size_t start = 0;
    while (start <= query.size() && !query.empty()) {
        // Without another & the pair runs to the end, and start then passes the size, which ends
        // the loop. For a=1&b the pairs are a with 1 and b with an empty value.
        const auto end = std::min(query.find('&', start), query.size());
        const std::string pair = query.substr(start, end - start);
        const auto eq = pair.find('=');
        out.emplace(decode(pair.substr(0, eq)), eq == std::string::npos ? "" : decode(pair.substr(eq + 1)));
        start = end + 1;
    }
    return out;
}

class ModrinthProvider : public testing::ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        config::common_config::COMMON_CONFIG->lock()->link_resources = false;
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->network_settings.modrinth_base_url = api.base_url();
            s->network_settings.modrinth_api_key.reset();
            s->network_settings.modrinth_cdn_base_url.reset();
        }
        use_installations({"inst"});
        mods = installs / "inst" / "mods";
    }
    void TearDown() override {
        config::common_config::COMMON_CONFIG->lock()->network_settings = {};
        config::origins::reset();
        ResourceStoreTest::TearDown();
    }

    provider::DownloadedFile download(std::string_view project, std::optional<std::string_view> game_version = "1.20.1",
                                      std::optional<std::string_view> loader = "fabric") {
        provider::DownloadRequest r;
        r.project_id = project;
        r.name = "Main";
        r.content_dir = mods;
        r.game_version = game_version;
        r.loader = loader;
        return testing::http::run(MODRINTH.download(r));
    }
    // An empty answer means the download succeeded, so a missing failure shows up as a text
    // mismatch.
    std::string download_error(std::string_view project) {
        try {
            download(project);
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // "mod-download:progress" events other than the throttled ones of a transfer.
    std::vector<nlohmann::json> step_events() const {
        std::vector<nlohmann::json> out;
        for (const auto& p : window->payloads("mod-download:progress")) {
            auto j = nlohmann::json::parse(p);
            // Transfer events depend on timing and cannot be compared. The events kept are those
            // of the dependencies phase and those at 0, such as the opening "downloading 0/4".
            if (j["phase"] == "dependencies" || j["current"] == 0) out.push_back(j);
        }
        return out;
    }

    ModrinthFake api;
    CdnServer cdn;
    fs::path mods;
};

TEST_F(ModrinthProvider, RepositoryMergesTagsWritesTheFileAndSendsTheKey) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.modrinth_api_key = "secret-key";
    // The first category answer is a 503: the request is sent once more.
    api.server().route("/v2/tag/category",
                       {Reply::status(503), Reply::json(testing::modrinth::category_tags_json())});
    // A cell of its own makes the test build the repository afresh, whatever was built elsewhere
    // in the process.
    modrinth::repository::ModrinthRepositoryCell cell;
    const auto& repo = *testing::http::run(modrinth::repository::get_or_init_modrinth(cell));
    std::vector<std::string> seen;
    for (const auto& c : repo.categories) seen.push_back(c.header + "/" + c.project_type + "/" + c.name);
    // Loader tags join the categories under the header loader, one entry for each project type
    // they support, so fabric appears three times.
    EXPECT_EQ(seen, (std::vector<std::string>{"categories/mod/adventure", "categories/mod/magic",
                                              "categories/resourcepack/combat", "resolutions/resourcepack/16x",
                                              "resolutions/resourcepack/8x-", "loader/mod/fabric",
                                              "loader/modpack/fabric", "loader/plugin/fabric", "loader/shader/iris"}));
    const std::string file = paths::read_file(config::folders::FILE_UTIL->launcher_dir / "modrinth-categories.json");
    EXPECT_EQ(file.rfind(R"([{"header":"categories","icon":"<svg>a</svg>","name":"adventure","project_type":"mod"},{)", 0),
              0u)
        << file;
    EXPECT_NE(file.find(R"({"header":"resolutions","icon":null,"name":"8x-","project_type":"resourcepack"})"),
              std::string::npos);
    EXPECT_EQ(api.server().requests("/v2/tag/category").size(), 2u);
    // The key is sent as it is, with no scheme word before it, and on the repeated request too.
    for (const auto& r : api.server().requests()) EXPECT_EQ(r.header("Authorization"), "secret-key") << r.target;

    // An empty key is no key.
    config::common_config::COMMON_CONFIG->lock()->network_settings.modrinth_api_key = "";
    modrinth::repository::ModrinthRepositoryCell other;
    // Requests made for the first cell are still recorded, so the check starts after them.
    const auto before = api.server().requests().size();
    testing::http::run(modrinth::repository::get_or_init_modrinth(other));
    const auto all = api.server().requests();
    for (std::size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].header("Authorization"), std::nullopt);
}

TEST_F(ModrinthProvider, NetworkDownAtFirstUseGivesAnEmptyRepositoryForGood) {
    api.tags_unavailable();
    modrinth::repository::ModrinthRepositoryCell cell;
    const auto& repo = *testing::http::run(modrinth::repository::get_or_init_modrinth(cell));
    EXPECT_TRUE(repo.categories.empty());
    EXPECT_EQ(paths::read_file(config::folders::FILE_UTIL->launcher_dir / "modrinth-categories.json"), "[]");
    const auto asked = api.server().requests().size();

    api.server().route("/v2/tag/category", Reply::json(testing::modrinth::category_tags_json()));
    const auto& again = *testing::http::run(modrinth::repository::get_or_init_modrinth(cell));
    // The tags could be fetched by now, but the cell already holds the empty repository: the same
    // object comes back and no request is sent.
    EXPECT_EQ(&again, &repo);
    EXPECT_TRUE(again.categories.empty());
    EXPECT_EQ(api.server().requests().size(), asked);
}

TEST_F(ModrinthProvider, ConcurrentFirstCallersShareOneConstruction) {
    // The delay keeps the first construction going while the other four callers arrive; with a
    // quick answer they might find it finished and prove nothing about sharing.
    api.server().route("/v2/tag/category", Reply::json(testing::modrinth::category_tags_json()).after(300ms));
    modrinth::repository::ModrinthRepositoryCell cell;
    boost::asio::io_context io;
    std::vector<const repository::ModrinthRepository*> got;
    std::vector<std::string> errors;
    for (int i = 0; i < 5; ++i)
        boost::asio::co_spawn(io, modrinth::repository::get_or_init_modrinth(cell),
                              [&](std::exception_ptr e, modrinth::repository::ModrinthRepositoryRef r) {
                                  if (e)
                                      errors.push_back(error_text(e));
                                  else
                                      got.push_back(r);
                              });
    // Returns as soon as no work is left; the 60 seconds are just a limit in case a caller is not
    // woken.
    io.run_for(60s);
    EXPECT_TRUE(errors.empty());
    ASSERT_EQ(got.size(), 5u);
    for (const auto* r : got) EXPECT_EQ(r, got.front());
    EXPECT_EQ(api.server().requests("/v2/tag/category").size(), 1u);
    EXPECT_EQ(api.server().requests("/v2/tag/loader").size(), 1u);
}

TEST_F(ModrinthProvider, BaseAddressFromTheSettingOrThePublicApi) {
    auto set = [](std::optional<std::string> v) {
        config::common_config::COMMON_CONFIG->lock()->network_settings.modrinth_base_url = std::move(v);
    };
    set("http://127.0.0.1:9/v2///");
    // All trailing slashes go, so that joining a path such as /project does not give a double
    // slash.
    EXPECT_EQ(repository::get_modrinth_base_url(), "http://127.0.0.1:9/v2");
    set("");
    config::origins::replace("modrinth_api", "http://127.0.0.1:7");
    // An empty setting counts as unset. The origin has no version path, so /v2 is added to it,
    // whereas the setting is used with the path it has.
    EXPECT_EQ(repository::get_modrinth_base_url(), "http://127.0.0.1:7/v2");
    set(std::nullopt);
    EXPECT_EQ(repository::get_modrinth_base_url(), "http://127.0.0.1:7/v2");
}

TEST_F(ModrinthProvider, CategoriesOfAProjectTypeUnderTheCategoriesHeader) {
    const auto mod = testing::http::run(MODRINTH.categories("mod"));
    EXPECT_EQ(mod, (std::vector<provider::ApiCategory>{{"adventure", "adventure"}, {"magic", "magic"}}));
    // 16x and 8x- are resourcepack tags too, but under the resolutions header, so they are left
    // out.
    EXPECT_EQ(testing::http::run(MODRINTH.categories("resourcepack")),
              (std::vector<provider::ApiCategory>{{"combat", "combat"}}));
    EXPECT_TRUE(testing::http::run(MODRINTH.categories("shader")).empty());  // iris is a loader
}

TEST_F(ModrinthProvider, SearchSendsTheFacetsAndPairsAndMapsTheHits) {
    // The mirror address ends in a slash and has a path of its own. The results must keep that
    // path and hold a single slash after it, so g1.png is expected at /mr/g1.png.
    config::common_config::COMMON_CONFIG->lock()->network_settings.modrinth_cdn_base_url = "https://mirror.example/mr/";
    // Three cases for the featured picture: AAA has none and takes its first gallery picture, BBB
    // has no picture at all and gets null, CCC has both and its own featured one wins.
    HitFixture a{"AAA", "  Sodium ", {"optimization", "fabric"}, {"1.20.1"}, {"https://cdn.modrinth.com/g1.png", "x"},
                 std::nullopt, "https://cdn.modrinth.com/data/AAA/icon.png"};
    HitFixture b{"BBB", "Plain", {}, {}, {}, std::nullopt, ""};
    HitFixture c{"CCC", "Featured", {}, {}, {"https://cdn.modrinth.com/g.png"}, "https://cdn.modrinth.com/f.png", ""};
    api.search(testing::modrinth::projects_json({a, b, c}, 20, 10, 1234));

    provider::SearchParams p;
    p.project_type = "mod";
    p.offset = 20;
    p.page_size = 10;
    p.query = "fast render";
    p.game_version = "1.20.1,1.20.2";
    p.loader = "Fabric";
    p.sort = "downloads";
    p.categories = {"Adventure"};
    p.excluded_categories = {"Magic"};
    const auto page = testing::http::run(MODRINTH.search(p));

    const auto sent = api.server().requests("/v2/search");
    ASSERT_EQ(sent.size(), 1u);
    // In Modrinth facets the outer list means "and", an inner list means "or". The two game
    // versions share one group so that either matches, the other conditions get a group each, and
    // the exclamation mark excludes. Loader and category names are lower-cased on the way.
    EXPECT_EQ(pairs_of(sent[0].query), (std::multimap<std::string, std::string>{
                                           {"facets", R"([["project_type:mod"],["categories:adventure"],)"
                                                      R"(["categories:!magic"],["categories:fabric"],)"
                                                      R"(["versions:1.20.1","versions:1.20.2"]])"},
                                           {"index", "downloads"},
                                           {"limit", "10"},
                                           {"offset", "20"},
                                           {"query", "fast render"}}));

    EXPECT_EQ(json::to_text(page.pagination), R"({"offset":20,"page_size":10,"total_count":1234})");
    ASSERT_EQ(page.mods.size(), 3u);
    // The whole text is compared, so key order, the explicit empty lists and a download count
    // beyond 32 bits are all pinned at once.
    EXPECT_EQ(json::to_text(page.mods[0]),
              R"({"id":"AAA","name":"Sodium ","slug":"AAA-slug","project_type":"mod","description":"about AAA",)"
              R"("icon_url":"https://mirror.example/mr/data/AAA/icon.png","author":"someone","downloads":5000000000,)"
              R"("follows":12,"website_url":"https://modrinth.com/mod/AAA","date":"2024-02-03T04:05:06Z",)"
              R"("categories":[],"versions":["1.20.1"],"loader":["optimization","fabric"],)"
              R"("featured_gallery":"https://mirror.example/mr/g1.png","files":[],"dependencies":[]})");
    EXPECT_EQ(page.mods[1].featured_gallery, std::nullopt);
    EXPECT_NE(json::to_text(page.mods[1]).find(R"("featured_gallery":null)"), std::string::npos);
    EXPECT_EQ(page.mods[2].featured_gallery, "https://mirror.example/mr/f.png");

    // Without the optional inputs only the three pairs remain; an unknown
    // loader adds no group.
    provider::SearchParams bare;
    bare.project_type = "shader";
    bare.loader = "optifine";
    testing::http::run(MODRINTH.search(bare));
    // back() picks the second search. limit and offset are sent even when they are 0.
    EXPECT_EQ(pairs_of(api.server().requests("/v2/search").back().query),
              (std::multimap<std::string, std::string>{
                  {"facets", R"([["project_type:shader"]])"}, {"limit", "0"}, {"offset", "0"}}));
}

TEST_F(ModrinthProvider, FacetTextTable) {
    // Empty parts between commas are dropped, so ",," adds no versions group. A blank after a
    // comma stays part of the version text.
    const struct {
        std::vector<std::string> categories;
        std::optional<std::string> game_version;
        std::string facets;
    } cases[] = {
        {{}, std::nullopt, R"([["project_type:mod"]])"},
        {{}, ",,", R"([["project_type:mod"]])"},
        {{}, "1.20.1, 1.20.2", R"([["project_type:mod"],["versions:1.20.1","versions: 1.20.2"]])"},
        {{"NeoForge"}, std::nullopt, R"([["project_type:mod"],["categories:neoforge"]])"},
        // A value that would break out of its string stays inside it.
        {{R"(a"],["x)"}, std::nullopt, R"([["project_type:mod"],["categories:a\"],[\"x"]])"},
    };
    for (const auto& c : cases) {
        repository::SearchQuery q;
        q.project_type = "mod";
        q.categories = c.categories;
        q.game_version = c.game_version;
        EXPECT_EQ(repository::search_facets(q), c.facets);
    }
}

TEST_F(ModrinthProvider, ChoosesTheVersionAndFileByTheTables) {
    const auto file = [&](const std::string& name, bool primary) {
        auto f = cdn.file(name, "bytes of " + name);
        f.primary = primary;
        return f;
    };
    // In a the release is taken though the beta is listed first; in c the primary file wins over
    // the one listed first; in d no file is primary, so the first one is used, and the missing
    // version id is answered as no value.
    api.versions("a", {{.id = "a1", .version_number = "1-beta", .version_type = "beta", .files = {file("a-beta.jar", true)}},
                       {.id = "a2", .version_number = "2", .files = {file("a-rel.jar", true)}}});
    api.versions("b", {{.id = "b1", .version_number = "b1", .version_type = "Release", .files = {file("b1.jar", true)}},
                       {.id = "b2", .version_number = "b2", .version_type = "beta", .files = {file("b2.jar", true)}}});
    api.versions("c", {{.id = "c1", .files = {file("c-extra.jar", false), file("c-main.jar", true)}}});
    api.versions("d", {{.files = {file("d1.jar", false), file("d2.jar", false)}}});
    const struct {
        const char* project;
        provider::DownloadedFile want;
    } cases[] = {
        {"a", {"a-rel.jar", "a2", "2"}},
        {"b", {"b1.jar", "b1", "b1"}},
        {"c", {"c-main.jar", "c1", "1.0.0"}},
        {"d", {"d1.jar", std::nullopt, "1.0.0"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(download(c.project), c.want) << c.project;
        EXPECT_EQ(paths::read_file(mods / c.want.file_name), "bytes of " + c.want.file_name);
    }
    EXPECT_EQ(fs::exists(mods / "a-beta.jar") + fs::exists(mods / "b2.jar") + fs::exists(mods / "c-extra.jar") +
                  fs::exists(mods / "d2.jar"),
              0);
    const auto sent = api.server().requests("/v2/project/a/version");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(pairs_of(sent[0].query), (std::multimap<std::string, std::string>{{"game_versions", R"(["1.20.1"])"},
                                                                                {"loaders", R"(["fabric"])"}}));
    // The decoded pairs hide order and escaping, so the raw query is pinned too: loaders first,
    // brackets and quotes percent-encoded.
    EXPECT_EQ(sent[0].query, "loaders=%5B%22fabric%22%5D&game_versions=%5B%221.20.1%22%5D");
}

TEST_F(ModrinthProvider, NoVersionForTheGameVersionRetriesWithoutIt) {
    // The last list is what the fake answers while a game version is in the query, so the first
    // request finds nothing and the second, sent without it, finds e1.
    api.versions("e", {{.id = "e1", .files = {cdn.file("e.jar", "e")}}}, std::vector<VersionFixture>{});
    EXPECT_EQ(download("e", "1.99").file_name, "e.jar");
    const auto sent = api.server().requests("/v2/project/e/version");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].query, "loaders=%5B%22fabric%22%5D");

    api.versions("none", {});
    EXPECT_EQ(download_error("none"), "No versions found for this mod");
    api.versions("nofiles", {{.id = "n1"}});
    EXPECT_EQ(download_error("nofiles"), "No files found");
}

TEST_F(ModrinthProvider, RequiredDependenciesFollowInOrderWithEventsAndCacheRecords) {
    const auto main_file = cdn.file("main.jar", "main");
    // Of the seven dependencies four count: opt is optional, cased does not match "required"
    // exactly, and one names no project. The total of 4 still holds gone, which the server does
    // not know, and dep1 twice.
    api.versions("main", {{.id = "m1",
                           .project_id = "main",
                           .files = {main_file},
                           .dependencies = {{"dep1"},
                                            {"opt", "optional"},
                                            {"cased", "Required"},
                                            {std::nullopt, "required"},
                                            {"gone"},
                                            {"dep1"},
                                            {"evil"}}}});
    api.versions("dep1", {{.id = "d1", .project_id = "dep1", .version_number = "3.1", .files = {cdn.file("dep1.jar", "dep")}}});
    api.server().route("/v2/project/gone/version", Reply::status(404));
    api.versions("evil", {{.id = "x1", .project_id = "evil", .files = {cdn.file("../evil.jar", "evil")}}});

    // The last one cannot be placed: the mod stays, and the answer names that
    // dependency and why, as a key of the page (its cause's kind beside it).
    try {
        download("main");
        ADD_FAILURE() << "answered ok with a dependency missing";
    } catch (const SubjectError& e) {
        EXPECT_EQ(std::string(e.what()).rfind("mods.dependencyFailed|Main|../evil.jar|", 0), 0u) << e.what();
        EXPECT_EQ(e.subject(), "../evil.jar");
    }
    EXPECT_EQ(paths::read_file(mods / "main.jar"), "main");

    std::vector<std::string> steps;
    for (const auto& e : step_events())
        steps.push_back(fmt::format("{} {}/{} {}", e["phase"].get<std::string>(), e["current"].get<int>(),
                                    e["total"].get<int>(), e["current_item"].is_null() ? "-" : e["current_item"].get<std::string>()));
    // The count is the place in the list, not the number of files placed. gone takes place 2 but
    // has no file to name, so no event is sent for it and the count goes from 1 to 3. The repeated
    // dep1 still gets its event at 3.
    EXPECT_EQ(steps, (std::vector<std::string>{"downloading 0/4 -", "dependencies 0/4 -", "dependencies 1/4 dep1.jar",
                                               "dependencies 3/4 dep1.jar", "dependencies 4/4 ../evil.jar"}));
    EXPECT_EQ(paths::read_file(mods / "dep1.jar"), "dep");
    EXPECT_EQ(cdn.served(main_file), 1u);
    // Joined to the mods folder, ../evil.jar would land one level up, in the installation itself.
    EXPECT_FALSE(fs::exists(installs / "inst" / "evil.jar"));
    EXPECT_FALSE(fs::exists(mods / "../evil.jar"));
    EXPECT_TRUE(api.server().requests("/v2/project/opt/version").empty());
    EXPECT_TRUE(api.server().requests("/v2/project/cased/version").empty());

    // A dependency that was placed gets a record with the ids and version number of the chosen
    // version; the failed one must leave none.
    const auto cache = installation::mods::read_mod_cache(mods);
    ASSERT_TRUE(cache.count("dep1.jar"));
    EXPECT_EQ(cache.at("dep1.jar").project_id, "dep1");
    EXPECT_EQ(cache.at("dep1.jar").version_id, "d1");
    EXPECT_EQ(cache.at("dep1.jar").version, "3.1");
    EXPECT_FALSE(cache.count("../evil.jar"));

    // Present already: nothing is sent or fetched again.
    window->clear();
    const auto asked = api.server().requests().size();
    // With main.jar in place the call ends before the dependencies are looked at, so this one
    // returns normally and adds a single request.
    EXPECT_EQ(download("main").file_name, "main.jar");
    EXPECT_TRUE(window->payloads("mod-download:progress").empty());
    EXPECT_EQ(api.server().requests().size(), asked + 1);  // the version list only
}

TEST_F(ModrinthProvider, FileNamesThatAreNotPlainWriteNothing) {
    // Four ways for a name to be more than a plain one: a parent step, an absolute path, a leading
    // dot and a backslash.
    for (const char* bad : {"../x.jar", "/x.jar", ".x.jar", "a\\b.jar"}) {
        api.versions("bad", {{.id = "b", .files = {cdn.file(bad, "x")}}});
        EXPECT_EQ(download_error("bad"), "Invalid file name: " + text::quoted(std::string_view(bad)));
    }
    EXPECT_FALSE(fs::exists(mods) && !fs::is_empty(mods));
    EXPECT_FALSE(fs::exists(installs / "inst" / "x.jar"));
    EXPECT_FALSE(fs::exists("/x.jar"));
}

TEST_F(ModrinthProvider, DownloadVersionAndLatestVersion) {
    // A version is fetched by its own id, so the answer may belong to another project. The project
    // id in it has to be compared before a file is written.
    api.version({.id = "foreign", .project_id = "other", .files = {cdn.file("o.jar", "o")}});
    api.version({.id = "mine", .project_id = "proj", .version_number = "2.0", .files = {cdn.file("p.jar", "p")}});
    provider::VersionDownloadRequest r;
    r.project_id = "proj";
    r.name = "Proj";
    r.content_dir = mods;
    r.version_id = "foreign";
    try {
        testing::http::run(MODRINTH.download_version(r));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Version does not belong to this project");
    }
    EXPECT_FALSE(fs::exists(mods / "o.jar"));
    r.version_id = "mine";
    EXPECT_EQ(testing::http::run(MODRINTH.download_version(r)), (provider::DownloadedFile{"p.jar", "mine", "2.0"}));
    EXPECT_EQ(paths::read_file(mods / "p.jar"), "p");

    api.versions("up", {{.id = "beta", .version_type = "beta"}, {.id = "r2", .version_number = "2.0"}});
    const auto latest = [&](std::string project, std::string current) {
        return testing::http::run(MODRINTH.latest_version(project, current, "fabric", "1.20.1"));
    };
    EXPECT_EQ(latest("up", "r2"), std::nullopt);
    // The ids are compared just for being equal: a different current id means an update, with no
    // check of which is newer.
    EXPECT_EQ(latest("up", "r1"), (provider::RemoteVersion{"r2", "2.0"}));
    api.versions("noid", {{.version_number = "1"}});
    // A version without an id counts as having an empty one. It therefore equals an empty current
    // id and gives no update, and differs from x.
    EXPECT_EQ(latest("noid", ""), std::nullopt);
    EXPECT_EQ(latest("noid", "x"), (provider::RemoteVersion{"", "1"}));
    api.versions("empty", {});
    // An empty version list is a plain "no update" here, whereas download fails with a message.
    EXPECT_EQ(latest("empty", "x"), std::nullopt);
}

}  // namespace
}  // namespace wrenfold::modification::modrinth
