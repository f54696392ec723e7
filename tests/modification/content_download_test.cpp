#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "installation/resource_store/fixture.hpp"
#include "installation/resource_store/placement.hpp"
#include "ipc/invoke.hpp"
#include "modification/commands/shared.hpp"
#include "modification/content_download.hpp"
#include "modification/kept_downloads.hpp"
#include "platform/digest/digest.hpp"
#include "platform/download/batch.hpp"
#include "platform/download/part_file.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "support/eventually.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/modrinth/fake.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::modification::content {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::modrinth::CdnServer;
using testing::modrinth::FileFixture;
using Domain = installation::resource_store::Domain;
using commands::shared::get_content_dir;
using namespace std::chrono_literals;

std::string body_of(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// Every file below `dir`, for "nothing partial left behind".
std::vector<std::string> files_below(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (!it->is_directory()) out.push_back(fs::relative(it->path(), dir).string());
    return out;
}

class DownloadFileTo : public testing::ResourceStoreTest {
  protected:
    void SetUp() override {
        ResourceStoreTest::SetUp();
        config::common_config::COMMON_CONFIG->lock()->link_resources = false;
        use_installations({"inst"});
        mods = installs / "inst" / "mods";
    }
    void TearDown() override {
        config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 10;
        ResourceStoreTest::TearDown();
    }

    // The download's error text, or "" on success.
    std::string fetch(const FileFixture& f, std::uint64_t expected, std::optional<std::string> digest,
                      std::optional<ProgressContext> progress = ProgressContext{"p1", "Project", "downloading"},
                      std::optional<cancellation::CancelWatch> cancel = std::nullopt) {
        try {
            testing::http::run(download_file_to(f.url, mods / "a.jar", expected, Domain::Mods, progress, cancel,
                                                std::move(digest)));
            return "";
        } catch (const std::exception& e) {
            return e.what();
        }
    }

    // The download's failure, or none on success.
    std::exception_ptr failure_of(const FileFixture& f, std::uint64_t expected, std::optional<std::string> digest) {
        try {
            testing::http::run(download_file_to(f.url, mods / "a.jar", expected, Domain::Mods,
                                                ProgressContext{"p1", "Project", "downloading"}, std::nullopt,
                                                std::move(digest)));
            return nullptr;
        } catch (...) {
            return std::current_exception();
        }
    }

    std::size_t progress_events() const { return window->payloads(kModDownloadProgressEvent).size(); }

    CdnServer cdn;
    fs::path mods;
};

TEST_F(DownloadFileTo, FaultsEndWithTheirTextAndLeaveWhatWasThere) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    const std::string body = body_of(5000);
    const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, body);
    // A body that is not the file it must be is a damaged file, named by
    // its file; the others keep the kind they were born with.
    const struct {
        const char* name;
        std::vector<Reply> replies;
        std::uint64_t expected;
        bool with_digest;
        std::string error_start;
        ErrorClass error_class = {};
        std::string subject = {};
    } cases[] = {
        {"404", {Reply::status(404)}, 5000, true, "HTTP 404 Not Found", {ErrorKind::Http, 404}},
        // Tried again, as every attempt fails the same way (the last reply repeats).
        {"503", {Reply::status(503)}, 5000, true, "HTTP 503 Service Unavailable", {ErrorKind::Http, 503}},
        {"short", {Reply::text(body.substr(0, 4999))}, 5000, true, "Incomplete download: expected 5000 bytes, got 4999",
         {ErrorKind::Damaged, 0}, "a.jar"},
        {"long", {Reply::text(body + "tail")}, 5000, true, "Incomplete download: expected 5000 bytes, got 5004",
         {ErrorKind::Damaged, 0}, "a.jar"},
        // Stops at the piece that passes the size instead of reading on.
        {"endless", {Reply::text(body).endless()}, 5000, true, "Incomplete download: expected 5000 bytes, got ",
         {ErrorKind::Damaged, 0}, "a.jar"},
        {"wrong digest", {Reply::text(body_of(4999) + "!")}, 5000, true,
         "Digest mismatch: \"a.jar\" has SHA-1 ", {ErrorKind::Damaged, 0}, "a.jar"},
        {"reset", {Reply::text(body).reset_after(1000)}, 5000, true, "", {ErrorKind::Broken, 0}},
        {"stall", {Reply::text(body).stall_after(1000)}, 5000, true, "Download: request to ", {ErrorKind::Timeout, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(mods);
        paths::write_atomically(mods / "a.jar", "old", mods / ".old-tmp");
        const FileFixture f = cdn.file("a.jar", body, c.replies);
        const std::exception_ptr failure =
            failure_of(f, c.expected, c.with_digest ? std::optional(sha1) : std::nullopt);
        ASSERT_TRUE(failure);
        const std::string error = error_text(failure);
        EXPECT_EQ(error.substr(0, c.error_start.size()), c.error_start) << error;
        EXPECT_EQ(classify(failure), c.error_class) << error;
        EXPECT_EQ(subject_of(failure), c.subject) << error;
        if (std::string_view(c.name) == "wrong digest") {
            EXPECT_NE(error.find(sha1), std::string::npos) << error;
        }
        if (std::string_view(c.name) == "stall") {
            EXPECT_NE(error.find("timed out after 1s"), std::string::npos) << error;
        }
        EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});
        EXPECT_EQ(paths::read_file(mods / "a.jar"), "old");
    }
}

