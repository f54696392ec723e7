#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/origins.hpp"
#include "installation/mods.hpp"
#include "installation/resource_store/fixture.hpp"
#include "modification/curseforge/provider.hpp"
#include "modification/curseforge/repository.hpp"
#include "installation/cached_mod_origin.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"
#include "support/curseforge/fake.hpp"
#include "support/http/query_pairs.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::modification::curseforge {
namespace {

namespace fs = std::filesystem;
using provider::CURSEFORGE;
using testing::curseforge::CdnServer;
using testing::curseforge::CurseForgeFake;
using testing::curseforge::FileFixture;
using testing::curseforge::ModFixture;
using testing::http::query_pairs;
using testing::http::Reply;
using Pairs = std::vector<std::pair<std::string, std::string>>;
using namespace std::chrono_literals;

std::string error_of(auto op) {
    try {
        testing::http::run(std::move(op));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A window that also cancels a download when a chosen progress step arrives.
class CancellingWindow final : public util::window::Window {
  public:
    CancellingWindow(std::stop_source& source, std::string phase, std::uint64_t current)
        : source_(source), phase_(std::move(phase)), current_(current) {}
    void emit(std::string_view event, std::string payload) override {
        if (event != "mod-download:progress") return;
        const auto j = nlohmann::json::parse(payload);
        if (j["phase"] == phase_ && j["current"] == current_) source_.request_stop();
    }
    void show() override {}

  private:
    std::stop_source& source_;
    std::string phase_;
    std::uint64_t current_;
};

class CurseForgeProvider : public testing::ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        // Each test starts with the categories unfetched, as in a process of
        // its own, whichever tests ran before it.
        std::destroy_at(&provider::CURSEFORGE_CATEGORIES);
        std::construct_at(&provider::CURSEFORGE_CATEGORIES);
        config::common_config::COMMON_CONFIG->lock()->link_resources = false;
        {
            auto s = config::common_config::COMMON_CONFIG->lock();
            s->network_settings.curseforge_base_url = api.base_url();
            s->network_settings.curseforge_api_key.reset();
            s->network_settings.curseforge_cdn_base_url.reset();
        }
        use_installations({"inst"});
        mods = installs / "inst" / "mods";
    }
    void TearDown() override {
        config::common_config::COMMON_CONFIG->lock()->network_settings = {};
        config::origins::reset();
        ResourceStoreTest::TearDown();
    }

    provider::DownloadRequest request(std::string_view project, std::optional<std::string_view> game_version = "1.20.1",
                                      std::optional<std::string_view> loader = "fabric") {
        provider::DownloadRequest r;
        r.project_id = project;
        r.name = "Main";
        r.content_dir = mods;
        r.game_version = game_version;
        r.loader = loader;
        return r;
    }
    provider::DownloadedFile download(const provider::DownloadRequest& r) {
        return testing::http::run(CURSEFORGE.download(r));
    }

    // The search's query pairs, in the order sent.
    Pairs searched(const provider::SearchParams& p) {
        testing::http::run(CURSEFORGE.search(p));
        return query_pairs(api.server().requests("/v1/mods/search").back().query);
    }

    // "mod-download:progress" steps other than the throttled ones of a transfer.
    std::vector<std::string> steps() const {
        std::vector<std::string> out;
        for (const auto& p : window->payloads("mod-download:progress")) {
            const auto j = nlohmann::json::parse(p);
            if (j["phase"] == "dependencies" || j["current"] == 0)
                out.push_back(fmt::format("{} {}/{}", j["phase"].get<std::string>(), j["current"].get<int>(),
                                          j["total"].get<int>()));
        }
        return out;
    }

    CurseForgeFake api;
    CdnServer cdn;
    fs::path mods;
};

TEST_F(CurseForgeProvider, SearchSendsThePairsInOrderByTheTables) {
    api.search(testing::curseforge::search_json({}, 0));
    provider::SearchParams p;
    p.project_type = "mod";
    p.offset = 40;
    p.page_size = 20;
    p.query = "fast render";
    p.game_version = "1.20.1";
    p.loader = "NeoForge";
    p.sort = "downloads";
    p.categories = {"adventure", "no-such-slug"};
    p.excluded_categories = {"magic"};
    EXPECT_EQ(searched(p), (Pairs{{"gameId", "432"},
                                  {"classId", "6"},
                                  {"pageSize", "20"},
                                  {"index", "40"},
                                  {"sortField", "6"},
                                  {"sortOrder", "desc"},
                                  {"searchFilter", "fast render"},
                                  {"gameVersion", "1.20.1"},
                                  {"modLoaderType", "6"},
                                  {"categoryIds", "[1]"}}));

    // The class, sort and loader tables; comparisons are exact except the loader's.
    const struct {
        const char* type;
        std::optional<std::string_view> sort;
        std::optional<std::string_view> loader;
        const char* class_id;
        const char* sort_field;
        std::optional<std::string> loader_type;
    } cases[] = {
        {"shader", "newest", "forge", "6552", "11", "1"},
        {"Shader", "Newest", "FABRIC", "6", "1", "4"},
        {"resourcepack", "follows", "Quilt", "12", "2", "5"},
        {"modpack", "updated", "neoforge", "4471", "3", "6"},
        {"plugin", "relevance", "optifine", "6", "1", std::nullopt},
        {"mod", std::nullopt, std::nullopt, "6", "1", std::nullopt},
        {"mod", "whatever", "", "6", "1", std::nullopt},
    };
    for (const auto& c : cases) {
        provider::SearchParams q;
        q.project_type = c.type;
        q.sort = c.sort;
        q.loader = c.loader;
        Pairs want{{"gameId", "432"}, {"classId", c.class_id}, {"pageSize", "0"},
                   {"index", "0"},    {"sortField", c.sort_field}, {"sortOrder", "desc"}};
        if (c.loader_type) want.emplace_back("modLoaderType", *c.loader_type);
        EXPECT_EQ(searched(q), want) << c.type << " " << c.sort.value_or("-") << " " << c.loader.value_or("-");
    }

    // An empty query sends no filter, an empty game version is sent empty.
    provider::SearchParams e;
    e.project_type = "mod";
    e.query = "";
    e.game_version = "";
    EXPECT_EQ(searched(e), (Pairs{{"gameId", "432"}, {"classId", "6"}, {"pageSize", "0"}, {"index", "0"},
                                  {"sortField", "1"}, {"sortOrder", "desc"}, {"gameVersion", ""}}));
}

TEST_F(CurseForgeProvider, CategoryFilterMatchesSlugsWithinTheClass) {
    api.search(testing::curseforge::search_json({}, 0));
    const auto ids = [&](std::string_view type, std::vector<std::string_view> wanted) -> std::optional<std::string> {
        provider::SearchParams p;
        p.project_type = type;
        p.categories = std::move(wanted);
        for (const auto& [k, v] : searched(p))
            if (k == "categoryIds") return v;
        return std::nullopt;
    };
    // A sub-category's parent is not compared here; a slug of another class is dropped.
    EXPECT_EQ(ids("mod", {"magic", "medieval", "tech-sub", "adventure"}), "[2,3,1]");
    EXPECT_EQ(ids("mod", {"medieval", "nothing"}), std::nullopt);
    EXPECT_EQ(ids("resourcepack", {"medieval"}), "[4]");
    EXPECT_EQ(ids("mod", {"Adventure"}), std::nullopt);
    // The list was fetched once for all of these.
    EXPECT_EQ(api.server().requests("/v1/categories").size(), 1u);
}

TEST_F(CurseForgeProvider, SearchMapsProjectsAndRepeatsTheRequestedPage) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.curseforge_cdn_base_url = "https://mirror.example/cf/";
    const ModFixture full{.id = 238222,
                          .name = "Just Enough Items",
                          .logo_thumbnail = "https://edge.forgecdn.net/avatars/thumb.png",
                          .authors = {"mezz", "other"},
                          .website_url = "https://www.curseforge.com/minecraft/mc-mods/jei",
                          .categories = {{"adventure", 6, 6}, {"tech-sub", 6, 1}, {"medieval", 12, 12}, {"magic", 6, 6}},
                          .screenshots = {"https://edge.forgecdn.net/shot1.png", "https://edge.forgecdn.net/shot2.png"}};
    const ModFixture bare{.id = 7, .name = "Bare"};
    api.search(testing::curseforge::search_json({full, bare}, 1234));
    provider::SearchParams p;
    p.project_type = "mod";
    p.offset = 20;
    p.page_size = 10;
    const auto page = testing::http::run(CURSEFORGE.search(p));
    EXPECT_EQ(json::to_text(page.pagination), R"({"offset":20,"page_size":10,"total_count":1234})");
    ASSERT_EQ(page.mods.size(), 2u);
    EXPECT_EQ(json::to_text(page.mods[0]),
              R"({"id":"238222","name":"Just Enough Items","slug":"project-238222","project_type":"mod",)"
              R"("description":"about Just Enough Items","icon_url":"https://mirror.example/cf/avatars/thumb.png",)"
              R"("author":"mezz","downloads":5000000000,"follows":0,)"
              R"("website_url":"https://www.curseforge.com/minecraft/mc-mods/jei","date":"2024-02-03T04:05:06.789Z",)"
              R"("categories":[],"versions":[],"loader":["adventure","magic"],)"
              R"("featured_gallery":"https://mirror.example/cf/shot1.png","files":[],"dependencies":[]})");
    EXPECT_EQ(json::to_text(page.mods[1]),
              R"({"id":"7","name":"Bare","slug":"project-7","project_type":"mod","description":"about Bare",)"
              R"("icon_url":"","author":"","downloads":5000000000,"follows":0,"website_url":"",)"
              R"("date":"2024-02-03T04:05:06.789Z","categories":[],"versions":[],"loader":[],)"
              R"("featured_gallery":null,"files":[],"dependencies":[]})");

    // The record rules hold for the whole answer: one bad project fails it.
    std::string text = testing::curseforge::search_json({bare, full}, 2);
    const auto nulled = [&](std::string from, std::string to) {
        std::string t = text;
        t.replace(t.rfind(from), from.size(), to);
        return t;
    };
    api.search(nulled(R"("screenshots":[{)", R"("screenshots":null,"x":[{)"));
    EXPECT_NE(error_of(CURSEFORGE.search(p)).find("CurseForge search"), std::string::npos);
    api.search(nulled(R"("links":{"websiteUrl")", R"("linkz":{"websiteUrl")"));
    EXPECT_NE(error_of(CURSEFORGE.search(p)).find("links"), std::string::npos);
}

TEST_F(CurseForgeProvider, AFailedCategoryFetchLogsOnceAndSearchesUnfiltered) {
    api.server().route("/v1/categories", Reply::status(404, "gone"));
    api.search(testing::curseforge::search_json({}, 0));
    testing::LogCapture log;
    provider::SearchParams p;
    p.project_type = "mod";
    p.categories = {"adventure"};
    testing::http::run(CURSEFORGE.search(p));
    for (const auto& [k, v] : query_pairs(api.server().requests("/v1/mods/search").back().query))
        EXPECT_NE(k, "categoryIds");
    const auto lines = log.matching("[CurseForge] Failed to load categories: ");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].target, "modification::curseforge::provider");
    EXPECT_EQ(lines[0].level, spdlog::level::err);
    EXPECT_NE(lines[0].message.find("CurseForge categories"), std::string::npos) << lines[0].message;

    // The category list fails with the same text and is asked for again each time.
    EXPECT_NE(error_of(CURSEFORGE.categories("mod")).find("CurseForge categories failed: HTTP 404"),
              std::string::npos);
    EXPECT_EQ(api.server().requests("/v1/categories").size(), 2u);
    api.server().route("/v1/categories", Reply::json(testing::curseforge::categories_json()));
    EXPECT_EQ(testing::http::run(CURSEFORGE.categories("mod")),
              (std::vector<provider::ApiCategory>{{"adventure", "The adventure"}, {"magic", "The magic"}}));
    testing::http::run(CURSEFORGE.search(p));
    EXPECT_EQ(api.server().requests("/v1/categories").size(), 3u);
    EXPECT_EQ(query_pairs(api.server().requests("/v1/mods/search").back().query).back(),
              (std::pair<std::string, std::string>{"categoryIds", "[1]"}));
}

