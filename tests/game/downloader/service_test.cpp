#include "game/downloader/service.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "config/common_config.hpp"
#include "game/downloader/recording_reporter.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/part_file.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/runtime/runtime_test_support.hpp"
#include "game/downloader/download_test_support.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/log_capture.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::game::downloader::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::block_on;
using error::DownloadError;
using testing::Recorded;
using wrenfold::testing::read_file;
using wrenfold::testing::LogCapture;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::DirectEnv;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

std::string sha1(const std::string& s) { return digest::hash_hex(digest::Algorithm::Sha1, s); }

// Names in the folder tree other than the expected files: part files left behind.
std::vector<std::string> stray_files(const fs::path& root) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.path().filename().string().starts_with(".")) out.push_back(e.path().string());
    return out;
}

class Service : public ::testing::Test {
  protected:
    DownloadData item(const std::string& name, const std::string& body, bool hashed = true) {
        return DownloadData{server.url("/" + name), dir / "files" / name, hashed ? sha1(body) : "", body.size()};
    }
    std::vector<DownloadResult> run(std::vector<DownloadData> items, std::uint16_t parallelism = 4) {
        DownloaderService service;
        service.items = std::move(items);
        service.parallelism = parallelism;
        // Long enough that a loaded machine's slow file finish is not taken
        // for a stalled body.
        service.stall_timeout = 3s;
        return block_on(service.run(recorded.reporter));
    }

    DirectEnv env;
    TempDir dir{"service"};
    ScriptedServer server;
    Recorded recorded;
};

TEST_F(Service, AnEmptyBatchReportsBothPhasesAndDone) {
    EXPECT_TRUE(run({}).empty());
    EXPECT_EQ(recorded.calls(), (std::vector<std::string>{"phase verifying 0", "phase downloading 0", "done"}));
}

TEST_F(Service, ParallelismComesFromTheSettingAndIsAtLeastOne) {
    auto& config = config::common_config::COMMON_CONFIG;
    const auto saved = config->lock()->parallel_downloads;
    config->lock()->parallel_downloads = 0;
    EXPECT_EQ(DownloaderService().parallelism, 1);
    config->lock()->parallel_downloads = 12;
    EXPECT_EQ(DownloaderService().parallelism, 12);
    EXPECT_EQ(DownloaderService().max_attempts, 5);
    config->lock()->parallel_downloads = saved;
}