TEST_F(DownloadFileTo, AcceptsWhatMatchesAndReplacesTheOldFile) {
    const std::string body = body_of(70000);
    fs::create_directories(mods);
    paths::write_atomically(mods / "a.jar", "old", mods / ".old-tmp");
    // SHA-512 as well as SHA-1, either case.
    auto upper = digest::hash_hex(digest::Algorithm::Sha512, body);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(fetch(cdn.file("a.jar", body), 70000, upper), "");
    EXPECT_EQ(paths::read_file(mods / "a.jar"), body);
    // A size of 0 takes any length, the empty body too.
    EXPECT_EQ(fetch(cdn.file("a.jar", ""), 0, std::nullopt), "");
    EXPECT_EQ(paths::read_file(mods / "a.jar"), "");
    EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});
}

// A file of unknown size stops at the limit, also when its answer announces
// more; a known size that cannot fit is refused before any request. What was
// there stays.
TEST_F(DownloadFileTo, UnknownSizeHasALimitAndKnownSizeNeedsRoom) {
    constexpr std::uint64_t limit = 100000;
    const std::string refused =
        "Refusing \"a.jar\": the file is larger than 100.0 kB, the most a download of unknown size may be";
    fs::create_directories(mods);
    paths::write_atomically(mods / "a.jar", "old", mods / ".old-tmp");
    const auto fetch_limited = [&](const FileFixture& f, std::uint64_t expected) {
        try {
            testing::http::run(download_file_to(f.url, mods / "a.jar", expected, Domain::Mods, std::nullopt,
                                                std::nullopt, std::nullopt, limit));
            return std::string();
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    };
    const std::string big = body_of(limit + 1);
    EXPECT_EQ(fetch_limited(cdn.file("a.jar", "x", {Reply::text("x").endless()}), 0), refused);
    EXPECT_EQ(fetch_limited(cdn.file("a.jar", big, {Reply::text(big).reset_after(10)}), 0), refused);
    const FileFixture huge = cdn.file("a.jar", big);
    const std::string no_room = fetch_limited(huge, std::uint64_t{1} << 62);
    EXPECT_TRUE(no_room.starts_with("Not enough free space in ")) << no_room;
    EXPECT_EQ(cdn.served(huge), 0u);
    EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});
    EXPECT_EQ(paths::read_file(mods / "a.jar"), "old");

    const std::string fits = body_of(limit);
    EXPECT_EQ(fetch_limited(cdn.file("a.jar", fits), 0), "");
    EXPECT_TRUE(paths::read_file(mods / "a.jar") == fits);
}

// What a batch tries again is tried again for a single file too: each
// fault once, then the file, which arrives whole in the second request;
// a 404 is asked once.
TEST_F(DownloadFileTo, AResetAStallOrA503IsTriedAgain) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    const std::string body = body_of(5000);
    const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, body);
    const struct {
        const char* name;
        Reply fault;
    } cases[] = {
        {"503", Reply::status(503)},
        {"reset", Reply::text(body).reset_after(1000)},
        {"stall", Reply::text(body).stall_after(1000)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(mods);
        const FileFixture f = cdn.file("a.jar", body, {c.fault, Reply::text(body)});
        EXPECT_EQ(fetch(f, body.size(), sha1), "");
        EXPECT_EQ(cdn.served(f), 2u);
        EXPECT_TRUE(paths::read_file(mods / "a.jar") == body);
        EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});
    }
    const FileFixture missing = cdn.file("a.jar", body, {Reply::status(404)});
    const std::string refused = fetch(missing, body.size(), sha1);
    EXPECT_TRUE(refused.starts_with("HTTP 404")) << refused;
    EXPECT_EQ(cdn.served(missing), 1u);
}

