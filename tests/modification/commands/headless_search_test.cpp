#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/json/codec.hpp"
#include "support/curseforge/fake.hpp"
#include "support/headless.hpp"
#include "support/headless_json.hpp"
#include "support/http/scripted_server.hpp"
#include "support/modrinth/fake.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification {
namespace {

namespace fs = std::filesystem;
using testing::invocation;
using testing::ok_json;
using testing::HeadlessRun;
using testing::HeadlessSession;
using testing::http::Reply;
using testing::http::ScriptedServer;
using testing::modrinth::HitFixture;
using testing::modrinth::ModrinthFake;

nlohmann::json search_args(const std::string& source, std::optional<std::string> query = std::nullopt,
                           std::uint64_t offset = 0, std::uint64_t page_size = 20) {
    nlohmann::json a{{"source", source},         {"projectType", "mod"},  {"offset", offset},
                     {"pageSize", page_size},    {"categories", nlohmann::json::array()}, {"excludedCategories", nlohmann::json::array()}};
    if (query) a["searchFilter"] = *query;
    return a;
}

// The answer as the launcher wrote it, keys in its order.
std::string ok_text(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    const auto* v = a ? a->find("ok") : nullptr;
    return v ? json::to_text(*v) : "not ok: " + testing::error_of(a);
}

std::vector<std::string> hit_ids(const nlohmann::json& page) {
    std::vector<std::string> out;
    if (page.is_object())
        for (const auto& m : page["mods"]) out.push_back(m["id"]);
    return out;
}

HitFixture hit(std::string id, std::string title) {
    HitFixture h;
    h.project_id = std::move(id);
    h.title = std::move(title);
    return h;
}

std::string country_answer(const std::string& country) {
    return nlohmann::json{{"ip", "203.0.113.7"}, {"country", country}}.dump();
}

// Two plain hits, and one whose title names a blocked term.
std::string small_page() {
    return testing::modrinth::projects_json(
        {hit("sodium", "Sodium"),
         hit("flags", "Transgender flags"),
         hit("lithium", "Lithium")},
        0, 20, 3);
}

class HeadlessSearch : public ::testing::Test {
  protected:
    HeadlessSession session() {
        const auto services = testing::services_file(home, {{"modrinth_api", api.server().origin()},
                                                            {"curseforge_api", curseforge.server().origin()},
                                                            {"ip_info", ip.origin()}});
        return HeadlessSession(home, {"--services", services.string(), "--wait-started"});
    }

    // Sends one call and waits for its answer, so that calls do not overlap.
    static void ask(HeadlessSession& s, int id, const nlohmann::json& args) {
        s.send(invocation(id, "search_modifications", args));
        ASSERT_TRUE(s.wait_for_answer(id)) << "no answer to " << id;
    }

    std::size_t searches() { return api.server().requests("/v2/search").size(); }