TEST_F(CurseForgeProvider, CategoriesAreTheTopLevelOfEachClass) {
    using C = provider::ApiCategory;
    const auto of = [](std::string type) { return testing::http::run(CURSEFORGE.categories(type)); };
    EXPECT_EQ(of("mod"), (std::vector<C>{{"adventure", "The adventure"}, {"magic", "The magic"}}));
    EXPECT_EQ(of("Shader"), of("mod"));
    EXPECT_EQ(of("modpack"), (std::vector<C>{{"quests", "The quests"}}));
    EXPECT_EQ(of("resourcepack"), (std::vector<C>{{"medieval", "The medieval"}}));
    EXPECT_TRUE(of("shader").empty());

    // Over a cell of its own: a failure is retried, a success is kept.
    provider::CategoriesCell cell;
    api.server().route("/v1/categories", {Reply::status(403), Reply::json(testing::curseforge::categories_json())});
    EXPECT_NE(error_of(provider::get_or_init_curseforge_categories(cell)).find("HTTP 403"), std::string::npos);
    const auto asked = api.server().requests("/v1/categories").size();
    const auto* first = testing::http::run(provider::get_or_init_curseforge_categories(cell));
    EXPECT_EQ(first->size(), 9u);
    EXPECT_EQ(testing::http::run(provider::get_or_init_curseforge_categories(cell)), first);
    EXPECT_EQ(api.server().requests("/v1/categories").size(), asked + 1);
}