// A file that broke off goes on from where it stopped where the server
// offers ranges: its bar never goes back, and while the link is held the
// events say so (waiting for the server, then the attempt to come).
TEST_F(DownloadFileTo, ABrokenOffFileGoesOnFromWhereItStopped) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    const std::string body = body_of(300000);
    const auto tagged = [&] { return Reply::text(body).header("ETag", "\"v1\"").offer_ranges(); };
    fs::create_directories(mods);
    const FileFixture f = cdn.file("a.jar", body, {tagged().stall_after(100000), tagged()});
    EXPECT_EQ(fetch(f, body.size(), digest::hash_hex(digest::Algorithm::Sha1, body)), "");
    EXPECT_TRUE(paths::read_file(mods / "a.jar") == body);
    EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});

    const auto sent = cdn.server().requests(f.url.substr(cdn.server().origin().size()));
    ASSERT_EQ(sent.size(), 2u);
    const std::string range = sent[1].header("range").value_or("");
    ASSERT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
    EXPECT_GT(std::stoul(range.substr(6)), 0u) << range;
    EXPECT_EQ(sent[1].header("if-range"), "\"v1\"");

    std::uint64_t before = 0;
    bool waiting = false, retrying = false;
    for (const std::string& e : window->payloads(kModDownloadProgressEvent)) {
        const auto at = e.find(R"("current":)");
        ASSERT_NE(at, std::string::npos) << e;
        const std::uint64_t current = std::stoull(e.substr(at + 10));
        EXPECT_GE(current, before) << e;
        before = current;
        waiting = waiting || e.find(R"("link":"waiting")") != std::string::npos;
        retrying = retrying || e.find(R"("link":"retrying","attempt":2,"attempts":5)") != std::string::npos;
    }
    EXPECT_EQ(before, body.size());
    EXPECT_TRUE(waiting);
    EXPECT_TRUE(retrying);
}

// A server that sends a byte and then stalls is ended by the HTTP client's
// low-speed floor, not by the silence limit (set out of reach here), with
// the too-slow text once every attempt has met it.
TEST_F(DownloadFileTo, ATricklingServerEndsAsTooSlow) {
    testing::http::QuickLowSpeed quick;
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 3600;
    const std::string body = body_of(1000);
    fs::create_directories(mods);
    paths::write_atomically(mods / "a.jar", "old", mods / ".old-tmp");
    const FileFixture f = cdn.file("a.jar", body, {Reply::text(body).stall_after(1)});
    const std::string error = fetch(f, body.size(), digest::hash_hex(digest::Algorithm::Sha1, body));
    EXPECT_TRUE(error.starts_with("the server is too slow: less than 1000 bytes a second for 1 s; tried 5 times over "))
        << error;
    EXPECT_EQ(cdn.served(f), download::Attempts{}.max);
    EXPECT_EQ(files_below(mods), std::vector<std::string>{"a.jar"});
    EXPECT_EQ(paths::read_file(mods / "a.jar"), "old");
}

// A server that sends a piece and then nothing is ended by the silence
// limit, which is the configured time-out: the answer is a time-out that
// names it, and nothing of the file is left.
TEST_F(DownloadFileTo, ASilentServerEndsAfterTheConfiguredTimeOut) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    const std::string body = body_of(1000);
    const FileFixture f = cdn.file("a.jar", body, {Reply::text(body).stall_after(10)});
    const std::string error = fetch(f, body.size(), digest::hash_hex(digest::Algorithm::Sha1, body));
    EXPECT_TRUE(error.starts_with("Download: request to " + f.url + " timed out after 1s; tried 5 times over "))
        << error;
    EXPECT_FALSE(fs::exists(mods / "a.jar"));
}

// A body of unknown size (ended by the connection, or in chunks) stops
// short of the disk's last free bytes with the disk-full text, and its
// partial file is gone.
TEST_F(DownloadFileTo, ABodyOfUnknownSizeStopsBeforeTheDiskIsFull) {
    testing::SmallDisk disk(40, "content-disk");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    disk.fill(paths::kUnknownSizeMargin + (std::uint64_t{3} << 20));
    for (const bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "until the connection ends");
        Reply endless = Reply::text("z").endless();
        const FileFixture f =
            cdn.file("pack.zip", "z", {chunked ? std::move(endless).in_chunks() : std::move(endless)});
        std::string error;
        try {
            testing::http::run(download_file_to(f.url, disk / "pack.zip", 0, std::nullopt, std::nullopt, std::nullopt));
        } catch (const std::exception& e) {
            error = e.what();
        }
        EXPECT_TRUE(error.starts_with("Not enough free space in ")) << error;
        EXPECT_NE(error.find("\"pack.zip\" of unknown size has reached "), std::string::npos) << error;
        EXPECT_EQ(files_below(disk.path()), std::vector<std::string>{".ballast"});
    }
}

