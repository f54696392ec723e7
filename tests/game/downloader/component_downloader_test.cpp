/*
 * Checks how a component's metadata is fetched, normalised, cached and turned into library
 * downloads. The first tests call the pure steps with literal JSON. The others run the whole
 * download against a scripted server that stands in for the metadata origin, with a temporary
 * folder as the game folder. A component.json already in that folder settles the matter without
 * any request, so the tests remove it or use a new component id when they want a fetch.
 */
#include "game/downloader/component_downloader.hpp"

#include <gtest/gtest.h>

#include "config/origins.hpp"
#include "game/downloader/error.hpp"
#include "platform/digest/digest.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::downloader::component_downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using error::ClientDownloaderError;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

// Blocks until the download ends or 120 seconds have passed, so a hang becomes a failure. Errors
// from the task come out of wait(), where the tests below catch them.
void run(std::string uid, std::optional<std::string> version, std::optional<std::string> meta_url,
         const fs::path& dir) {
    runtime::spawn(runtime::with_timeout(
                       DownloadComponent::download_component(std::move(uid), std::move(version), std::move(meta_url),
                                                             nullptr, dir),
                       120s))
        .wait();
}

// Compares compact text and not values, so the order of the keys is part of what is checked.
std::string normalized(std::string_view doc, std::string_view uid = "x") {
    return json::to_text(normalize_prism_meta(json::parse(doc), uid));
}

TEST(NormalizePrismMeta, FillsAndRemovesKeys) {
    // The document's own uid becomes the id and outranks the argument "x". Bookkeeping keys
    // disappear, time is copied from releaseTime, and added keys go to the end while the remaining
    // ones keep their order.
    EXPECT_EQ(normalized(R"({"uid":"net.a","formatVersion":1,"order":5,"requires":[],"volatile":true,"releaseTime":"2024-01-01T00:00:00+00:00","version":"1"})"),
              R"({"releaseTime":"2024-01-01T00:00:00+00:00","version":"1","id":"net.a","mainClass":"","time":"2024-01-01T00:00:00+00:00"})");
    // Keys that are present stay untouched, even a number as id or a null mainClass. With no
    // release time to copy, both times start at the epoch.
    EXPECT_EQ(normalized(R"({"id":7,"mainClass":null})"),
              R"({"id":7,"mainClass":null,"time":"1970-01-01T00:00:00+00:00","releaseTime":"1970-01-01T00:00:00+00:00"})");
    EXPECT_EQ(normalized(R"([1,2])"), "[1,2]");
    // With no uid in the document, the id falls back to the argument.
    EXPECT_EQ(normalized(R"({})", "org.u"),
              R"({"id":"org.u","mainClass":"","time":"1970-01-01T00:00:00+00:00","releaseTime":"1970-01-01T00:00:00+00:00"})");
}

TEST(ComponentLibraries, DestinationsStayInTheLibrariesFolder) {
    config::origins::replace("mojang_libraries", "https://libs.example");
    // Three of the nine entries survive. Dropped are a name of only two parts, an entry with no
    // name, an absolute path, two that climb with "..", one in the path and one in the address,
    // and an artifact without an address. They are left out without an error.
    const auto items = component_libraries(json::parse(R"({"libraries":[
        {"name":"net.a:b:1","downloads":{"artifact":{"url":"https://h.example/net/a/b/1/b-1.jar","sha1":"abc","size":12}}},
        {"name":"org.example:lib:1.0"},
        {"name":"org.example:own:2.0:extra","url":"https://maven.example//"},
        {"name":"short:name"},
        {"downloads":{"artifact":{"url":"https://h.example/x.jar"}}},
        {"name":"p:q:1","downloads":{"artifact":{"url":"https://h.example/a.jar","path":"/etc/passwd"}}},
        {"name":"p:q:2","downloads":{"artifact":{"url":"https://h.example/a.jar","path":"../../escape.jar"}}},
        {"name":"p:q:3","downloads":{"artifact":{"url":"https://h.example/../x.jar"}}},
        {"name":"p:q:4","downloads":{"artifact":{"path":"no/url.jar"}}}
    ]})"),
                                           "/mc");
    // Reset before the assertions, since a failing ASSERT leaves the test at once and the replaced
    // origin would leak into later tests.
    config::origins::reset();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0], (service::DownloadData{"https://h.example/net/a/b/1/b-1.jar", "/mc/libraries/net/a/b/1/b-1.jar",
                                               "abc", 12}));
    // Derived from the name alone, so there is no published hash or size. An empty sha1 and size 0
    // stand for that.
    EXPECT_EQ(items[1], (service::DownloadData{"https://libs.example/org/example/lib/1.0/lib-1.0.jar",
                                               "/mc/libraries/org/example/lib/1.0/lib-1.0.jar", "", 0}));
    // Both trailing slashes of the given address are dropped, and the fourth part of the name,
    // "extra", is appended to the file name after the version.
    EXPECT_EQ(items[2].url, "https://maven.example/org/example/own/2.0/own-2.0-extra.jar");
}