    testing::TempDir tmp{"headless-search"};
    fs::path home = tmp / "home";
    ModrinthFake api;
    testing::curseforge::CurseForgeFake curseforge;
    ScriptedServer ip;
};

// Each country in a launcher of its own: the region is decided once per process.
TEST_F(HeadlessSearch, OnlyTheTwoLetterCountryRuInAnyCaseIsRestricted) {
    struct Case {
        std::string name;
        std::vector<Reply> ip_replies;
        bool restricted;
    };
    const std::vector<Case> cases = {
        {"RU", {Reply::json(country_answer("RU"))}, true},
        {"rU", {Reply::json(country_answer("rU"))}, true},
        {"ru", {Reply::json(country_answer("ru"))}, true},
        {"rus", {Reply::json(country_answer("rus"))}, false},
        {"r", {Reply::json(country_answer("r"))}, false},
        {"empty", {Reply::json(country_answer(""))}, false},
        {"failed lookup", {Reply::status(404)}, false},
    };
    api.search(small_page());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        home = tmp / ("home-" + std::to_string(&c - cases.data()));
        ip.route("/json", c.ip_replies);
        const std::size_t asked_before = searches();
        const std::size_t lookups_before = ip.requests("/json").size();

        auto s = session();
        ask(s, 1, search_args("modrinth", "transgender pride"));
        ask(s, 2, search_args("modrinth"));
        const HeadlessRun run = s.finish();
        ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

        if (c.restricted) {
            // The blocked query asks nobody; the plain one comes back without the blocked hit.
            EXPECT_EQ(ok_text(run, 1),
                      R"({"mods":[],"pagination":{"offset":0,"page_size":20,"total_count":0}})");
            EXPECT_EQ(hit_ids(ok_json(run, 2)), (std::vector<std::string>{"sodium", "lithium"}));
            EXPECT_EQ(ok_json(run, 2)["pagination"]["total_count"], 2);
            EXPECT_EQ(searches() - asked_before, 1u);
            EXPECT_EQ(ip.requests("/json").size() - lookups_before, 1u);
        } else {
            EXPECT_EQ(hit_ids(ok_json(run, 1)), (std::vector<std::string>{"sodium", "flags", "lithium"}));
            EXPECT_EQ(hit_ids(ok_json(run, 2)), (std::vector<std::string>{"sodium", "flags", "lithium"}));
            EXPECT_EQ(ok_json(run, 2)["pagination"]["total_count"], 3);
            EXPECT_EQ(searches() - asked_before, 2u);
            // A failed lookup is made again at the next search; a good one is kept.
            EXPECT_EQ(ip.requests("/json").size() - lookups_before, c.name == "failed lookup" ? 2u : 1u);
        }
    }
}

TEST_F(HeadlessSearch, FailedLookupIsTriedAgainAndThenFilters) {
    ip.route("/json", {Reply::status(404), Reply::json(country_answer("RU"))});
    api.search(small_page());
    auto s = session();
    ask(s, 1, search_args("modrinth"));  // unrestricted: the page as it came
    ask(s, 2, search_args("modrinth"));  // the same page from memory, now filtered
    ask(s, 3, search_args("modrinth", "Transgender"));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(hit_ids(ok_json(run, 1)), (std::vector<std::string>{"sodium", "flags", "lithium"}));
    EXPECT_EQ(hit_ids(ok_json(run, 2)), (std::vector<std::string>{"sodium", "lithium"}));
    EXPECT_EQ(ok_json(run, 3)["mods"], nlohmann::json::array());
    EXPECT_EQ(searches(), 1u);
    EXPECT_EQ(ip.requests("/json").size(), 2u);
}

TEST_F(HeadlessSearch, RestrictedRegionFiltersPagesAndAnswersBlockedQueriesEmpty) {
    ip.route("/json", Reply::json(country_answer("RU")));
    std::vector<HitFixture> hits;
    for (int i = 0; i < 20; ++i) hits.push_back(hit("p" + std::to_string(i), "Mod " + std::to_string(i)));
    hits[3].title = "LGBT flags";
    hits[9].project_id = "lgbt-banners";  // slug and description name it
    hits[17].title = "Трансгендер";
    api.search(testing::modrinth::projects_json(hits, 0, 20, 57));
    curseforge.search(testing::curseforge::search_json(
        {{.id = 1, .name = "Waystones", .categories = {{"magic", 6, 6}}},
         {.id = 2, .name = "Знамёна ЛГБТ", .categories = {{"adventure", 6, 6}}}},
        2));

    auto s = session();
    ask(s, 1, search_args("modrinth", "lgbt", 5000000000ull, 20));
    ask(s, 2, search_args("modrinth", "gay pride", 0, 5000000000ull));
    ask(s, 3, search_args("modrinth"));
    ask(s, 4, search_args("modrinth"));  // again: from memory, filtered again
    ask(s, 5, search_args("curseforge"));
    s.send(invocation(6, "search_modifications", search_args("Modrinth")));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    EXPECT_EQ(ok_text(run, 1),
              R"({"mods":[],"pagination":{"offset":2147483647,"page_size":20,"total_count":0}})");
    EXPECT_EQ(ok_text(run, 2),
              R"({"mods":[],"pagination":{"offset":0,"page_size":2147483647,"total_count":0}})");

    std::vector<std::string> kept;
    for (int i = 0; i < 20; ++i)
        if (i != 3 && i != 9 && i != 17) kept.push_back("p" + std::to_string(i));
    for (const int id : {3, 4}) {
        SCOPED_TRACE(id);
        const auto page = ok_json(run, id);
        EXPECT_EQ(hit_ids(page), kept);
        EXPECT_EQ(page["pagination"]["total_count"], 54);
        EXPECT_EQ(page["pagination"]["offset"], 0);
        EXPECT_EQ(page["pagination"]["page_size"], 20);
    }
    EXPECT_EQ(searches(), 1u);  // the blocked queries and the repeat asked nobody

    // CurseForge pages are filtered the same way.
    EXPECT_EQ(hit_ids(ok_json(run, 5)), std::vector<std::string>{"1"});
    EXPECT_EQ(ok_json(run, 5)["pagination"]["total_count"], 1);

    EXPECT_EQ(testing::error_of(run.answer(6)), "Unknown source: Modrinth");
}

