/*
 * Checks how loader versions are ordered, how NeoForge and OptiFine builds are chosen for a game
 * version, and how the Fabric and Quilt lists are fetched. The ordering and choosing tests are
 * tables of literal inputs passed to plain functions, with no network. The fetching tests share a
 * fixture that points the service origins at a local fake server, runs each coroutine to its end
 * on the test thread, then looks at both the result and the requests the server recorded. A route
 * a test needs has to be set before the fetch that uses it.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "api/version_list_repository/loader_lists.hpp"
#include "catalogue_fakes.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/environment.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::api::version_list_repository {
namespace {

using testing::http::Reply;

// The operands are swapped in the comparison, which turns the ascending key order into newest
// first. The sort is stable, so versions with equal keys stay in input order, and the tables below
// rely on that.
std::vector<std::string> sorted_newest_first(std::vector<std::string> v) {
    std::stable_sort(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
        return loader_version_sort_key(b) < loader_version_sort_key(a);
    });
    return v;
}

TEST(LoaderBuildLists, SortKey) {
    // A key holds the dotted numbers, whether the version is a release, and the pre-release
    // number. The text is cut at the first hyphen, so "1.0-rc-2" gives {1, 0} and its "rc-2"
    // yields 0. A part that is no 32-bit number counts as 0 but keeps its place: "x", " 2", a lone
    // "+" and 4294967296 all become 0, while "+7" is read as 7.
    const std::pair<std::string, LoaderVersionKey> keys[] = {
        {"0.20.0", {{0, 20, 0}, true, 0}},
        {"0.20.0-beta.5", {{0, 20, 0}, false, 5}},
        {"0.20.0-rc.12", {{0, 20, 0}, false, 12}},
        {"21.0.0-beta", {{21, 0, 0}, false, 0}},
        {"1.x.3", {{1, 0, 3}, true, 0}},
        {"+7.4294967295.4294967296", {{7, 4294967295u, 0}, true, 0}},
        {"1. 2.+", {{1, 0, 0}, true, 0}},
        {"", {{0}, true, 0}},
        {"1.0-rc-2", {{1, 0}, false, 0}},
    };
    for (const auto& [text, key] : keys) EXPECT_EQ(loader_version_sort_key(text), key) << text;

    // Numbers compare as numbers, so 0.19.10 is above 0.19.2, and a release is above its own
    // betas. With equal leading parts the longer list is greater, which puts "1.0.0" before "1.0".
    // "1.0.3" and "1.x.3" share a key and keep their order.
    const std::pair<std::vector<std::string>, std::vector<std::string>> orders[] = {
        {{"0.19.2", "0.20.0-beta.2", "0.20.0", "0.19.10", "0.20.0-beta.10"},
         {"0.20.0", "0.20.0-beta.10", "0.20.0-beta.2", "0.19.10", "0.19.2"}},
        {{"0.20.0-rc", "0.20.0-beta"}, {"0.20.0-rc", "0.20.0-beta"}},  // equal keys keep their order
        {{"0.20.0-beta", "0.20.0-rc"}, {"0.20.0-beta", "0.20.0-rc"}},
        {{"1.0", "1.0.0"}, {"1.0.0", "1.0"}},
        {{"1.0.3", "1.x.3", "1.0.4"}, {"1.0.4", "1.0.3", "1.x.3"}},
    };
    for (const auto& [input, expected] : orders) EXPECT_EQ(sorted_newest_first(input), expected);
}

TEST(LoaderBuildLists, NeoforgeBuildsOfAGameVersion) {
    // A leading "1." is dropped and a missing patch number becomes 0, so "1.21" gives "21.0.",
    // whereas "26.1" is kept whole. The closing dot matters: without it "20.1" would also match a
    // build such as 20.10.3.
    const std::pair<std::string, std::optional<std::string>> prefixes[] = {
        {"1.20.1", "20.1."},           {"1.21", "21.0."},         {"1.20", "20.0."},
        {"1", std::nullopt},           {"1.2.3.4", std::nullopt}, {"24w14a", std::nullopt},
        {"1.20.1-pre1", std::nullopt}, {"26.1", "26.1."},
    };
    for (const auto& [id, prefix] : prefixes) EXPECT_EQ(neoforge_prefix_for_mc(id), prefix) << id;

    const std::vector<std::string> list{"21.0.3-beta", "21.0.10-beta", "21.1.5",
                                        "20.6.2",      "20.2.3-beta",  "20.2.59"};
    EXPECT_EQ(filter_neoforge_versions(list, "1.21"),
              (std::vector<std::string>{"21.0.10-beta", "21.0.3-beta"}));
    EXPECT_EQ(filter_neoforge_versions(list, "1.20.2"), (std::vector<std::string>{"20.2.59", "20.2.3-beta"}));
    // An id without a prefix has to give an empty list, not the whole one.
    EXPECT_TRUE(filter_neoforge_versions(list, "24w14a").empty());
    EXPECT_TRUE(filter_neoforge_versions(list, "1.19.2").empty());
}

TEST(LoaderBuildLists, OptifineBuildToInstall) {
    const auto build = [](std::string patch, std::string filename, std::optional<std::string> forge) {
        return OptifineVersion{"1.20.1", "HD_U", std::move(patch), std::move(filename), std::move(forge)};
    };
    // Builds a and c are previews by file name. Only a and f name a Forge build, since a missing
    // value, "N/A" and blanks all count as none.
    const auto a = build("A", "preview_a.jar", "Forge 47.1.0");
    const auto b = build("B", "b.jar", std::nullopt);
    const auto c = build("C", "preview_c.jar", std::nullopt);
    const auto d = build("D", "d.jar", "N/A");
    const auto e = build("E", "e.jar", " \t");
    const auto f = build("F", "prev", "Forge 1");
    struct Case {
        std::vector<OptifineVersion> builds;
        bool with_forge;
        std::optional<std::string> patch;
    };
    // Without Forge, the choice falls on a build that is no preview, and on the last preview if
    // there is nothing else. With Forge, builds that name none are left out first, so A wins
    // although it is a preview, and a list with no such build gives nothing.
    const Case cases[] = {
        {{a, b, c}, false, "B"},
        {{a, c}, false, "C"},  // only previews: the last one
        {{}, false, std::nullopt},
        {{a, b, c}, true, "A"},  // only A names a Forge build
        {{b, c, d, e}, true, std::nullopt},
        {{a, f}, true, "F"},  // a file name shorter than "preview_" is no preview
    };
    for (const auto& c : cases) {
        const auto picked = pick_optifine_build(c.builds, c.with_forge);
        // The patch letter alone identifies the build, because no two builds above share one.
        EXPECT_EQ(picked ? std::optional(picked->patch) : std::nullopt, c.patch);
    }
}

class LoaderMetaFetch : public ::testing::Test {
  protected:
    // The origins are process-wide, so each test redirects them first and TearDown puts them back
    // for whatever runs next.
    void SetUp() override { fakes.point_origins(); }
    void TearDown() override { wrenfold::config::origins::reset(); }

    template <class T>
    static T wait(boost::asio::awaitable<T> op) {
        // Blocks the test thread until the coroutine ends. An exception thrown in the coroutine
        // comes out here, which the failure tests depend on.
        return runtime::spawn(std::move(op)).wait();
    }

    // Declared before the fakes, so it is built first and destroyed after them.
    testing::http::NetworkReset network;
    testing::CatalogueFakes fakes;
};

std::vector<std::string> loader_versions(const std::vector<LoaderMetaItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.loader.version);
    return out;
}

TEST_F(LoaderMetaFetch, FabricKeepsTheServiceOrderAndQuiltSortsNewestFirst) {
    const auto fabric = wait(fetch_fabric_versions("1.20.1"));
    // Sorting would have put 0.16.1 first, so this order shows that the Fabric list is passed on
    // as served.
    EXPECT_EQ(loader_versions(fabric), (std::vector<std::string>{"0.15.0", "0.16.1", "0.14.9"}));
    ASSERT_TRUE(fabric[0].intermediary);
    EXPECT_EQ(fabric[0].intermediary->maven, "net.fabricmc:intermediary:1.20.1");
    EXPECT_FALSE(fabric[1].intermediary);
    EXPECT_FALSE(fabric[2].intermediary);
    EXPECT_FALSE(fabric[2].loader.stable);
    EXPECT_EQ(fakes.server.requests("/v2/versions/loader/1.20.1").size(), 1u);

    const auto quilt = wait(fetch_quilt_versions("1.20.1"));
    EXPECT_EQ(loader_versions(quilt),
              (std::vector<std::string>{"0.20.0", "0.20.0-beta.1", "0.19.10", "0.19.2"}));
}

TEST_F(LoaderMetaFetch, GameVersionIsOnePathSegment) {
    // The slash, question mark and space are escaped and the dots stay. Unescaped, the slash would
    // add a path segment and the question mark would start a query.
    fakes.server.route("/v2/versions/loader/1.20%2F..%3Fx%20y", Reply::json("[]"));
    EXPECT_TRUE(wait(fetch_fabric_versions("1.20/..?x y")).empty());
    EXPECT_EQ(fakes.server.requests("/v2/versions/loader/1.20%2F..%3Fx%20y").size(), 1u);
}

TEST_F(LoaderMetaFetch, AnIdOfDotsAloneIsRefusedBeforeAnyRequest) {
    // "/v2/versions/loader/.." would be "/v2/versions", another document.
    for (const std::string id : {".", "..", "..."}) {
        SCOPED_TRACE(id);
        // Both fetches have the same signature, so one loop can hold both to the same rule.
        for (const auto fetch : {&fetch_fabric_versions, &fetch_quilt_versions}) {
            try {
                wait(fetch(id));
                // ADD_FAILURE lets the remaining ids and services run, where FAIL would leave the
                // test.
                ADD_FAILURE() << "no error";
            } catch (const util::http::ApiError& e) {
                // Caught ahead of wrenfold::Error, so that a request error cannot pass for the
                // refusal expected below.
                ADD_FAILURE() << e.what();
            } catch (const wrenfold::Error& e) {
                EXPECT_EQ(std::string(e.what()), "\"" + id + "\" is not a game version id");
            }
        }
    }
    EXPECT_TRUE(fakes.server.requests().empty());
    // Dots among other characters are ordinary.
    fakes.server.route("/v2/versions/loader/..1", Reply::json("[]"));
    EXPECT_TRUE(wait(fetch_fabric_versions("..1")).empty());
}

TEST_F(LoaderMetaFetch, FailuresAreApiErrors) {
    fakes.server.route("/v2/versions/loader/bad", Reply::json(R"([{"loader":{"version":"0.1"}}])"));
    fakes.server.route("/v3/versions/loader/gone", Reply::status(503));
    try {
        wait(fetch_fabric_versions("bad"));
        FAIL() << "no error";
    } catch (const util::http::ApiError& e) {
        // The kind is read from the innermost error, while the full text also says which list was
        // being fetched.
        EXPECT_EQ(e.innermost().kind(), util::http::ApiError::Kind::Decode);
        EXPECT_NE(std::string(e.what()).find("Fabric versions"), std::string::npos) << e.what();
    }
    // A body that does not decode is not asked for again; a failing status is.
    EXPECT_EQ(fakes.server.requests("/v2/versions/loader/bad").size(), 1u);
    EXPECT_THROW(wait(fetch_quilt_versions("gone")), util::http::ApiError);
    // Two requests are the first attempt and a single retry.
    EXPECT_EQ(fakes.server.requests("/v3/versions/loader/gone").size(), 2u);
}

}  // namespace
}  // namespace wrenfold::api::version_list_repository