TEST_F(Service, ABatchEndsWithEveryFileVerifiedOrAClearFailure) {
    const std::string jar(70000, 'j'), lib = "library bytes", stale = "right size, wrong bytes";
    server.route("/client.jar", Reply::text(jar));
    server.route("/lib.jar", Reply::text(lib));
    server.route("/missing.jar", Reply::status(404));
    server.route("/busy.jar", Reply::status(503));
    server.route("/flaky.jar", {Reply::status(503), Reply::text(lib)});
    server.route("/corrupt.jar", Reply::text("tampered bytes"));
    server.route("/stale.jar", Reply::text("fresh"));
    server.route("/sized0.jar", Reply::text("new"));
    write_file(dir / "files" / "stale.jar", std::string(stale.size(), 'x'));
    write_file(dir / "files" / "sized0.jar", "old");

    std::vector<DownloadData> items{
        item("client.jar", jar),
        item("stale.jar", stale),
        item("lib.jar", lib),
        item("missing.jar", "x"),
        item("busy.jar", "x"),
        item("flaky.jar", lib),
        item("corrupt.jar", "expected bytes"),
        DownloadData{server.url("/sized0.jar"), dir / "files" / "sized0.jar", "", 0},
        DownloadData{"", dir / "files" / "nothing.jar", "", 7},
    };
    const auto results = run(items);
    ASSERT_EQ(results.size(), items.size());

    // Present by size first, then the rest in input order.
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->path, dir / "files" / "stale.jar");
    EXPECT_EQ(results[0]->verification, VerifyStatus::Unverified);
    EXPECT_EQ(read_file(dir / "files" / "stale.jar"), std::string(stale.size(), 'x'));
    EXPECT_TRUE(server.requests("/stale.jar").empty());

    ASSERT_TRUE(results[1]);
    EXPECT_EQ(*results[1], (DownloadOutput{dir / "files" / "client.jar", 200, VerifyStatus::Ok}));
    EXPECT_EQ(read_file(dir / "files" / "client.jar"), jar);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "files" / "client.jar").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_TRUE(results[2]);

    ASSERT_FALSE(results[3]);
    EXPECT_EQ(results[3].error().kind(), DownloadError::Kind::Download);
    EXPECT_EQ(std::string(results[3].error().what()),
              "Download failed for " + (dir / "files" / "missing.jar").string() +
                  ": (verification: unverified) Status: 404\n");
    EXPECT_EQ(server.requests("/missing.jar").size(), 1u);

    ASSERT_FALSE(results[4]);
    EXPECT_EQ(results[4].error().output()->status, 503);
    EXPECT_EQ(server.requests("/busy.jar").size(), 5u);

    ASSERT_TRUE(results[5]);
    EXPECT_EQ(results[5]->status, 200);
    EXPECT_EQ(server.requests("/flaky.jar").size(), 2u);

    ASSERT_FALSE(results[6]);
    EXPECT_EQ(results[6].error().kind(), DownloadError::Kind::Verification);
    EXPECT_EQ(results[6].error().output()->verification, VerifyStatus::Failed);
    EXPECT_FALSE(fs::exists(dir / "files" / "corrupt.jar"));

    // Size unknown and a non-empty file in place: taken as it is.
    ASSERT_TRUE(results[7]);
    EXPECT_TRUE(server.requests("/sized0.jar").empty());
    // Nothing to fetch.
    ASSERT_TRUE(results[8]);
    EXPECT_FALSE(fs::exists(dir / "files" / "nothing.jar"));

    for (const char* name : {"missing.jar", "busy.jar"}) EXPECT_FALSE(fs::exists(dir / "files" / name)) << name;
    EXPECT_TRUE(stray_files(dir.path()).empty());

    // The progress: one verification step per item, then bytes, then done.
    const auto calls = recorded.calls();
    EXPECT_EQ(calls.front(), "phase verifying 9");
    EXPECT_EQ(calls[1], "progress 9");
    std::uint64_t pending_bytes = 0;
    for (std::size_t i = 0; i < items.size(); ++i)
        if (fs::path(items[i].path).filename() != "stale.jar") pending_bytes += items[i].size;
    EXPECT_EQ(calls[2], fmt::format("phase downloading {}", pending_bytes));
    EXPECT_EQ(calls.back(), "done");
    EXPECT_EQ(recorded.calls("item ").size(), 6u);  // every file that reached the network

    // A second run finds everything in place and asks for nothing more.
    const auto requests_before = server.requests().size();
    const auto again = run({item("client.jar", jar), item("lib.jar", lib)});
    EXPECT_TRUE(again[0] && again[1]);
    EXPECT_EQ(server.requests().size(), requests_before);
}