TEST_F(HeadlessSearch, UnknownSourceLooksNothingUp) {
    ip.route("/json", Reply::json(country_answer("DE")));
    auto s = session();
    ask(s, 1, search_args("Modrinth"));
    ask(s, 2, search_args("curse forge", "anything"));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_EQ(testing::error_of(run.answer(1)), "Unknown source: Modrinth");
    EXPECT_EQ(testing::error_of(run.answer(2)), "Unknown source: curse forge");
    EXPECT_EQ(ip.requests().size(), 0u);
    EXPECT_EQ(api.server().requests().size(), 0u);
    EXPECT_EQ(curseforge.server().requests().size(), 0u);
}

TEST_F(HeadlessSearch, SixtyFourPagesAreKeptFirstInFirstOut) {
    ip.route("/json", Reply::json(country_answer("DE")));
    api.search(small_page());
    auto s = session();
    int id = 0;
    for (std::uint64_t offset = 0; offset < 65; ++offset) ask(s, ++id, search_args("modrinth", "q", offset));
    EXPECT_EQ(searches(), 65u);
    ask(s, ++id, search_args("modrinth", "q", 64));  // still kept
    ask(s, ++id, search_args("modrinth", "q", 1));   // kept: only the first was dropped
    EXPECT_EQ(searches(), 65u);
    ask(s, ++id, search_args("modrinth", "q", 0));  // dropped by the 65th: asked again
    EXPECT_EQ(searches(), 66u);
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    for (int i = 1; i <= id; ++i) EXPECT_EQ(hit_ids(ok_json(run, i)).size(), 3u) << i;
}

TEST_F(HeadlessSearch, ProviderErrorIsAnsweredAndNotKept) {
    ip.route("/json", Reply::json(country_answer("DE")));
    api.server().route("/v2/search", {Reply::status(400, "bad facet"), Reply::json(small_page())});
    auto s = session();
    ask(s, 1, search_args("modrinth", "q"));
    ask(s, 2, search_args("modrinth", "q"));
    ask(s, 3, search_args("modrinth", "q"));
    const HeadlessRun run = s.finish();
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;

    const std::string error = testing::error_of(run.answer(1));
    EXPECT_NE(error.find("HTTP 400"), std::string::npos) << error;
    EXPECT_NE(error.find("bad facet"), std::string::npos) << error;
    EXPECT_EQ(hit_ids(ok_json(run, 2)).size(), 3u);
    EXPECT_EQ(hit_ids(ok_json(run, 3)).size(), 3u);
    EXPECT_EQ(searches(), 2u);
}

}  // namespace
}  // namespace wrenfold::modification