TEST_F(CurseForgeProvider, TheKeyGoesWithEveryRequestAndItsAbsenceIsNamed) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.curseforge_api_key = "k-123";
    api.search(testing::curseforge::search_json({}, 0));
    const auto jar = cdn.file(11, "a.jar", "aaa");
    api.files("1", {jar});
    provider::SearchParams p;
    p.project_type = "mod";
    p.categories = {"adventure"};
    testing::http::run(CURSEFORGE.search(p));
    testing::http::run(CURSEFORGE.latest_version("1", "0", std::nullopt, "1.20.1"));
    download(request("1"));
    provider::CategoriesCell cell;
    testing::http::run(provider::get_or_init_curseforge_categories(cell));
    ASSERT_GE(api.server().requests().size(), 4u);
    for (const auto& r : api.server().requests()) EXPECT_EQ(r.headers_named("x-api-key"), std::vector<std::string>{"k-123"}) << r.target;
    // The key never goes to the file host.
    for (const auto& r : cdn.server().requests()) EXPECT_EQ(r.header("x-api-key"), std::nullopt);

    // A key is sent as it is written.
    config::common_config::COMMON_CONFIG->lock()->network_settings.curseforge_api_key = " spaced ";
    EXPECT_EQ(repository::get_curseforge_api_key(), " spaced ");

    if (!repository::default_curseforge_api_key().empty()) GTEST_SKIP() << "this build carries a key";
    config::common_config::COMMON_CONFIG->lock()->network_settings.curseforge_api_key = "";
    const auto before = api.server().requests().size();
    api.server().route("/v1/mods/search", {Reply::status(403, "Forbidden"), Reply::status(401)});
    for (int i = 0; i < 2; ++i) {
        const std::string e = error_of(CURSEFORGE.search(p));
        EXPECT_NE(e.find("no CurseForge API key is configured"), std::string::npos) << e;
    }
    api.server().route("/v1/mods/search", Reply::status(404));
    EXPECT_EQ(error_of(CURSEFORGE.search(p)).find("API key"), std::string::npos);
    const auto all = api.server().requests();
    ASSERT_GT(all.size(), before);
    for (std::size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].header("x-api-key"), std::nullopt);
}