TEST_F(Service, FaultsEndAsAVerifiedFileOrAFailureNeverAsACorruptFile) {
    const std::string body(200000, 'b');
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool ok;
        // The requests the server sees: an attempt on a pooled connection
        // that another reset killed may fail before it reaches the server,
        // and libcurl itself sends a request again when a reused connection
        // died before its answer, up to 5 times, on another pooled
        // connection while one is left.
        std::size_t least, most;
    };
    // Each of the 5 attempts may reach the server 1 + 5 times, but only
    // once on a connection of its own: libcurl sends again only what a reused
    // connection lost.
    constexpr std::size_t kAttempts = 5, kSends = 1 + 5;
    const std::vector<Case> cases{
        {"reset-before-head", {Reply::reset()}, false, kAttempts, kAttempts * kSends},
        {"reset-once-before-head", {Reply::reset(), Reply::text(body)}, true, 2, 3},
        {"reset-mid-body", {Reply::text(body).reset_after(5000), Reply::text(body)}, true, 2, 3},
        {"reset-every-time", {Reply::text(body).reset_after(5000)}, false, 1, 5},
        {"truncated-length", {Reply::text(body.substr(0, 100)).header("Content-Length", "200000"), Reply::text(body)},
         true, 2, 3},
        {"wrong-bytes", {Reply::text(std::string(body.size(), 'X'))}, false, 1, 2},
        {"short-bytes", {Reply::text("abc")}, false, 1, 2},
        {"503-burst", {Reply::status(503), Reply::status(503), Reply::status(503), Reply::text(body)}, true, 4, 5},
        {"stalled-body", {Reply::text(body).stall_after(1000), Reply::text(body)}, true, 2, 3},
    };
    std::vector<DownloadData> items;
    for (const auto& c : cases) {
        server.route(std::string("/") + c.name, c.replies);
        items.push_back(item(c.name, body));
    }
    // What was there before a failed download stays unharmed elsewhere: no file appears.
    const auto results = run(items, 8);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const fs::path path = dir / "files" / cases[i].name;
        EXPECT_EQ(static_cast<bool>(results[i]), cases[i].ok) << cases[i].name;
        const auto sent = server.requests(std::string("/") + cases[i].name).size();
        EXPECT_GE(sent, cases[i].least) << cases[i].name;
        EXPECT_LE(sent, cases[i].most) << cases[i].name;
        std::size_t fresh = 0;
        for (const auto& r : server.requests(std::string("/") + cases[i].name))
            fresh += r.earlier_on_connection == 0;
        EXPECT_LE(fresh, kAttempts) << cases[i].name << ": more attempts than the batch makes";
        if (cases[i].ok)
            EXPECT_EQ(read_file(path), body) << cases[i].name;
        else
            EXPECT_FALSE(fs::exists(path)) << cases[i].name;
    }
    // No answer is no status at all.
    EXPECT_EQ(results[0].error().output()->status, 0);
    EXPECT_EQ(results[3].error().output()->status, 500);
    EXPECT_TRUE(stray_files(dir.path()).empty());
    // Bytes of failed attempts are taken back.
    EXPECT_GE(recorded.total("progress"), recorded.total("rewind"));
    EXPECT_FALSE(recorded.calls("rewind").empty());
}