TEST_F(DownloadFileTo, RefusesOtherSchemesAndUncheckedPlainHttpElsewhere) {
    FileFixture f;
    f.url = "ftp://127.0.0.1/a.jar";
    EXPECT_EQ(fetch(f, 0, "0000000000000000000000000000000000000000").substr(0, 21), "Refusing to download ");
    f.url = "http://mirror.example.invalid/a.jar";
    EXPECT_NE(fetch(f, 0, std::nullopt).find("over plain http without a digest"), std::string::npos);
    EXPECT_FALSE(fs::exists(mods / "a.jar"));
    // Loopback over plain http needs no digest.
    EXPECT_EQ(fetch(cdn.file("a.jar", "abc"), 3, std::nullopt), "");
}

TEST_F(DownloadFileTo, CancelBeforeOrDuringTheBodyEndsAtOnce) {
    const std::string body = body_of(4000);
    const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, body);
    {
        auto registration = cancellation::register_operation("p1");
        cancellation::cancel("p1");
        EXPECT_EQ(fetch(cdn.file("a.jar", body), 4000, sha1, std::nullopt, registration.watch()), "cancelled");
    }
    {
        // The server sends a piece and then nothing: only the cancel can end it
        // before the 10 s time-out. It comes once the piece has been sent.
        auto registration = cancellation::register_operation("p1");
        const std::size_t stalled = cdn.server().stalls();
        std::thread canceller([&] {
            if (wrenfold::testing::eventually([&] { return cdn.server().stalls() > stalled; }))
                cancellation::cancel("p1");
        });
        const auto start = std::chrono::steady_clock::now();
        const std::string error =
            fetch(cdn.file("a.jar", body, {Reply::text(body).stall_after(1000)}), 4000, sha1, std::nullopt,
                  registration.watch());
        canceller.join();
        EXPECT_EQ(error, "cancelled");
        EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    }
    EXPECT_TRUE(files_below(mods).empty());
}

// A cancel while a file waits out the pause before its next attempt ends it
// there and answers as every other cancel does.
TEST_F(DownloadFileTo, ACancelWhileAFileWaitsToBeTriedAgainAnswersCancelled) {
    const std::string body = body_of(3000);
    const FileFixture f = cdn.file("busy.jar", body, {Reply::status(503)});
    const std::vector<PendingDownload> files{
        {mods / f.filename, Domain::Mods, f.url, body.size(), f.sha1, false}};
    auto registration = cancellation::register_operation("p1");
    // On the transfer thread as the first attempt failed, before its pause.
    const auto cancel_when_retrying = [](const download::BatchStatus& s) {
        if (s.link == download::BatchStatus::Link::Retrying) cancellation::cancel("p1");
    };
    const auto failed = testing::http::run(
        download_all_content({files.size(), [&files](std::size_t i) { return files[i]; }}, 1,
                             registration.watch(), nullptr, nullptr, cancel_when_retrying));
    ASSERT_TRUE(failed);
    EXPECT_EQ(error_text(failed->error), "cancelled");
    EXPECT_EQ(classify(failed->error).kind, ErrorKind::Cancelled);
    EXPECT_EQ(cdn.served(f), 1u);
    EXPECT_FALSE(fs::exists(mods / f.filename));
}