class ComponentDownload : public ::testing::Test {
  protected:
    void SetUp() override { config::origins::replace("prism_meta", server.origin()); }
    void TearDown() override { config::origins::reset(); }
    fs::path cache(std::string_view uid) const { return dir / "components" / std::string(uid) / "component.json"; }

    testing::http::NetworkReset network;
    ScriptedServer server;
    TempDir dir{"component"};
};

TEST_F(ComponentDownload, FetchesCachesSortedAndDownloadsLibraries) {
    const std::string jar = "library bytes";
    const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, jar);
    // No version is asked for in the first run, so one is chosen from this index. Only 2.0 has a
    // document on the server, so choosing 1.0 would fail.
    server.route("/v1/net.example.comp/index.json",
                 Reply::json(R"({"versions":[{"version":"1.0"},{"version":"2.0"}]})"));
    // The nested keys are served as b before a, to show that the cache is sorted at depth too. The
    // size 13 is the length of "library bytes" and must follow it if the text changes.
    server.route("/v1/net.example.comp/2.0.json",
                 Reply::json(R"({"uid":"net.example.comp","formatVersion":1,"zeta":{"b":1,"a":2},"libraries":[{"name":"net.example:lib:2.0","downloads":{"artifact":{"url":")" +
                             server.url("/net/example/lib/2.0/lib-2.0.jar") + R"(","sha1":")" + sha1 +
                             R"(","size":13}}}]})"));
    server.route("/net/example/lib/2.0/lib-2.0.jar", Reply::text(jar));
    run("net.example.comp", std::nullopt, std::nullopt, dir.path());

    EXPECT_EQ(read_file(dir / "libraries/net/example/lib/2.0/lib-2.0.jar"), jar);
    const std::string cached = read_file(cache("net.example.comp"));
    // The cache is written indented by two spaces, unlike the compact text that was served.
    EXPECT_EQ(cached.substr(0, 4), "{\n  ");
    EXPECT_LT(cached.find("\"id\": \"net.example.comp\""), cached.find("\"libraries\""));
    EXPECT_LT(cached.find("\"a\": 2"), cached.find("\"b\": 1"));
    EXPECT_EQ(cached.find("formatVersion"), std::string::npos);
    EXPECT_EQ(cached.find("\"uid\""), std::string::npos);
    // The served document names no version, so this value was filled in from the one chosen.
    EXPECT_NE(cached.find("\"version\": \"2.0\""), std::string::npos);

    // Cached: no request, whatever version the installation names now.
    ScriptedServer other;
    other.route("/meta/net.example.comp/3.0.json", Reply::json(R"({"uid":"net.example.comp"})"));
    const auto before = server.requests().size();
    // No version, the cached version and a newer one all lead to the cached file. The second
    // server could answer for 3.0, so its empty record shows that it was not asked.
    for (const std::optional<std::string>& version : {std::optional<std::string>{}, std::optional<std::string>{"2.0"},
                                                      std::optional<std::string>{"3.0"}})
        run("net.example.comp", version, other.url("/meta//"), dir.path());
    EXPECT_EQ(server.requests().size(), before);
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(read_file(cache("net.example.comp")), cached);

    // Without its folder the named version is fetched, from a meta address
    // without its trailing slashes.
    fs::remove_all(dir / "components" / "net.example.comp");
    // The address ends in two slashes, yet the request must arrive as
    // /meta/net.example.comp/3.0.json; with the slashes kept it would miss the route.
    run("net.example.comp", "3.0", other.url("/meta//"), dir.path());
    EXPECT_EQ(other.requests("/meta/net.example.comp/3.0.json").size(), 1u);
    EXPECT_NE(read_file(cache("net.example.comp")).find("\"version\": \"3.0\""), std::string::npos);
}