// A body cut off half-way is asked for again from where it broke off when
// the server offers ranges and a validator to ask them on; the digest is
// still checked over the whole file. Otherwise, or when the server answers
// with the whole file, the next attempt starts over.
TEST_F(Service, ABodyCutOffIsResumedWhereTheServerOffersRanges) {
    const std::string body(300000, 'r'), other(300000, 'o');
    const std::size_t half = body.size() / 2;
    const auto cut = [&](Reply r) { return std::move(r).reset_after(half); };
    const auto tagged = [](std::string b, const char* etag) {
        return Reply::text(std::move(b)).header("ETag", etag).offer_ranges();
    };
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool ok;
        bool resumed;                          // the second request asks for the rest only
        std::optional<std::string> if_range;  // on this validator
    };
    const std::vector<Case> cases{
        {"etag", {cut(tagged(body, "\"v1\"")), tagged(body, "\"v1\"")}, true, true, "\"v1\""},
        {"last-modified",
         {cut(Reply::text(body)
                  .header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
                  .header("Date", "Tue, 01 Dec 2026 11:00:00 GMT")
                  .offer_ranges()),
          Reply::text(body)
              .header("Last-Modified", "Tue, 01 Dec 2026 10:00:00 GMT")
              .header("Date", "Tue, 01 Dec 2026 11:00:00 GMT")
              .offer_ranges()},
         true, true, "Tue, 01 Dec 2026 10:00:00 GMT"},
        // Changed since: the server answers with the whole new file.
        {"changed", {cut(tagged(body, "\"v1\"")), tagged(body, "\"v2\"")}, true, true, "\"v1\""},
        // The same validator over other bytes: the whole file fails its
        // digest, and once more fetched whole.
        {"lying", {cut(tagged(body, "\"v1\"")), tagged(other, "\"v1\"")}, false, true, "\"v1\""},
        {"weak-etag", {cut(tagged(body, "W/\"v1\"")), tagged(body, "W/\"v1\"")}, true, false, std::nullopt},
        {"no-validator", {cut(Reply::text(body).offer_ranges()), Reply::text(body).offer_ranges()}, true, false,
         std::nullopt},
        {"no-ranges", {cut(Reply::text(body).header("ETag", "\"v1\"")), Reply::text(body).header("ETag", "\"v1\"")},
         true, false, std::nullopt},
    };
    std::vector<DownloadData> items;
    for (const auto& c : cases) {
        server.route(std::string("/") + c.name, c.replies);
        items.push_back(item(c.name, body));
    }
    // One at a time: no attempt meets a pooled connection another reset killed.
    const auto results = run(items, 1);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(static_cast<bool>(results[i]), c.ok) << c.name;
        const auto sent = server.requests(std::string("/") + c.name);
        ASSERT_EQ(sent.size(), c.name == std::string_view("lying") ? 3u : 2u) << c.name;
        EXPECT_FALSE(sent[0].header("range")) << c.name;
        // From the bytes that arrived before the reset: at most half the file.
        const std::string range = sent[1].header("range").value_or("");
        if (c.resumed) {
            ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << c.name << ": " << range;
            const std::size_t from = std::stoul(range.substr(6));
            EXPECT_GT(from, 0u) << c.name;
            EXPECT_LE(from, half) << c.name;
        } else {
            EXPECT_EQ(range, "") << c.name;
        }
        EXPECT_EQ(sent[1].header("if-range"), c.if_range) << c.name;
        const fs::path path = dir / "files" / c.name;
        if (c.ok)
            EXPECT_EQ(read_file(path), body) << c.name;
        else
            EXPECT_FALSE(fs::exists(path)) << c.name;
    }
    EXPECT_EQ(results[3].error().kind(), DownloadError::Kind::Verification);
    EXPECT_TRUE(stray_files(dir.path()).empty());
    // What a resumed attempt kept is counted once; what a restarted one threw
    // away is taken back (the size pass counts one step per item).
    std::uint64_t fetched = cases.size();
    for (std::size_t i = 0; i < cases.size(); ++i)
        if (cases[i].ok) fetched += body.size();
    EXPECT_EQ(recorded.total("progress") - recorded.total("rewind"), fetched);
}

// A game file the server holds says so as the batch's files do: waiting
// once nothing has come for a while, trying again (with the attempt) once an
// attempt failed, and neither once the bytes move again. The server holds
// its first answer until the test has seen the wait, then resets it.
TEST_F(Service, AGameFileTheServerHoldsIsToldAsWaitingThenTryingAgain) {
    const std::string body(50000, 'g');
    std::mutex mutex;
    std::condition_variable changed;
    bool released = false;
    std::size_t asked = 0;
    server.handle("/held.jar", [&](const wrenfold::testing::http::CapturedRequest&) {
        std::unique_lock lock(mutex);
        if (asked++ > 0) return Reply::text(body);
        changed.wait(lock, [&] { return released; });
        return Reply::reset();
    });
    const auto release = [&] {
        std::lock_guard lock(mutex);
        released = true;
        changed.notify_all();
    };
    const auto seen = [&](const std::string& call) {
        const auto calls = recorded.calls("link ");
        return std::find(calls.begin(), calls.end(), call) != calls.end();
    };
    DownloaderService service;
    service.items = {item("held.jar", body)};
    service.parallelism = 1;
    // No attempt ends by its silence here: the test ends the first one.
    service.stall_timeout = 60s;
    auto running = std::async(std::launch::async, [&] { return block_on(service.run(recorded.reporter)); });
    const bool waited = wrenfold::testing::eventually([&] { return seen("link waiting"); });
    release();
    ASSERT_TRUE(waited);
    const auto results = running.get();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_TRUE(results[0]);
    EXPECT_EQ(read_file(dir / "files" / "held.jar"), body);
    EXPECT_EQ(recorded.calls("link "),
              (std::vector<std::string>{"link waiting", "link retrying 2 of 5", "link moving"}));
}

