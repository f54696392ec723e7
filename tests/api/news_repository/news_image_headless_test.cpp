// The thumbnail cache end to end, through wrenfold-headless: fetched once,
// then served from the game directory with the image host gone.

#include <gtest/gtest.h>

#include <set>

#include <fmt/format.h>

#include "platform/base64/base64.hpp"
#include "platform/fnv.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::api::news_repository {
namespace {

using testing::HeadlessRun;
using testing::http::Reply;
using testing::http::ScriptedServer;

// The URL goes through the JSON writer, which adds the quotes and escapes; that is why its
// placeholder has none. The id is what answers are looked up by afterwards.
std::string invocation(int id, const std::string& url) {
    return fmt::format(R"({{"id":{},"cmd":"get_news_image","args":{{"url":{}}}}})", id, json::to_text(url));
}

// Every origin offline but the content host, which is the image host's.
std::filesystem::path services(const std::filesystem::path& home, const std::string& content_origin) {
    auto map = json::from_text<std::map<std::string, std::string>>(
        testing::read_file(testing::offline_services(home)));
    // Overwrites one entry of the offline map, so a request that strays to another service cannot
    // reach a real host.
    map["backend_content"] = content_origin;
    const auto file = home / "news-services.json";
    testing::write_file(file, json::to_text(map));
    return file;
}

// Returns nullopt for a missing answer, an error or a non-text field. That differs from an empty
// string, which is a successful answer of zero bytes, as for request 6 below.
std::optional<std::string> bytes_of(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    if (!a) return std::nullopt;
    const auto* b = a->find("bytes_b64");
    if (!b || !b->is_string()) return std::nullopt;
    return base64::decode(b->as_string());
}

// Gives a readable text for the two unexpected cases as well, so a failed comparison prints what
// actually came back.
std::string error_of(const HeadlessRun& run, int id) {
    const auto* a = run.answer(id);
    if (!a) return "no answer";
    const auto* e = a->find("err");
    return e && e->is_string() ? e->as_string() : "not an error: " + json::to_text(*a);
}

TEST(NewsImageHeadless, FetchedOnceThenServedFromDisk) {
    testing::TempDir home("news-images");
    const auto cache = home / "data" / ".minecraft" / "cache" / "news";
    // The expected file name is the 64-bit FNV-1a hash of the whole URL as 16 zero-padded hex
    // digits, without an extension.
    const auto file_of = [&](const std::string& url) { return cache / fmt::format("{:016x}", hash::fnv1a64(url)); };

    // Held in an optional so that the server can be shut down halfway through the test while the
    // URL strings live on.
    std::optional<ScriptedServer> images(std::in_place);
    // A second loopback address gives this server a host that differs from the content host.
    ScriptedServer other("127.0.0.2");
    other.route("/x.png", Reply::text("elsewhere"));
    // The length is passed because the text contains a NUL after its first eight bytes, where a
    // plain C-string constructor would stop.
    const std::string png("\x89PNG\r\n\x1a\n\0\1\2 thumbnail", 22);
    images->route("/uploads/a.png", Reply::text(png).header("Content-Type", "image/png"));
    images->route("/uploads/missing.png", Reply::status(404, "nope"));
    // Announces 4000 bytes and breaks the connection after 100, to show that a partial image is
    // neither answered nor stored.
    images->route("/uploads/cut.png", Reply::text(std::string(4000, 'c')).reset_after(100));
    const std::string a = images->url("/uploads/a.png");
    const std::string missing = images->url("/uploads/missing.png");
    const std::string cut = images->url("/uploads/cut.png");
    const std::string empty_cached = images->url("/uploads/empty.png");
    const std::string foreign = other.url("/x.png");
    // Plants a cached file of zero bytes for a URL the server has no route for. Request 6 can then
    // succeed from disk alone.
    testing::write_file(file_of(empty_cached), "");
    const auto services_file = services(home.path(), images->origin());

    const auto first = testing::run_headless(
        home.path(),
        {invocation(1, a), invocation(2, missing), invocation(3, ""), invocation(4, cut), invocation(5, foreign),
         invocation(6, empty_cached)},
        {"--services", services_file.string()});
    ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
    EXPECT_EQ(bytes_of(first, 1), png);
    EXPECT_EQ(testing::read_file(file_of(a)), png);
    EXPECT_EQ(error_of(first, 2), "HTTP 404 Not Found");
    EXPECT_FALSE(std::filesystem::exists(file_of(missing)));
    // "" is no URL: the client's own error, after the cache missed.
    EXPECT_EQ(file_of("").filename(), "cbf29ce484222325");
    EXPECT_NE(error_of(first, 3), "no answer");
    EXPECT_FALSE(first.answer(3)->find("bytes_b64"));
    EXPECT_FALSE(std::filesystem::exists(file_of("")));
    EXPECT_FALSE(first.answer(4)->find("bytes_b64")) << error_of(first, 4);
    EXPECT_FALSE(std::filesystem::exists(file_of(cut)));
    EXPECT_EQ(error_of(first, 5), "news image host not allowed: 127.0.0.2");
    // The refusal comes before any connection: the other server saw nothing.
    EXPECT_TRUE(other.requests().empty());
    EXPECT_EQ(bytes_of(first, 6), "");
    // An existing but empty cache file counts as a hit.
    EXPECT_TRUE(images->requests("/uploads/empty.png").empty());
    EXPECT_EQ(images->requests("/uploads/a.png").size(), 1u);
    // Nothing but whole images in the cache folder: no temporary files left.
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(cache)) names.insert(e.path().filename().string());
    // Requests 2 to 5 add no names: the failed, empty, cut and refused URLs leave no trace.
    EXPECT_EQ(names, (std::set<std::string>{file_of(a).filename().string(), file_of(empty_cached).filename().string()}));

    // The image host is gone: the cached image still comes, the missing one
    // is asked for again and fails with the client's error.
    images.reset();
    // A new run on the same home and the same services file, so what it knows of the first run
    // comes from disk.
    const auto second = testing::run_headless(home.path(), {invocation(1, a), invocation(2, missing)},
                                              {"--services", services_file.string()});
    ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
    EXPECT_EQ(bytes_of(second, 1), png);
    // A different error than before shows that the 404 was not remembered and the host was tried
    // again.
    EXPECT_NE(error_of(second, 2), "HTTP 404 Not Found");
    EXPECT_FALSE(second.answer(2)->find("bytes_b64"));
}

}  // namespace
}  // namespace wrenfold::api::news_repository