TEST_F(CurseForgeProvider, BaseAddressAndRetry) {
    auto set = [](std::optional<std::string> v) {
        config::common_config::COMMON_CONFIG->lock()->network_settings.curseforge_base_url = std::move(v);
    };
    set("http://127.0.0.1:9/mirror/v1///");
    EXPECT_EQ(repository::get_curseforge_base_url(), "http://127.0.0.1:9/mirror/v1");
    EXPECT_EQ(repository::curseforge_get("/mods/1", "x").url(), "http://127.0.0.1:9/mirror/v1/mods/1");
    set("///");
    EXPECT_EQ(repository::get_curseforge_base_url(), "");
    config::origins::replace("curseforge_api", "http://127.0.0.1:7");
    set("");
    EXPECT_EQ(repository::get_curseforge_base_url(), "http://127.0.0.1:7/v1");
    set(std::nullopt);
    EXPECT_EQ(repository::get_curseforge_base_url(), "http://127.0.0.1:7/v1");

    // A 500 is asked again once, after a pause.
    set(api.base_url());
    api.server().route("/v1/mods/search", {Reply::status(500), Reply::json(testing::curseforge::search_json({}, 5))});
    provider::SearchParams p;
    p.project_type = "mod";
    EXPECT_EQ(testing::http::run(CURSEFORGE.search(p)).pagination.total_count, 5);
    const auto sent = api.server().requests("/v1/mods/search");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_GE(sent[1].received - sent[0].received, 900ms);

    // A POST carries its JSON body; one that cannot be written sends nothing.
    const auto post = repository::curseforge_post("/mods/files", "CurseForge files", std::map<std::string, int>{{"a", 1}});
    EXPECT_EQ(post.method(), "POST");
    ASSERT_TRUE(std::holds_alternative<util::http::body::Bytes>(post.body()));
    EXPECT_EQ(std::get<util::http::body::Bytes>(post.body()).data, R"({"a":1})");
}