TEST_F(Service, AnItemThatFailsLeavesTheFileThatWasThere) {
    const std::string old = "the old library", fresh = "a newer library!";
    write_file(dir / "files" / "lib.jar", old);
    server.route("/lib.jar", Reply::text("garbage that is not it"));
    const auto results = run({item("lib.jar", fresh)});
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(read_file(dir / "files" / "lib.jar"), old);
}

// The batch makes its folders before the transfers: nested new folders are
// made, and a folder that cannot be (a file in its place) fails only the
// items under it, before any request for them.
TEST_F(Service, FoldersAreMadeUpFrontAndOneThatCannotBeFailsOnlyItsItems) {
    const std::string a = "deep file", b = "next to it", c = "blocked";
    server.route("/a", Reply::text(a));
    server.route("/b", Reply::text(b));
    server.route("/c", Reply::text(c));
    write_file(dir / "plain", "a file where a folder should be");
    const auto results = run({
        DownloadData{server.url("/a"), dir / "new" / "x" / "y" / "a.jar", sha1(a), a.size()},
        DownloadData{server.url("/b"), dir / "new" / "x" / "b.jar", sha1(b), b.size()},
        DownloadData{server.url("/c"), dir / "plain" / "c.jar", sha1(c), c.size()},
    });
    ASSERT_EQ(results.size(), 3u);
    ASSERT_TRUE(results[0]);
    ASSERT_TRUE(results[1]);
    EXPECT_EQ(read_file(dir / "new" / "x" / "y" / "a.jar"), a);
    EXPECT_EQ(read_file(dir / "new" / "x" / "b.jar"), b);
    ASSERT_FALSE(results[2]);
    EXPECT_EQ(results[2].error().kind(), DownloadError::Kind::Setup);
    EXPECT_TRUE(server.requests("/c").empty());
    EXPECT_EQ(read_file(dir / "plain"), "a file where a folder should be");
    EXPECT_TRUE(stray_files(dir.path()).empty());
}

// A folder a read-only disk refuses is the permission it lacks, named as the
// folder: the batch's answer says which and why, not just how many failed.
TEST_F(Service, AFolderAReadOnlyDiskRefusesIsAPermissionNamingIt) {
    wrenfold::testing::SmallDisk disk(1, "service-ro");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    ASSERT_TRUE(disk.set_read_only(true));
    server.route("/a", Reply::text("a"));
    std::vector<DownloadData> batch{DownloadData{server.url("/a"), disk / "org" / "a.jar", sha1("a"), 1}};
    const auto results = run(batch);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().error_kind(), ErrorKind::Permission) << results[0].error().what();
    EXPECT_EQ(results[0].error().subject(), (disk / "org").string());
    try {
        block_on(require_all(results, batch, disk.path()));
        ADD_FAILURE() << "the batch passed";
    } catch (const error::ClientDownloaderError& e) {
        EXPECT_EQ(e.error_kind(), ErrorKind::Permission) << e.what();
        EXPECT_EQ(e.subject(), (disk / "org").string());
    }
    EXPECT_TRUE(server.requests().empty());
}

// A batch whose files are all in place (a warm launch: libraries without a
// size, present) writes nothing and so makes no file system sync; one that
// fetched a file syncs its file system.
TEST_F(Service, OnlyABatchThatWroteSomethingSyncs) {
    write_file(dir / "files" / "unsized.jar", "in place");
    write_file(dir / "files" / "sized.jar", "sized");
    std::vector<fs::path> synced;
    const download::SyncWatch watch([&](const fs::path& folder) { synced.push_back(folder); });
    const auto warm = run({DownloadData{server.url("/unsized.jar"), dir / "files" / "unsized.jar", "", 0},
                           DownloadData{server.url("/sized.jar"), dir / "files" / "sized.jar", sha1("sized"), 5}});
    ASSERT_TRUE(warm[0] && warm[1]);
    EXPECT_TRUE(synced.empty());
    EXPECT_TRUE(server.requests().empty());

    server.route("/new.jar", Reply::text("new"));
    const auto cold = run({DownloadData{server.url("/new.jar"), dir / "files" / "new.jar", sha1("new"), 3}});
    ASSERT_TRUE(cold[0]);
    EXPECT_EQ(synced, std::vector<fs::path>{dir / "files"});
}