TEST_F(ComponentDownload, ImportedCacheIsUsedAndErrorsCacheNothing) {
    // A cache written by an import records no version: it is used as it is.
    write_file(cache("org.imported"), R"({"uid":"org.imported"})");
    // Version 9.9 has no route. The run succeeds because the cached document is enough, and as it
    // lists no libraries, no libraries folder is made.
    run("org.imported", "9.9", std::nullopt, dir.path());
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "libraries"));

    // Catches only the downloader's own error type. Anything else escapes and fails the test, so
    // the type is checked along with the text.
    const auto failure = [&](std::string uid, std::optional<std::string> version) -> std::string {
        try {
            run(std::move(uid), std::move(version), std::nullopt, dir.path());
        } catch (const ClientDownloaderError& e) {
            return e.what();
        }
        return "no failure";
    };
    // An error answer, even one in JSON, is not a document.
    server.route("/v1/org.missing/1.0.json", Reply::json(R"({"error":"not found"})", 404));
    EXPECT_EQ(failure("org.missing", "1.0"),
              "Failed to fetch component meta for org.missing 1.0: HTTP status 404");
    EXPECT_FALSE(fs::exists(cache("org.missing")));
    server.route("/v1/org.empty/index.json", Reply::json(R"({"versions":[]})"));
    EXPECT_EQ(failure("org.empty", std::nullopt), "No versions found for component org.empty");
    // The service's index that lists nothing is its unreadable answer, naming that index.
    try {
        // The call before has already shown that this run throws. It is repeated to look at the
        // kind and subject, which the text alone does not give.
        run("org.empty", std::nullopt, std::nullopt, dir.path());
    } catch (const ClientDownloaderError& e) {
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Unreadable, 0}));
        EXPECT_EQ(e.subject(), "org.empty/index.json");
    }
    write_file(cache("org.broken"), "{");
    // A cache that does not parse is reported and not quietly replaced by a fresh fetch.
    EXPECT_NE(failure("org.broken", std::nullopt).find("Failed to parse existing component meta for org.broken"),
              std::string::npos);
    // The id becomes a folder name under components, so one that climbs out is refused.
    EXPECT_NE(failure("../escape", "1").find("invalid component id"), std::string::npos);
}

// A component's library that cannot be fetched stops the launch, named with
// the kind of its failure: the game would not start without it.
TEST_F(ComponentDownload, AFailedLibraryStopsTheDownloadNamingIt) {
    server.route("/v1/net.example.gone/1.0.json",
                 Reply::json(R"({"uid":"net.example.gone","libraries":[{"name":"net.example:gone:1.0","downloads":{"artifact":{"url":")" +
                             server.url("/net/example/gone/1.0/gone-1.0.jar") + R"(","sha1":"","size":0}}}]})"));
    server.route("/net/example/gone/1.0/gone-1.0.jar", Reply::status(404));
    try {
        run("net.example.gone", "1.0", std::nullopt, dir.path());
        // Without this line a run that ignores the missing library would pass the test, as the
        // checks sit in the catch block.
        ADD_FAILURE() << "the download went on without its library";
    } catch (const ClientDownloaderError& e) {
        EXPECT_STREQ(e.what(), "1 file(s) failed to download or verify: gone-1.0.jar");
        // The status of the single failed file is carried through the summary error, so the caller
        // can still tell a 404 from other failures.
        EXPECT_EQ(e.error_class(), (ErrorClass{ErrorKind::Http, 404}));
    }
    EXPECT_FALSE(fs::exists(dir / "libraries/net/example/gone/1.0/gone-1.0.jar"));
}

}  // namespace
}  // namespace wrenfold::game::downloader::component_downloader