TEST_F(CurseForgeProvider, DownloadChoosesTheFirstReleaseAndFallsBackWithoutTheGameVersion) {
    auto beta = cdn.file(1, "beta.jar", "b");
    beta.release_type = 2;
    auto alpha = cdn.file(2, "alpha.jar", "a");
    alpha.release_type = 3;
    const auto release = cdn.file(3, "release.jar", "release bytes");
    api.files("100", {beta, alpha, release});
    api.files("200", {alpha, beta});
    EXPECT_EQ(download(request("100")), (provider::DownloadedFile{"release.jar", "3", "Display release.jar"}));
    EXPECT_EQ(paths::read_file(mods / "release.jar"), "release bytes");
    EXPECT_EQ(query_pairs(api.server().requests("/v1/mods/100/files")[0].query),
              (Pairs{{"pageSize", "50"}, {"gameVersion", "1.20.1"}, {"modLoaderType", "4"}}));
    EXPECT_EQ(download(request("200")).file_name, "alpha.jar");
    EXPECT_FALSE(fs::exists(mods / "beta.jar"));

    // Nothing for the game version: the listing without it.
    const auto any = cdn.file(4, "any.jar", "any");
    api.files("300", {any}, std::vector<FileFixture>{});
    EXPECT_EQ(download(request("300", "1.99", "optifine")).file_name, "any.jar");
    const auto sent = api.server().requests("/v1/mods/300/files");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(query_pairs(sent[0].query), (Pairs{{"pageSize", "50"}, {"gameVersion", "1.99"}}));
    EXPECT_EQ(query_pairs(sent[1].query), (Pairs{{"pageSize", "50"}}));

    api.files("400", {});
    EXPECT_EQ(error_of(CURSEFORGE.download(request("400", std::nullopt))), "No files found for this mod");
    EXPECT_EQ(api.server().requests("/v1/mods/400/files").size(), 1u);
    api.server().route("/v1/mods/500/files", Reply::status(404, "nope"));
    EXPECT_NE(error_of(CURSEFORGE.download(request("500"))).find("CurseForge mod files failed: HTTP 404"),
              std::string::npos);
}

TEST_F(CurseForgeProvider, WithheldFilesNameTheProjectPage) {
    FileFixture withheld{.id = 9, .file_name = "w.jar", .file_length = 3};
    api.files("238222", {withheld});
    api.file("238222", withheld);
    auto r = request("238222");
    r.website_url = "https://www.curseforge.com/minecraft/mc-mods/jei";
    EXPECT_EQ(error_of(CURSEFORGE.download(r)), "CURSEFORGE_RESTRICTED:https://www.curseforge.com/minecraft/mc-mods/jei");
    r.website_url = "";
    EXPECT_EQ(error_of(CURSEFORGE.download(r)), "CURSEFORGE_RESTRICTED:");
    r.website_url.reset();
    config::origins::replace("curseforge_site", "https://site.example");
    EXPECT_EQ(error_of(CURSEFORGE.download(r)), "CURSEFORGE_RESTRICTED:https://site.example/minecraft/mc-mods/238222");

    provider::VersionDownloadRequest v;
    v.project_id = "238222";
    v.version_id = "9";
    v.name = "JEI";
    v.content_dir = mods;
    EXPECT_EQ(error_of(CURSEFORGE.download_version(v)),
              "CURSEFORGE_RESTRICTED:https://site.example/minecraft/mc-mods/238222");
    EXPECT_FALSE(fs::exists(mods / "w.jar"));
}