TEST_F(DownloadFileTo, ProgressAtMostOncePer100ms) {
    // 100 pieces of 10 bytes, one every 10 ms.
    const std::string body = body_of(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(fetch(cdn.file("a.jar", body, {Reply::text(body).slowly(10, 10ms)}), 1000, std::nullopt), "");
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const auto events = window->payloads(kModDownloadProgressEvent);
    ASSERT_FALSE(events.empty());
    // One per 100 ms while bytes come, and the last at the file's end.
    EXPECT_LE(events.size(), static_cast<std::size_t>(elapsed.count() / 100 + 2));
    EXPECT_NE(events.back().find(R"("current":1000,)"), std::string::npos) << events.back();
    EXPECT_NE(events.front().find(R"("id":"p1","name":"Project",)"), std::string::npos) << events.front();
    EXPECT_NE(events.front().find(R"("total":1000,"phase":"downloading","current_item":null,"installation_id":null})"),
              std::string::npos)
        << events.front();

    window->clear();
    EXPECT_EQ(fetch(cdn.file("a.jar", body, {Reply::text(body).slowly(10, 10ms)}), 1000, std::nullopt, std::nullopt), "");
    EXPECT_EQ(progress_events(), 0u);
}

// A download that ignores its runtime's stop (as a task past the grace does):
// its failure is of no interest, only what its ticks do meanwhile.
awaitable<void> download_ignoring_failure(std::string url, fs::path dest, std::uint64_t expected) {
    try {
        co_await download_file_to(std::move(url), std::move(dest), expected, std::nullopt,
                                  ProgressContext{"p1", "Project", "downloading"}, std::nullopt);
    } catch (const std::exception&) {
    }
}

// The transfer thread outlives the runtime: a progress tick that comes after
// the runtime was stopped is dropped, never posted to the destroyed
// io_context (the sanitizer build reports it when it is).
TEST_F(DownloadFileTo, ATickAfterItsRuntimeStoppedIsDropped) {
    // A piece every 150 ms, each one a tick.
    const std::string body = body_of(2000);
    const FileFixture f = cdn.file("a.jar", body, {Reply::text(body).slowly(100, 150ms)});
    fs::create_directories(mods);
    runtime::start();
    // Not a runtime task: stopping the runtime does not cancel it.
    boost::asio::co_spawn(runtime::executor(), download_ignoring_failure(f.url, mods / "a.jar", body.size()),
                          boost::asio::detached);
    ASSERT_TRUE(window->wait_for_event(kModDownloadProgressEvent));
    runtime::stop(0ms);
    // The transfer thread goes on to the last byte, a dozen ticks after the
    // stop, and puts the file in place there.
    EXPECT_TRUE(wrenfold::testing::eventually(
        [&] { return fs::exists(mods / "a.jar") && fs::file_size(mods / "a.jar") == body.size(); }));
}

TEST_F(DownloadFileTo, WithLinkingTheFileIsAHardLinkToItsBlob) {
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
    const std::string body = body_of(3000);
    const std::string sha1 = digest::hash_hex(digest::Algorithm::Sha1, body);
    EXPECT_EQ(fetch(cdn.file("a.jar", body), 3000, sha1), "");
    EXPECT_EQ(paths::read_file(mods / "a.jar"), body);
    EXPECT_GE(stat_of(mods / "a.jar").st_nlink, 2u);
    bool found = false;
    for (const auto& f : files_below(root()))
        if (fs::path(f).filename() == sha1) found = stat_of(root() / f).st_ino == stat_of(mods / "a.jar").st_ino;
    EXPECT_TRUE(found);

    // A refused body leaves no temporary file in the store either. The
    // store's own SHA-1 of the bytes is the one checked, with the same text.
    const auto before = files_below(root());
    const std::string other = body_of(2999) + "!";
    const struct {
        Reply reply;
        std::string error_start;
    } refused[] = {
        {Reply::text(body).reset_after(500), ""},
        {Reply::text(other), "Digest mismatch: \"a.jar\" has SHA-1 " + digest::hash_hex(digest::Algorithm::Sha1, other) +
                                 ", expected " + sha1},
    };
    for (const auto& r : refused) {
        const std::string error = fetch(cdn.file("b.jar", body, {r.reply}), 3000, sha1);
        ASSERT_NE(error, "");
        EXPECT_EQ(error.substr(0, r.error_start.size()), r.error_start) << error;
        EXPECT_EQ(files_below(root()), before);
        EXPECT_EQ(paths::read_file(mods / "a.jar"), body);
    }
}

TEST_F(DownloadFileTo, FileNamesFromAnswersArePlainComponents) {
    for (const char* bad : {"../x.jar", "/x.jar", ".x.jar", "a\\b.jar", "", ".", "..", "a/b.jar"}) {
        try {
            checked_file_name(bad);
            ADD_FAILURE() << bad;
        } catch (const Error& e) {
            EXPECT_EQ(std::string(e.what()), "Invalid file name: " + text::quoted(std::string_view(bad)));
        }
    }
    EXPECT_THROW(checked_file_name(std::string("a\0b.jar", 7)), Error);
    EXPECT_EQ(checked_file_name("sodium-0.5.jar"), "sodium-0.5.jar");
    EXPECT_EQ(checked_file_name("a..b.jar"), "a..b.jar");
}

TEST_F(DownloadFileTo, ConcurrencyContentFoldersAndDomains) {
    for (auto [set, want] : {std::pair<int, int>{0, 1}, {1, 1}, {7, 7}, {16, 16}, {500, 16}}) {
        config::common_config::COMMON_CONFIG->lock()->parallel_downloads = static_cast<std::uint16_t>(set);
        EXPECT_EQ(download_concurrency(), want) << set;
    }
    config::common_config::COMMON_CONFIG->lock()->parallel_downloads = 8;

    const fs::path game = installs / "inst";
    EXPECT_EQ(get_content_dir("inst", std::nullopt), game / "mods");
    EXPECT_EQ(get_content_dir("inst", "resourcepacks"), game / "resourcepacks");
    EXPECT_EQ(get_content_dir("inst", "shaders"), game / "shaderpacks");
    EXPECT_EQ(get_content_dir("inst", "shaderpacks"), game / "mods");
    EXPECT_EQ(get_content_dir("inst", "Resourcepacks"), game / "mods");
    try {
        get_content_dir("nope", std::nullopt);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Installation not found");
    }

    EXPECT_EQ(domain_of_content_dir(game / "mods"), Domain::Mods);
    EXPECT_EQ(domain_of_content_dir(game / "resourcepacks"), Domain::ResourcePacks);
    EXPECT_EQ(domain_of_content_dir(game / "shaderpacks"), Domain::ShaderPacks);
    EXPECT_EQ(domain_of_content_dir(game / "saves"), std::nullopt);
}

// A file of a batch whose attempt broke, went silent or met a busy server is
// tried again; one the server does not have, or whose whole body is not the
// file, is not.
TEST_F(DownloadFileTo, ABatchTriesAgainWhatMayPassAndNotWhatCannot) {
    config::common_config::COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    const std::string body = body_of(20000);
    struct Case {
        const char* name;
        std::vector<Reply> replies;
        bool placed;
        std::size_t requests;
    };
    const std::vector<Case> cases{
        {"reset-mid-body", {Reply::text(body).reset_after(3000), Reply::text(body)}, true, 2},
        {"reset-before-head", {Reply::reset(), Reply::text(body)}, true, 2},
        {"silent-body", {Reply::text(body).stall_after(3000), Reply::text(body)}, true, 2},
        {"busy", {Reply::status(503), Reply::status(429), Reply::text(body)}, true, 3},
        {"missing", {Reply::status(404), Reply::text(body)}, false, 1},
        {"wrong-bytes", {Reply::text(std::string(body.size(), 'X')), Reply::text(body)}, false, 1},
    };
    for (const Case& c : cases) {
        const FileFixture f = cdn.file(std::string(c.name) + ".jar", body, c.replies);
        const std::vector<PendingDownload> files{{mods / f.filename, Domain::Mods, f.url, body.size(), f.sha1, false}};
        const auto failed = testing::http::run(
            download_all_content({files.size(), [&files](std::size_t i) { return files[i]; }}, 2, std::nullopt));
        EXPECT_EQ(!failed, c.placed) << c.name << ": " << (failed ? error_text(failed->error) : "");
        // A pooled connection the reset killed may cost one attempt more.
        EXPECT_GE(cdn.served(f), c.requests) << c.name;
        EXPECT_LE(cdn.served(f), c.requests + 1) << c.name;
        if (c.placed)
            EXPECT_EQ(paths::read_file(mods / f.filename), body) << c.name;
        else
            EXPECT_FALSE(fs::exists(mods / f.filename)) << c.name;
        // As a caller does once its files are durable: the next case fetches its file again.
        kept::let_go(kept::default_folder(), f.sha1);
    }
    EXPECT_EQ(files_below(mods).size(), 4u) << "no part file left";
}

// A batch that fails keeps the files it had placed; after its folder is
// taken back, the next batch of the same files asks only for the one that
// failed (and for one whose kept bytes changed), with the store or without.
TEST_F(DownloadFileTo, AFailedBatchKeepsWhatItPlacedAndTheNextAsksOnlyForTheRest) {
    for (const bool linked : {false, true}) {
        SCOPED_TRACE(linked ? "store" : "plain");
        config::common_config::COMMON_CONFIG->lock()->link_resources = linked;
        fs::remove_all(kept::default_folder());
        const std::string tag = linked ? "s" : "p";
        const std::string a = body_of(3000) + tag, b = body_of(4000) + tag, c = body_of(5000) + tag;
        const FileFixture fa = cdn.file("a.jar", a), fb = cdn.file("b.jar", b);
        const FileFixture fc = cdn.file("c.jar", c, {Reply::status(404), Reply::text(c)});
        const std::vector<PendingDownload> files{{mods / "a.jar", Domain::Mods, fa.url, a.size(), fa.sha1, false},
                                                 {mods / "b.jar", Domain::Mods, fb.url, b.size(), fb.sha1, false},
                                                 {mods / "c.jar", Domain::Mods, fc.url, c.size(), fc.sha1, false}};
        const PendingList list{files.size(), [&files](std::size_t i) { return files[i]; }};
        // One at a time: a and b are in place before c fails.
        const auto first = testing::http::run(download_all_content(list, 1, std::nullopt));
        ASSERT_TRUE(first);
        EXPECT_EQ(first->index, 2u);
        // As the failed install takes its folder back.
        fs::remove_all(mods);
        fs::create_directories(mods);
        // b's kept bytes are no longer b's.
        const fs::path kept_b = kept::default_folder() / *kept::key_of(fb.sha1);
        ASSERT_TRUE(fs::exists(kept_b));
        fs::remove(kept_b);
        testing::write_file(kept_b, std::string(b.size(), 'X'));
        std::vector<std::size_t> placed;
        std::mutex mutex;
        const auto note = [&](std::size_t i) {
            std::lock_guard lock(mutex);
            placed.push_back(i);
        };
        const auto second = testing::http::run(download_all_content(list, 1, std::nullopt, note));
        EXPECT_FALSE(second) << (second ? error_text(second->error) : "");
        EXPECT_EQ(cdn.served(fa), 1u);
        EXPECT_EQ(cdn.served(fb), 2u);
        EXPECT_EQ(cdn.served(fc), 2u);
        std::sort(placed.begin(), placed.end());
        EXPECT_EQ(placed, (std::vector<std::size_t>{0, 1, 2}));
        EXPECT_EQ(paths::read_file(mods / "a.jar"), a);
        EXPECT_EQ(paths::read_file(mods / "b.jar"), b);
        EXPECT_EQ(paths::read_file(mods / "c.jar"), c);
        // Kept, the taken one too, until their caller's files are durable and it lets them go.
        std::vector<std::string> keys{*kept::key_of(fa.sha1), *kept::key_of(fb.sha1), *kept::key_of(fc.sha1)};
        std::sort(keys.begin(), keys.end());
        std::vector<std::string> names = files_below(kept::default_folder());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, keys);
        for (const auto& f : {fa, fb, fc}) kept::let_go(kept::default_folder(), f.sha1);
        EXPECT_EQ(files_below(kept::default_folder()), std::vector<std::string>{});
    }
}

