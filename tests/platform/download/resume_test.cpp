// A file of a batch whose body broke off goes on from where it stopped only
// on a strong validator, only with the part it asked for, and is checked
// over what lies on disk; one that then fails its check is fetched whole
// once more. Every case is one file of one batch against a loopback server
// that stalls the first answer after most of the body.

#include "platform/download/batch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/digest/digest.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::download {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::http::CapturedRequest;
using testing::http::Reply;
using testing::http::ScriptedServer;

constexpr std::size_t kSize = 700000;
// More than the part file gathers before it writes (256 KiB) twice over:
// the first part lies on disk when the rest is asked for.
constexpr std::size_t kCut = 600000;

// A body whose every version differs from the others at nearly every byte,
// so that a file put together from two of them is seen.
std::string version(int seed) {
    std::string s(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i)
        s[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) % 251);
    return s;
}
const std::string kOld = version(1), kNew = version(2);

const std::string kModified = "Tue, 01 Dec 2026 10:00:00 GMT";
const std::string kSecondLater = "Tue, 01 Dec 2026 10:00:01 GMT";
const std::string kHourLater = "Tue, 01 Dec 2026 11:00:00 GMT";

// The first byte a request asks for ("Range: bytes=N-"), if it asks for a part.
std::optional<std::size_t> asked_from(const CapturedRequest& r) {
    const auto range = r.header("range");
    if (!range || !range->starts_with("bytes=") || !range->ends_with("-")) return std::nullopt;
    return std::stoul(range->substr(6));
}

// Answers as a server that offers ranges and honours If-Range.
Reply honest(const std::string& body, std::vector<std::pair<std::string, std::string>> headers) {
    Reply r = Reply::text(body);
    for (auto& [name, value] : headers) r = std::move(r).header(std::move(name), std::move(value));
    return std::move(r).offer_ranges();
}

// A part of `body` from `first` on, said to be what the validator `headers` name.
Reply part(const std::string& body, std::size_t first,
           std::vector<std::pair<std::string, std::string>> headers) {
    Reply r =
        Reply::status(206, body.substr(first))
            .header("Accept-Ranges", "bytes")
            .header("Content-Range", fmt::format("bytes {}-{}/{}", first, body.size() - 1, body.size()));
    for (auto& [name, value] : headers) r = std::move(r).header(std::move(name), std::move(value));
    return r;
}