// A file the disk cannot take is a failure to write it, not to download it.
TEST_F(Service, AFileTheDiskCannotTakeFailsAsAFileFailure) {
    wrenfold::testing::SmallDisk disk(1, "service-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const std::string body(64 << 10, 'x');
    server.route("/big", Reply::text(body));
    DownloadData big{server.url("/big"), disk / "big", sha1(body), body.size()};
    disk.fill(4 << 10);
    const auto results = run({big});
    ASSERT_EQ(results.size(), 1u);
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().kind(), DownloadError::Kind::File) << results[0].error().what();
    EXPECT_FALSE(fs::exists(disk / "big"));

    // A file the server does not give stays a download failure.
    server.route("/gone", Reply::status(404));
    const auto gone = run({DownloadData{server.url("/gone"), dir / "gone", sha1("x"), 1}});
    ASSERT_FALSE(gone[0]);
    EXPECT_EQ(gone[0].error().kind(), DownloadError::Kind::Download);
}

// A batch whose files each fit the disk but not all together is refused
// before its first request, instead of filling the disk on the way to the
// file that does not fit.
TEST_F(Service, ABatchTheDiskCannotHoldIsRefusedBeforeAnyRequest) {
    wrenfold::testing::SmallDisk disk(4, "batch-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const std::string body(600 << 10, 'x');
    disk.fill(1 << 20);
    std::vector<DownloadData> batch;
    for (const char* name : {"a", "b", "c"}) {
        server.route(std::string("/") + name, Reply::text(body));
        batch.push_back(DownloadData{server.url(std::string("/") + name), disk / name, sha1(body), body.size()});
    }
    const auto results = run(batch);
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), DownloadError::Kind::File);
        EXPECT_EQ(r.error().error_kind(), ErrorKind::Disk);
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(std::distance(fs::directory_iterator(disk.path()), fs::directory_iterator()), 1) << "the ballast only";
}

TEST_F(Service, ItemsWithOneDestinationAreFetchedOnce) {
    const std::string lib = "shared library";
    server.route("/lib.jar", Reply::text(lib).after(50ms));
    auto a = item("lib.jar", lib);
    auto b = a;
    b.path = dir / "files" / "." / "lib.jar";
    const auto results = run({a, b, a});
    ASSERT_EQ(results.size(), 3u);
    for (const auto& r : results) EXPECT_TRUE(r);
    EXPECT_EQ(results[1]->path, b.path);
    EXPECT_EQ(server.requests("/lib.jar").size(), 1u);
    EXPECT_EQ(recorded.calls()[2], fmt::format("phase downloading {}", lib.size()));
}