TEST_F(CurseForgeProvider, RequiredDependenciesFollowWithEventsAndCacheRecords) {
    auto main_file = cdn.file(1000, "main.jar", "main");
    main_file.dependencies = {{10, 2}, {11, 3}, {12, 3}, {13, 3}, {14, 3}, {11, 3}};
    api.files("1", {main_file});
    api.files("10", {cdn.file(1010, "optional.jar", "o")});
    const auto dep11 = cdn.file(1011, "dep11.jar", "dep eleven");
    api.files("11", {dep11});
    api.server().route("/v1/mods/12/files", Reply::status(500));
    api.files("13", {FileFixture{.id = 1013, .file_name = "withheld.jar", .file_length = 1}});
    api.files("14", {cdn.file(1014, "broken.jar", "four", {Reply::status(404)})});

    testing::LogCapture log;
    EXPECT_EQ(download(request("1")), (provider::DownloadedFile{"main.jar", "1000", "Display main.jar"}));
    EXPECT_EQ(steps(), (std::vector<std::string>{"dependencies 0/5", "dependencies 1/5", "dependencies 2/5",
                                                 "dependencies 3/5", "dependencies 4/5", "dependencies 5/5"}));
    EXPECT_EQ(paths::read_file(mods / "main.jar"), "main");
    EXPECT_EQ(paths::read_file(mods / "dep11.jar"), "dep eleven");
    EXPECT_EQ(cdn.served(dep11), 1u);
    EXPECT_FALSE(fs::exists(mods / "optional.jar"));
    EXPECT_FALSE(fs::exists(mods / "broken.jar"));
    EXPECT_TRUE(api.server().requests("/v1/mods/10/files").empty());
    EXPECT_EQ(api.server().requests("/v1/mods/11/files").size(), 2u);
    EXPECT_EQ(query_pairs(api.server().requests("/v1/mods/11/files")[0].query), (Pairs{{"pageSize", "10"}}));

    const auto warnings = log.matching("Failed to download dependency");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].message.rfind("Failed to download dependency broken.jar: HTTP 404", 0), 0u)
        << warnings[0].message;
    EXPECT_EQ(warnings[0].target, "modification::curseforge::provider");
    EXPECT_EQ(warnings[0].level, spdlog::level::warn);

    const auto cache = installation::mods::read_mod_cache(mods);
    ASSERT_TRUE(cache.count("dep11.jar"));
    EXPECT_EQ(cache.at("dep11.jar").project_id, "11");
    EXPECT_EQ(cache.at("dep11.jar").version_id, "1011");
    EXPECT_EQ(cache.at("dep11.jar").version, "Display dep11.jar");
    // A failed transfer is recorded too; what could not be had is not.
    ASSERT_TRUE(cache.count("broken.jar"));
    EXPECT_EQ(cache.at("broken.jar").project_id, "14");
    EXPECT_FALSE(cache.count("withheld.jar"));
    EXPECT_FALSE(cache.count("main.jar"));

    // Present already: answered at once, no dependency is looked at.
    window->clear();
    const auto asked = api.server().requests().size();
    EXPECT_EQ(download(request("1")).version_id, "1000");
    EXPECT_TRUE(window->payloads("mod-download:progress").empty());
    EXPECT_EQ(api.server().requests().size(), asked + 1);
}

TEST_F(CurseForgeProvider, CancelBetweenDependenciesKeepsWhatIsWritten) {
    auto main_file = cdn.file(2000, "main.jar", "main");
    main_file.dependencies = {{21, 3}, {22, 3}};
    api.files("2", {main_file});
    api.files("21", {cdn.file(2021, "first.jar", "first")});
    api.files("22", {cdn.file(2022, "second.jar", "second")});
    std::stop_source cancel, ended;
    util::window::set_main_window(std::make_shared<CancellingWindow>(cancel, "dependencies", 1));
    auto r = request("2");
    r.cancel = cancellation::CancelWatch(cancel.get_token(), ended.get_token());
    EXPECT_EQ(error_of(CURSEFORGE.download(r)), "cancelled");
    util::window::set_main_window(window);
    EXPECT_EQ(paths::read_file(mods / "main.jar"), "main");
    EXPECT_EQ(paths::read_file(mods / "first.jar"), "first");
    EXPECT_FALSE(fs::exists(mods / "second.jar"));
    EXPECT_TRUE(api.server().requests("/v1/mods/22/files").empty());
}