// Writes over one byte of the part file of `name` in `dir`, in place.
void damage_part_file(const fs::path& dir, const std::string& name) {
    for (const auto& e : fs::directory_iterator(dir)) {
        if (!e.path().filename().string().starts_with("." + name + ".part-")) continue;
        const int fd = ::open(e.path().c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        const char changed = static_cast<char>(kOld[10] ^ 0x5a);
        EXPECT_EQ(::pwrite(fd, &changed, 1, 10), 1);
        ::close(fd);
        return;
    }
    ADD_FAILURE() << "no part file of " << name;
}

using Script = std::function<Reply(const CapturedRequest&, std::size_t)>;

struct Case {
    const char* name;
    Script script;                    // the answer to the n-th request, from 0
    std::optional<std::string> sha1;  // the digest expected, if any
    bool ok;
    std::optional<std::string> file;  // what is in place after
    std::size_t requests;
    // The second request asks for the rest, on this validator.
    std::optional<std::string> if_range;
    // The third, if any, starts over whole.
};

TEST(Resume, GoesOnOnlyOnAStrongValidatorWithThePartAskedForAndChecksWhatIsOnDisk) {
    testing::http::DirectEnv env;
    TempDir dir{"resume"};
    ScriptedServer server;
    const std::string old_sha1 = digest::hash_hex(digest::Algorithm::Sha1, kOld);
    const auto first_cut = [](Reply r) { return std::move(r).stall_after(kCut); };
    const std::vector<std::pair<std::string, std::string>> v1{{"ETag", "\"v1\""}};
    const std::vector<std::pair<std::string, std::string>> v2{{"ETag", "\"v2\""}};
    const std::vector<std::pair<std::string, std::string>> dated{{"Last-Modified", kModified},
                                                                 {"Date", kHourLater}};
    // Served first cut short, then whole as the server honestly answers.
    const auto cut_then_honest = [&](std::vector<std::pair<std::string, std::string>> headers) -> Script {
        return [=](const CapturedRequest&, std::size_t n) {
            return n == 0 ? first_cut(honest(kOld, headers)) : honest(kOld, headers);
        };
    };

    const std::vector<Case> cases{
        {"strong-etag", cut_then_honest(v1), old_sha1, true, kOld, 2, "\"v1\""},
        // A client that holds an entity tag sends no date instead.
        {"weak-etag-with-a-date",
         cut_then_honest({{"ETag", "W/\"v1\""}, {"Last-Modified", kModified}, {"Date", kHourLater}}),
         old_sha1, true, kOld, 2, std::nullopt},
        {"unquoted-etag-with-a-date",
         cut_then_honest({{"ETag", "v1"}, {"Last-Modified", kModified}, {"Date", kHourLater}}), old_sha1,
         true, kOld, 2, std::nullopt},
        {"date-a-second-older", cut_then_honest({{"Last-Modified", kModified}, {"Date", kSecondLater}}),
         old_sha1, true, kOld, 2, kModified},
        // A date of the second the answer was made may cover two versions.
        {"date-of-the-same-second", cut_then_honest({{"Last-Modified", kModified}, {"Date", kModified}}),
         old_sha1, true, kOld, 2, std::nullopt},
        {"date-without-date", cut_then_honest({{"Last-Modified", kModified}}), old_sha1, true, kOld, 2,
         std::nullopt},
        {"unreadable-date", cut_then_honest({{"Last-Modified", "yesterday"}, {"Date", kHourLater}}), old_sha1,
         true, kOld, 2, std::nullopt},
        // Without a digest to guard it: a part from elsewhere than asked is
        // refused and the file starts over whole.
        {"part-at-another-offset",
         [&](const CapturedRequest& r, std::size_t n) {
             if (n == 0) return first_cut(honest(kOld, v1));
             if (n == 1 && asked_from(r)) return part(kOld, *asked_from(r) + 1000, v1);
             return honest(kOld, v1);
         },
         std::nullopt, true, kOld, 3, "\"v1\""},
        {"part-of-another-etag",
         [&](const CapturedRequest& r, std::size_t n) {
             if (n == 0) return first_cut(honest(kOld, v1));
             if (n == 1 && asked_from(r)) return part(kNew, *asked_from(r), v2);
             return honest(kNew, v2);
         },
         std::nullopt, true, kNew, 3, "\"v1\""},
        {"part-without-its-etag",
         [&](const CapturedRequest& r, std::size_t n) {
             if (n == 0) return first_cut(honest(kOld, v1));
             if (n == 1 && asked_from(r)) return part(kNew, *asked_from(r), {});
             return honest(kNew, v2);
         },
         std::nullopt, true, kNew, 3, "\"v1\""},
        {"part-of-another-date",
         [&](const CapturedRequest& r, std::size_t n) {
             const std::vector<std::pair<std::string, std::string>> later{{"Last-Modified", kSecondLater},
                                                                          {"Date", kHourLater}};
             if (n == 0) return first_cut(honest(kOld, dated));
             if (n == 1 && asked_from(r)) return part(kNew, *asked_from(r), later);
             return honest(kNew, later);
         },
         std::nullopt, true, kNew, 3, kModified},
        // The same validator over other bytes: the whole fails its digest
        // and is fetched whole once more.
        {"lying-once",
         [&](const CapturedRequest& r, std::size_t n) {
             if (n == 0) return first_cut(honest(kOld, v1));
             if (n == 1 && asked_from(r)) return part(kNew, *asked_from(r), v1);
             return honest(kOld, v1);
         },
         old_sha1, true, kOld, 3, "\"v1\""},
        {"lying-always",
         [&](const CapturedRequest& r, std::size_t n) {
             if (n == 0) return first_cut(honest(kOld, v1));
             if (asked_from(r)) return part(kNew, *asked_from(r), v1);
             return honest(kNew, v1);
         },
         old_sha1, false, std::nullopt, 3, "\"v1\""},
        // The first part changed on disk before the rest came: what is on
        // disk fails the digest, and the file is fetched whole.
        {"changed-on-disk",
         [&](const CapturedRequest&, std::size_t n) {
             if (n == 1) damage_part_file(dir.path(), "changed-on-disk");
             return n == 0 ? first_cut(honest(kOld, v1)) : honest(kOld, v1);
         },
         old_sha1, true, kOld, 3, "\"v1\""},
    };

    std::vector<std::unique_ptr<std::atomic<std::size_t>>> counts;
    for (const Case& c : cases) {
        counts.push_back(std::make_unique<std::atomic<std::size_t>>(0));
        server.handle(std::string("/") + c.name,
                      [script = c.script, count = counts.back().get()](const CapturedRequest& r) {
                          return script(r, count->fetch_add(1));
                      });
    }
    std::mutex mutex;
    std::vector<int> placed(cases.size(), 0), failed(cases.size(), 0);
    BatchRun run;
    run.size = cases.size();
    run.parallel = cases.size();
    run.attempts.max = 5;
    run.attempts.first_pause = std::chrono::nanoseconds(0);
    // The stalled first answers end here; long enough for their bytes to come on a busy machine.
    run.silence = std::chrono::seconds(2);
    run.make = [&](std::size_t i) {
        net::Request request;
        request.url = server.url(std::string("/") + cases[i].name);
        BatchFile file{std::move(request), nullptr, kSize, nullptr};
        file.sink = [&, i] {
            DownloadOptions options;
            options.batch = true;
            options.validators.push_back(expect_size(kSize));
            if (cases[i].sha1)
                options.validators.push_back(expect_digest(digest::Algorithm::Sha1, *cases[i].sha1));
            return std::make_unique<FileSink>(dir / cases[i].name, std::move(options), cases[i].name);
        };
        return file;
    };
    run.placed = [&](std::size_t i) {
        std::lock_guard lock(mutex);
        ++placed[i];
    };
    run.failed = [&](std::size_t i, const FileFailure& failure) {
        std::lock_guard lock(mutex);
        ++failed[i];
        return failure.error;
    };
    testing::http::run(run_batch(net::Client(), std::move(run)));

    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(placed[i], c.ok ? 1 : 0);
        EXPECT_EQ(failed[i], c.ok ? 0 : 1);
        const fs::path path = dir / c.name;
        if (c.file) {
            // Compared by digest: a mismatch of 700 kB is no message to read.
            ASSERT_TRUE(fs::exists(path));
            EXPECT_EQ(digest::hash_hex(digest::Algorithm::Sha1, read_file(path)),
                      digest::hash_hex(digest::Algorithm::Sha1, *c.file));
        } else {
            EXPECT_FALSE(fs::exists(path));
        }
        const auto sent = server.requests(std::string("/") + c.name);
        ASSERT_EQ(sent.size(), c.requests);
        EXPECT_FALSE(sent[0].header("range"));
        EXPECT_EQ(sent[1].header("if-range"), c.if_range);
        const auto from = asked_from(sent[1]);
        EXPECT_EQ(from.has_value(), c.if_range.has_value());
        // From the bytes that came before the stall.
        if (from) {
            EXPECT_GT(*from, 0u);
            EXPECT_LE(*from, kCut);
        }
        if (c.requests > 2) {
            EXPECT_FALSE(sent[2].header("range"));
            EXPECT_FALSE(sent[2].header("if-range"));
        }
    }
    // No part file is left, whatever became of its file.
    for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

}  // namespace
}  // namespace wrenfold::download