// Each file is kept as it is placed, not only when its batch fails: a
// batch that never ends (killed, abandoned) has kept the files it placed.
// Their names are made durable a group at a time, never one sync a file.
TEST_F(DownloadFileTo, EachFileIsKeptAsItIsPlacedAndMadeDurableAGroupAtATime) {
    const fs::path folder = kept::default_folder();
    std::atomic<std::size_t> syncs{0};
    download::SyncWatch watch([&](const fs::path& synced) {
        if (synced == folder) syncs.fetch_add(1);
    });
    constexpr std::size_t kFiles = 2 * kept::kGroup + 8;
    std::vector<FileFixture> served;
    std::vector<PendingDownload> files;
    for (std::size_t i = 0; i < kFiles; ++i) {
        const std::string body = body_of(1000 + i);
        const std::string name = "k" + std::to_string(i) + ".jar";
        // The last stalls until the batch is cancelled.
        served.push_back(i + 1 == kFiles ? cdn.file(name, body, {Reply::text(body).stall_after(100)})
                                         : cdn.file(name, body));
        files.push_back({mods / served.back().filename, Domain::Mods, served.back().url, body.size(), served.back().sha1,
                         false});
    }
    const auto kept_now = [&] {
        std::size_t n = 0;
        for (std::size_t i = 0; i + 1 < kFiles; ++i) n += fs::exists(folder / *kept::key_of(served[i].sha1)) ? 1 : 0;
        return n;
    };
    auto registration = cancellation::register_operation("batch");
    std::optional<runtime::Task<std::optional<FirstFailure>>> batch;
    batch.emplace(runtime::spawn(download_all_content({files.size(), [&files](std::size_t i) { return files[i]; }}, 1,
                                                      registration.watch())));
    const bool stalled = testing::eventually([&] { return cdn.server().stalls() > 0 || batch->is_finished(); }) &&
                         !batch->is_finished();
    // One at a time: every file before the stalled one is in place, and kept.
    const bool kept_while_running = testing::eventually([&] { return kept_now() == kFiles - 1; });
    const bool synced = testing::eventually([&] { return syncs.load() >= 1; });
    const std::size_t syncs_while_running = syncs.load();
    cancellation::cancel("batch");
    const auto failure = batch->wait();
    ASSERT_TRUE(stalled) << (failure ? error_text(failure->error) : "placed all");
    EXPECT_TRUE(kept_while_running) << kept_now() << " of " << kFiles - 1;
    EXPECT_TRUE(synced);
    EXPECT_LE(syncs_while_running, kFiles / kept::kGroup);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(error_text(failure->error), "cancelled");
    EXPECT_EQ(kept_now(), kFiles - 1);
    fs::remove_all(folder);
}