// The size pass finds what stat() of each whole path finds, links followed,
// whatever stands in the file's or its folder's place.
TEST_F(Service, TheSizePassKeepsExactlyTheRegularFilesOfTheRightSize) {
    const std::string body = "library bytes";
    const fs::path files = dir / "files", elsewhere = dir / "elsewhere";
    write_file(elsewhere / "linked.jar", body);
    write_file(files / "kept.jar", body);
    write_file(files / "short.jar", body.substr(1));
    fs::create_directories(files / "folder.jar");
    fs::create_symlink(elsewhere / "linked.jar", files / "link.jar");
    fs::create_symlink(elsewhere / "gone.jar", files / "dangling.jar");
    fs::create_directory_symlink(elsewhere, dir / "through");
    write_file(dir / "plain", "not a folder");
    struct Case {
        fs::path path;
        bool kept;
    };
    const std::vector<Case> cases{
        {files / "kept.jar", true},          {files / "short.jar", false},   {files / "folder.jar", false},
        {files / "link.jar", true},          {files / "dangling.jar", false}, {dir / "through" / "linked.jar", true},
        {dir / "absent" / "x.jar", false},   {dir / "plain" / "x.jar", false},
    };
    std::vector<DownloadData> items;
    for (const auto& c : cases) items.push_back(DownloadData{"", c.path, sha1(body), body.size()});
    const auto results = run(items);
    ASSERT_EQ(results.size(), cases.size());
    // Kept files come first with no request; the rest settle without a URL.
    std::size_t kept = 0;
    for (const auto& c : cases) kept += c.kept;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const bool found_first = std::any_of(results.begin(), results.begin() + kept,
                                             [&](const auto& r) { return r && fs::path(r->path) == cases[i].path; });
        EXPECT_EQ(found_first, cases[i].kept) << cases[i].path;
    }
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Service, EmptyContentAndUnhashedPlainHttpNeedNoRequest) {
    const auto results = run({
        DownloadData{server.url("/empty"), dir / "files" / "empty.txt", sha1(""), 0},
        DownloadData{"http://files.example.invalid/a.jar", dir / "files" / "a.jar", "", 0},
        DownloadData{server.url("/x"), "x.jar", sha1("x"), 1},
    });
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(results[0]->verification, VerifyStatus::Ok);
    EXPECT_TRUE(fs::exists(dir / "files" / "empty.txt"));
    ASSERT_FALSE(results[1]);
    EXPECT_EQ(results[1].error().kind(), DownloadError::Kind::Setup);
    EXPECT_NE(std::string(results[1].error().what()).find("without a digest over plain http"), std::string::npos);
    ASSERT_FALSE(results[2]);
    EXPECT_EQ(std::string(results[2].error().what()), "Setup error: invalid file path (no parent): x.jar");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Service, ALargeBatchIsCheckedInCountedChunksAndAnsweredInInputOrder) {
    // Every third file is in place; the others are missing or of another
    // length and have nothing to fetch.
    constexpr std::size_t kItems = 1100;
    std::vector<DownloadData> items;
    for (std::size_t i = 0; i < kItems; ++i) {
        const fs::path path = dir / "files" / fmt::format("{:02}", i % 17) / fmt::format("f{}", i);
        if (i % 3 == 0) write_file(path, std::string(10, 'x'));
        if (i % 3 == 1) write_file(path, std::string(9, 'x'));
        items.push_back(DownloadData{"", path, "", 10});
    }
    const auto results = run(items);
    ASSERT_EQ(results.size(), kItems);
    std::vector<fs::path> expected;
    for (std::size_t i = 0; i < kItems; i += 3) expected.push_back(items[i].path);
    const std::size_t pending = kItems - expected.size();
    for (std::size_t i = 0; i < kItems; ++i)
        if (i % 3 != 0) expected.push_back(items[i].path);
    for (std::size_t i = 0; i < kItems; ++i) {
        ASSERT_TRUE(results[i]) << i;
        EXPECT_EQ(results[i]->path, expected[i]) << i;
    }
    const auto calls = recorded.calls();
    ASSERT_GE(calls.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 5),
              (std::vector<std::string>{"phase verifying 1100", "progress 512", "progress 512", "progress 76",
                                        fmt::format("phase downloading {}", 10 * pending)}));
}

TEST_F(Service, AnUnreachableHostIsTriedAgainAndEndsWithNoStatus) {
    // A port nobody listens on: the server is gone once its object is.
    std::string url;
    {
        ScriptedServer gone;
        url = gone.url("/a.jar");
    }
    const LogCapture log;
    const auto results = run({DownloadData{url, dir / "files" / "a.jar", sha1("a"), 1}});
    ASSERT_FALSE(results[0]);
    EXPECT_EQ(results[0].error().output()->status, 0);
    EXPECT_NE(std::string(results[0].error().what()).find("Status: no response"), std::string::npos);
    // A refused connection may be a host coming back: every attempt is made.
    EXPECT_EQ(log.matching("trying again").size(), 4u);
}