TEST_F(CurseForgeProvider, UnsafeNamesAndAddressesWriteNothing) {
    for (const char* bad : {"../x.jar", "/x.jar", ".x.jar", "a\\b.jar"}) {
        api.files("5", {cdn.file(5, bad, "x")});
        EXPECT_EQ(error_of(CURSEFORGE.download(request("5"))), "Invalid file name: " + text::quoted(std::string_view(bad)));
    }
    // No digest vouches for these files: plain http to another host is refused.
    api.files("6", {FileFixture{.id = 6, .file_name = "plain.jar", .download_url = "http://files.example.invalid/p.jar",
                                .file_length = 1}});
    EXPECT_NE(error_of(CURSEFORGE.download(request("6"))).find("over plain http"), std::string::npos);
    // A size that does not match fails and leaves nothing.
    auto short_file = cdn.file(7, "short.jar", "abc");
    short_file.file_length = 10;
    api.files("7", {short_file});
    EXPECT_NE(error_of(CURSEFORGE.download(request("7"))).find("Incomplete download"), std::string::npos);
    EXPECT_TRUE(!fs::exists(mods) || fs::is_empty(mods));
    EXPECT_FALSE(fs::exists(installs / "inst" / "x.jar"));

    // Ids go into the path as one segment each.
    api.server().route("/v1/mods/a%2F..%2Fb/files", Reply::json(testing::curseforge::files_json({})));
    EXPECT_EQ(error_of(CURSEFORGE.download(request("a/../b"))), "No files found for this mod");
    EXPECT_EQ(api.server().requests("/v1/mods/a%2F..%2Fb/files").size(), 2u);
}

TEST_F(CurseForgeProvider, DownloadVersionFetchesThatFile) {
    const auto exact = cdn.file(4711, "exact.jar", "exact bytes");
    api.file("238222", exact);
    provider::VersionDownloadRequest v;
    v.project_id = "238222";
    v.version_id = "4711";
    v.name = "JEI";
    v.content_dir = mods;
    EXPECT_EQ(testing::http::run(CURSEFORGE.download_version(v)),
              (provider::DownloadedFile{"exact.jar", "4711", "Display exact.jar"}));
    EXPECT_EQ(paths::read_file(mods / "exact.jar"), "exact bytes");
    EXPECT_EQ(steps(), std::vector<std::string>{"downloading 0/11"});
    EXPECT_EQ(api.server().requests("/v1/mods/238222/files/4711").size(), 1u);
    // Present already: nothing is fetched again.
    EXPECT_EQ(testing::http::run(CURSEFORGE.download_version(v)).file_name, "exact.jar");
    EXPECT_EQ(cdn.served(exact), 1u);

    v.version_id = "4712";
    api.server().route("/v1/mods/238222/files/4712", Reply::status(404));
    EXPECT_NE(error_of(CURSEFORGE.download_version(v)).find("CurseForge mod file failed: HTTP 404"), std::string::npos);
}

TEST_F(CurseForgeProvider, LatestVersionIsTheFirstReleaseOrNothing) {
    auto beta = cdn.file(1, "beta.jar", "b");
    beta.release_type = 2;
    auto alpha = cdn.file(2, "alpha.jar", "a");
    alpha.release_type = 3;
    const auto release = cdn.file(3, "release.jar", "r");
    api.files("100", {beta, release});
    api.files("200", {alpha, beta});
    api.files("300", {});
    api.server().route("/v1/mods/403/files", Reply::status(403));
    api.server().route("/v1/mods/777/files", Reply::json("{\"data\": 7}"));
    const auto latest = [](std::string project, std::string current) {
        return testing::http::run(CURSEFORGE.latest_version(project, current, "Forge", "1.20.1"));
    };
    EXPECT_EQ(latest("100", "1"), (provider::RemoteVersion{"3", "release.jar"}));
    EXPECT_EQ(latest("100", "3"), std::nullopt);
    EXPECT_EQ(latest("200", "9"), (provider::RemoteVersion{"2", "alpha.jar"}));
    EXPECT_EQ(latest("300", "9"), std::nullopt);
    EXPECT_EQ(latest("403", "9"), std::nullopt);
    // A lookup that fails is a failure, not "nothing newer".
    EXPECT_ANY_THROW(latest("777", "9"));
    EXPECT_EQ(query_pairs(api.server().requests("/v1/mods/100/files")[0].query),
              (Pairs{{"pageSize", "10"}, {"gameVersion", "1.20.1"}, {"modLoaderType", "1"}}));
}

}  // namespace
}  // namespace wrenfold::modification::curseforge