TEST_F(DownloadFileTo, AnAbandonedBatchKeepsWhatItPlacedAndLeavesNoPartFile) {
    const std::string body = body_of(3000);
    const FileFixture whole = cdn.file("whole.jar", body);
    const FileFixture stalled = cdn.file("stalled.jar", body, {Reply::text(body).stall_after(100)});
    // Linked from the store, on the transfer thread at its last byte.
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
    const std::vector<PendingDownload> files{
        {mods / "whole.jar", Domain::Mods, whole.url, 0, whole.sha1, false},
        {mods / "stalled.jar", Domain::Mods, stalled.url, body.size(), stalled.sha1, false}};
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, go = false;
    // Holds the transfer thread that placed the whole file until the test lets it go.
    auto placed = [&](std::size_t i) {
        if (i != 0) return;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
    };
    auto batch = runtime::spawn(
        download_all_content({files.size(), [&files](std::size_t i) { return files[i]; }}, 2, std::nullopt, placed));
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 60s, [&] { return holding; }));
    }
    ASSERT_TRUE(testing::eventually([&] { return cdn.server().stalls() > 0; }));
    // As the runtime's stop does.
    batch.abort();
    EXPECT_FALSE(batch.is_finished()) << "ended while its transfer thread still placed a file";
    {
        std::lock_guard lock(mutex);
        go = true;
    }
    changed.notify_all();
    try {
        (void)batch.wait();
        ADD_FAILURE() << "the batch should end aborted";
    } catch (const boost::system::system_error& e) {
        EXPECT_EQ(e.code(), boost::asio::error::operation_aborted) << e.what();
    }
    EXPECT_EQ(paths::read_file(mods / "whole.jar"), body);
    EXPECT_EQ(files_below(mods), std::vector<std::string>{"whole.jar"});
}