// A server that sends a byte and then stalls is ended by the HTTP client's
// low-speed floor (the silence limit is set out of reach), and every attempt
// is made before the file fails as a broken download.
TEST_F(Service, ATricklingServerFailsEveryAttemptAndThenTheFile) {
    wrenfold::testing::http::QuickLowSpeed quick;
    const std::string body(1000, 't');
    server.route("/slow.jar", Reply::text(body).stall_after(1));
    DownloaderService service;
    service.items = {item("slow.jar", body)};
    service.max_attempts = 3;
    service.stall_timeout = std::chrono::hours(1);
    const auto results = block_on(service.run(recorded.reporter));
    ASSERT_EQ(results.size(), 1u);
    const DownloadResult& result = results[0];
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), DownloadError::Kind::Download);
    EXPECT_EQ(result.error().output()->status, 500);
    EXPECT_EQ(server.requests("/slow.jar").size(), 3u);
    EXPECT_FALSE(fs::exists(dir / "files" / "slow.jar"));
    EXPECT_TRUE(stray_files(dir.path()).empty());
}

TEST_F(Service, UnannouncedSizesRaiseTheTotalOnce) {
    const std::string body(3000, 'u');
    server.route("/u", {Reply::text(body).reset_after(1000), Reply::text(body)});
    const auto results = run({DownloadData{server.url("/u"), dir / "files" / "u", sha1(body), 0}});
    ASSERT_TRUE(results[0]);
    EXPECT_EQ(recorded.calls("add_max"), std::vector<std::string>{"add_max 3000"});
}

TEST(UnzipNatives, BareNativeFileNamesOnlyAndNothingOverwritten) {
    TempDir dir("natives");
    const fs::path jar = dir / "natives.jar";
    wrenfold::testing::zip::write_zip(jar, {{"META-INF/", "", 0755},
                                           {"META-INF/libsigned.so.sha1", "x"},
                                           {"a/b/c/libdeep.so", "deep"},
                                           {"win/lwjgl.dll", "dll"},
                                           {"libkept.so", "new"},
                                           {"notes.txt", "text"},
                                           {"LIBUP.DLL", "upper"}});
    write_file(dir / "out" / "libkept.so", "old");
    block_on(unzip_natives(jar.string(), (dir / "out").string()));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "out")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"libdeep.so", "libkept.so", "lwjgl.dll"}));
    EXPECT_EQ(read_file(dir / "out" / "libdeep.so"), "deep");
    EXPECT_EQ(read_file(dir / "out" / "libkept.so"), "old");

    write_file(dir / "broken.jar", "not a zip archive at all");
    try {
        block_on(unzip_natives((dir / "broken.jar").string(), (dir / "out2").string()));
        ADD_FAILURE() << "no error";
    } catch (const error::ClientDownloaderError& e) {
        EXPECT_EQ(e.kind(), error::ClientDownloaderError::Kind::ZipError);
    }
}

TEST(DownloadErrorText, FormsOfTheRecordAndTheErrors) {
    const DownloadOutput out{"/g/a.jar", 404, VerifyStatus::Unverified};
    EXPECT_EQ(to_string(out), "/g/a.jar: (verification: unverified) Status: 404\n");
    EXPECT_EQ(std::string(DownloadError::verification({"/g/b", 200, VerifyStatus::Failed}).what()),
              "Verification failed for /g/b: (verification: FAILED) Status: 200\n");
    EXPECT_EQ(std::string(DownloadError::file(out).what()), "File creation failed: " + to_string(out));
    EXPECT_EQ(std::string(DownloadError::definition("No Downloaded files").what()),
              "Download definition: No Downloaded files");
    EXPECT_EQ(DownloadError::setup("bad").debug(), "Setup(\"bad\")");
    using error::ClientDownloaderError;
    EXPECT_EQ(std::string(ClientDownloaderError::unknown("x").what()), "x");
    EXPECT_EQ(ClientDownloaderError::unknown("x").debug(), "UnknownError(\"x\")");
    EXPECT_EQ(std::string(ClientDownloaderError::java_runtime_unavailable().what()),
              "No Java runtime is published for this platform");
    EXPECT_EQ(ClientDownloaderError::no_such_version().debug(), "NoSuchVersion");
    const auto wrapped = ClientDownloaderError::download(DownloadError::definition("No Downloaded files"));
    EXPECT_EQ(std::string(wrapped.what()), "Download definition: No Downloaded files");
    EXPECT_EQ(wrapped.debug(), "Download(DownloadDefinition(\"No Downloaded files\"))");
}

}  // namespace
}  // namespace wrenfold::game::downloader::service