// A settings save whose disk is slow holds no transfer of a batch that links
// from the store: the batch places every file while the save still waits for
// the sync of its folder.
TEST_F(DownloadFileTo, ASettingsSaveWaitingForItsDiskHoldsNoTransfer) {
    config::common_config::COMMON_CONFIG->lock()->link_resources = true;
    const std::string body = body_of(3000);
    std::vector<FileFixture> served;
    std::vector<PendingDownload> files;
    for (int i = 0; i < 6; ++i) served.push_back(cdn.file("m" + std::to_string(i) + ".jar", body));
    for (std::size_t i = 0; i < served.size(); ++i)
        files.push_back({mods / ("m" + std::to_string(i) + ".jar"), Domain::Mods, served[i].url, body.size(),
                         served[i].sha1, false});

    // The first sync of the settings' folder waits until the test lets it go.
    std::mutex mutex;
    std::condition_variable changed;
    bool holding = false, go = false;
    const fs::path settings_folder = config::common_config::CommonConfiguration::get_file_path().parent_path();
    paths::replace_folder_sync_fault([&, first = std::make_shared<std::atomic<bool>>(true)](const fs::path& dir) {
        if (dir != settings_folder || !first->exchange(false)) return 0;
        std::unique_lock lock(mutex);
        holding = true;
        changed.notify_all();
        changed.wait(lock, [&] { return go; });
        return 0;
    });
    const auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
    };
    const std::string settings = ipc::invoke("get_common_config").json;
    ipc::Answer saved;
    std::thread save([&saved, &settings] { saved = ipc::invoke("save_common_config", R"({"config":)" + settings + "}"); });
    bool held;
    {
        std::unique_lock lock(mutex);
        held = changed.wait_for(lock, 60s, [&] { return holding; });
    }
    std::optional<runtime::Task<std::optional<FirstFailure>>> batch;
    bool ended = false;
    if (held) {
        batch.emplace(runtime::spawn(
            download_all_content({files.size(), [&files](std::size_t i) { return files[i]; }}, 3, std::nullopt)));
        ended = testing::eventually([&] { return batch->is_finished(); });
    }
    let_go();
    save.join();
    paths::replace_folder_sync_fault(nullptr);
    ASSERT_TRUE(held) << "the save never reached the sync of its folder";
    EXPECT_TRUE(ended) << "the batch waited for the settings save";
    const auto failure = batch->wait();
    EXPECT_FALSE(failure.has_value());
    EXPECT_EQ(saved.json, "null");
    for (const auto& f : files) {
        EXPECT_EQ(paths::read_file(f.dest), body) << f.dest;
        EXPECT_GE(stat_of(f.dest).st_nlink, 2u) << f.dest;
    }
}

}  // namespace
}  // namespace wrenfold::modification::content
