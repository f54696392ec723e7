#include "platform/download/download.hpp"
#include "platform/download/part_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "platform/paths/free_space.hpp"
#include "platform/runtime/group.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/accept_loop.hpp"
#include "support/http/environment.hpp"
#include "support/http/h2_server.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/http/socket.hpp"
#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::download {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using digest::Algorithm;
using Kind = DownloadError::Kind;
using testing::read_file;
using testing::TempDir;
using testing::write_file;
using testing::http::H2Server;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

// No expected size, at most `limit` bytes.
DownloadOptions limited(std::uint64_t limit) {
    DownloadOptions o;
    o.size_limit = limit;
    return o;
}

// Every validator the body passes.
DownloadOptions all_checks(const std::string& body) {
    DownloadOptions o;
    o.validators.push_back(expect_size(body.size()));
    o.validators.push_back(expect_digest(Algorithm::Sha1, digest::hash_hex(Algorithm::Sha1, body)));
    o.validators.push_back(expect_digest(Algorithm::Sha256, digest::hash_hex(Algorithm::Sha256, body)));
    o.validators.push_back(expect_digest(Algorithm::Sha512, digest::hash_hex(Algorithm::Sha512, body)));
    return o;
}

class DownloadInto : public ::testing::Test {
  protected:
    // User info in the address: no error text may show it.
    std::string url(std::string_view path) const {
        return "http://user:secret@127.0.0.1:" + std::to_string(server.port()) + std::string(path);
    }
    net::Request get(std::string_view path) const {
        net::Request r;
        r.url = url(path);
        return r;
    }
    void download(std::string_view path, DownloadOptions options = {}) {
        run(download_into(client, get(path), destination, std::move(options)));
    }
    // The folder holds the destination only: no part file was left behind.
    void expect_only_destination() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"file.jar"});
    }

    static inline const std::string kBody = std::string(1 << 20, 'b') + "end";

    testing::http::DirectEnv env;
    net::Client client;
    ScriptedServer server;
    TempDir dir{"download"};
    fs::path destination = dir / "file.jar";
};

TEST_F(DownloadInto, ValidBodyReplacesTheDestinationWithTheCallersMode) {
    server.route("/f", Reply::text(kBody).slowly(100000, std::chrono::milliseconds(0)));
    for (const mode_t mode : {0644, 0755}) {
        write_file(destination, "old");
        DownloadOptions options = all_checks(kBody);
        options.mode = mode;
        std::uint64_t progress = 0;
        options.on_progress = [&](std::size_t n, std::optional<std::uint64_t> total) {
            progress += n;
            EXPECT_EQ(total, kBody.size());
        };
        download("/f", std::move(options));
        EXPECT_TRUE(read_file(destination) == kBody) << "the new file is not in place";
        EXPECT_EQ(fs::status(destination).permissions(), fs::perms(mode));
        EXPECT_EQ(progress, kBody.size());
        expect_only_destination();
    }
    // A missing folder is made; digests may be given in upper case.
    destination = dir / "libraries" / "a" / "b.jar";
    DownloadOptions upper;
    std::string sha1 = digest::hash_hex(Algorithm::Sha1, kBody);
    for (char& c : sha1) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    upper.validators.push_back(expect_digest(Algorithm::Sha1, sha1));
    download("/f", std::move(upper));
    EXPECT_TRUE(read_file(destination) == kBody);
}

TEST_F(DownloadInto, RefusedDownloadsLeaveTheDestinationAsItWas) {
    const std::string other = kBody.substr(0, kBody.size() - 1) + "x";
    const auto with = [](const std::string& body, auto change) {
        DownloadOptions o = all_checks(body);
        change(o);
        return o;
    };
    const auto digest_of = [](Algorithm a, const std::string& body) { return digest::hash_hex(a, body); };
    const struct {
        std::string name;
        Reply reply;
        std::function<DownloadOptions()> options;
        Kind kind;
        std::string expected;  // the whole text, or its start when it ends in ": "
    } cases[] = {
        {"short body", Reply::text(kBody.substr(0, 5000)), [&] { return all_checks(kBody); }, Kind::Invalid,
         "the file from URL is 5000 bytes, expected 1048579 bytes"},
        {"long body", Reply::text(kBody + "more"), [&] { return all_checks(kBody); }, Kind::Invalid,
         "the file from URL is larger than the expected 1048579 bytes"},
        {"endless body of known size", Reply::text(kBody).endless(), [&] { return all_checks(kBody); },
         Kind::Invalid, "the file from URL is larger than the expected 1048579 bytes"},
        {"endless body of unknown size", Reply::text("y").endless(), [] { return limited(300000); }, Kind::Invalid,
         "the file from URL is larger than 300.0 kB, the most a download of unknown size may be"},
        {"announced past the limit", Reply::text(kBody).reset_after(10), [] { return limited(1000); },
         Kind::Invalid, "the file from URL is larger than 1.0 kB, the most a download of unknown size may be"},
        {"wrong SHA-1", Reply::text(other),
         [&] { return with(other, [&](DownloadOptions& o) { o.validators[1] = expect_digest(Algorithm::Sha1, digest_of(Algorithm::Sha1, kBody)); }); },
         Kind::Invalid,
         "the file from URL has SHA-1 " + digest_of(Algorithm::Sha1, other) + ", expected " +
             digest_of(Algorithm::Sha1, kBody)},
        {"wrong SHA-256", Reply::text(other),
         [&] { return with(other, [&](DownloadOptions& o) { o.validators[2] = expect_digest(Algorithm::Sha256, digest_of(Algorithm::Sha256, kBody)); }); },
         Kind::Invalid,
         "the file from URL has SHA-256 " + digest_of(Algorithm::Sha256, other) + ", expected " +
             digest_of(Algorithm::Sha256, kBody)},
        {"wrong SHA-512", Reply::text(other),
         [&] { return with(other, [&](DownloadOptions& o) { o.validators[3] = expect_digest(Algorithm::Sha512, digest_of(Algorithm::Sha512, kBody)); }); },
         Kind::Invalid,
         "the file from URL has SHA-512 " + digest_of(Algorithm::Sha512, other) + ", expected " +
             digest_of(Algorithm::Sha512, kBody)},
        {"truncated body", Reply::text(kBody).reset_after(300000), [&] { return all_checks(kBody); },
         Kind::Incomplete, "the download of URL broke off: "},
        {"server error", Reply::status(500, "oops"), [&] { return all_checks(kBody); }, Kind::Status,
         "the download of URL failed with status: 500 Internal Server Error"},
        {"not found", Reply::status(404), [] { return DownloadOptions{}; }, Kind::Status,
         "the download of URL failed with status: 404 Not Found"},
        {"no answer", Reply::reset(), [] { return DownloadOptions{}; }, Kind::Request,
         "the download of URL failed: "},
    };
    for (const auto& c : cases) {
        write_file(destination, "old");
        fs::permissions(destination, fs::perms(0640));
        server.route("/f", c.reply);
        try {
            download("/f", c.options());
            ADD_FAILURE() << c.name << ": the download succeeded";
        } catch (const DownloadError& e) {
            std::string expected = c.expected;
            expected.replace(expected.find("URL"), 3, "http://127.0.0.1:" + std::to_string(server.port()) + "/f");
            const std::string got = e.what();
            if (expected.ends_with(": "))
                EXPECT_TRUE(got.starts_with(expected)) << c.name << ": " << got;
            else
                EXPECT_EQ(got, expected) << c.name;
            EXPECT_EQ(e.kind(), c.kind) << c.name;
            EXPECT_EQ(got.find("secret"), std::string::npos) << got;
            EXPECT_EQ(e.url().find("secret"), std::string::npos);
            if (c.kind == Kind::Status) {
                EXPECT_EQ(e.status(), c.reply.code);
            }
        }
        EXPECT_EQ(read_file(destination), "old") << c.name;
        EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0640)) << c.name;
        expect_only_destination();
    }
}

TEST_F(DownloadInto, FinalCheckSeesTheWholeFileAndCanRefuseIt) {
    server.route("/f", Reply::text(kBody));
    write_file(destination, "old");
    DownloadOptions refusing = all_checks(kBody);
    fs::path seen;
    refusing.check_file = [&](const fs::path& part) {
        seen = part;
        EXPECT_EQ(part.parent_path(), dir.path());
        EXPECT_TRUE(read_file(part) == kBody);
        // Owner-only until it is put in place.
        EXPECT_EQ(fs::status(part).permissions(), fs::perms(0600));
        throw std::runtime_error("signature does not hold");
    };
    EXPECT_THROW(download("/f", std::move(refusing)), std::runtime_error);
    EXPECT_TRUE(seen.filename().string().starts_with(".file.jar.part-")) << seen;
    EXPECT_EQ(read_file(destination), "old");
    expect_only_destination();

    DownloadOptions accepting;
    accepting.check_file = [](const fs::path&) {};
    download("/f", std::move(accepting));
    EXPECT_TRUE(read_file(destination) == kBody);
}

TEST_F(DownloadInto, CancellationMidBodyRemovesThePartFile) {
    server.route("/f", Reply::text(kBody).stall_after(200000));
    write_file(destination, "old");
    asio::io_context io;
    asio::cancellation_signal signal;
    std::exception_ptr error;
    bool done = false;
    std::uint64_t received = 0;
    std::vector<fs::path> parts;
    DownloadOptions options = all_checks(kBody);
    options.on_progress = [&](std::size_t n, std::optional<std::uint64_t>) {
        received += n;
        if (received < 200000 || !parts.empty()) return;
        for (const auto& e : fs::directory_iterator(dir.path()))
            if (e.path() != destination) parts.push_back(e.path());
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
    };
    asio::co_spawn(io, download_into(client, get("/f"), destination, std::move(options)),
                   asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr e) {
                       error = e;
                       done = true;
                   }));
    io.run_for(testing::http::kHangGuard);
    ASSERT_TRUE(done);
    EXPECT_TRUE(runtime::is_cancellation(error));
    ASSERT_EQ(parts.size(), 1u) << "the part file was not beside the destination while the body arrived";
    EXPECT_FALSE(fs::exists(parts[0]));
    EXPECT_EQ(read_file(destination), "old");
    expect_only_destination();
}

// A body several writeback steps long, in pieces that straddle the steps:
// the file holds every byte in its place, and a body that breaks off past a
// step, or whose Content-Length promised more, leaves nothing behind.
TEST_F(DownloadInto, LongBodyIsWholeAcrossWritebackStepsAndABrokenOneLeavesNothing) {
    std::string body((9 << 20) + 12345, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 13);
    server.route("/long", Reply::text(body).slowly((1 << 20) + 7, std::chrono::milliseconds(0)));
    std::uint64_t progress = 0;
    DownloadOptions options = all_checks(body);
    options.on_progress = [&](std::size_t n, std::optional<std::uint64_t>) { progress += n; };
    download("/long", std::move(options));
    EXPECT_EQ(progress, body.size());
    const std::string written = read_file(destination);
    ASSERT_EQ(written.size(), body.size());
    EXPECT_TRUE(written == body) << "the file differs from the body";
    expect_only_destination();

    const struct {
        std::string name;
        Reply reply;
    } broken[] = {
        {"cut past a step", Reply::text(body).reset_after((5 << 20) + 3)},
        {"Content-Length promised more", Reply::text(body)
                                             .header("Content-Length", std::to_string(body.size() + 4096))
                                             .reset_after(body.size())},
    };
    for (const auto& c : broken) {
        write_file(destination, "old");
        server.route("/broken", c.reply);
        try {
            download("/broken");
            ADD_FAILURE() << c.name << ": the download succeeded";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), Kind::Incomplete) << c.name << ": " << e.what();
        }
        EXPECT_EQ(read_file(destination), "old") << c.name;
        expect_only_destination();
    }
}

// A writer far slower than the network: the body is taken from the transfer
// only as fast as it is checked and written, and arrives whole and in order.
TEST_F(DownloadInto, SlowWriterTakesTheBodyAtItsPaceAndGetsEveryPieceInOrder) {
    std::string body((12 << 20) + 5, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 2654435761u) >> 11);
    server.route("/f", Reply::text(body));
    // Bytes received (as progress reports them, which never runs ahead of
    // the transfer) against bytes checked.
    std::atomic<std::uint64_t> received{0};
    std::uint64_t checked = 0;
    std::uint64_t most_ahead = 0;
    class Slow final : public Validator {
      public:
        Slow(const std::atomic<std::uint64_t>& received, std::uint64_t& checked, std::uint64_t& most_ahead)
            : received_(received), checked_(checked), most_ahead_(most_ahead) {}
        void update(std::string_view bytes) override {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            checked_ += bytes.size();
            most_ahead_ = std::max(most_ahead_, received_.load() - std::min(received_.load(), checked_));
        }
        void finish() override {}
        void restart() override { checked_ = 0; }

      private:
        const std::atomic<std::uint64_t>& received_;
        std::uint64_t& checked_;
        std::uint64_t& most_ahead_;
    };
    DownloadOptions options = all_checks(body);
    options.validators.push_back(std::make_unique<Slow>(received, checked, most_ahead));
    options.on_progress = [&](std::size_t n, std::optional<std::uint64_t>) { received += n; };
    download("/f", std::move(options));
    EXPECT_TRUE(read_file(destination) == body) << "the file differs from the body";
    EXPECT_EQ(checked, body.size());
    // What the writer may have in hand: less than a write batch and one buffer.
    EXPECT_LE(most_ahead, kWriteBatch + (std::uint64_t{2} << 20));
    expect_only_destination();
}

// An endless body ends at the piece that passes its bound: the server sees
// the client go while the download fails.
TEST_F(DownloadInto, EndlessBodyEndsItsTransfer) {
    server.route("/f", Reply::text("z").endless());
    EXPECT_THROW(download("/f", limited(5 << 20)), DownloadError);
    for (int i = 0; i < 600 && server.hangups() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.hangups(), 1u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A body that sends a byte and stalls, or a head that never comes, fails as
// too slow under the client's floor: the part file goes, what was in place
// stays, and the kind lets a caller try again.
TEST_F(DownloadInto, ATransferUnderTheLowSpeedFloorFailsAsTooSlow) {
    client = net::ClientBuilder().low_speed(net::LowSpeed{1000, std::chrono::seconds(1)}).build();
    const struct {
        const char* name;
        Reply reply;
        std::string expected;
    } cases[] = {
        {"trickling body", Reply::text(kBody).stall_after(1), "the download of URL broke off: "},
        {"no head", Reply::text(kBody).after(std::chrono::hours(1)), "the download of URL failed: "},
    };
    for (const auto& c : cases) {
        write_file(destination, "old");
        server.route("/f", c.reply);
        try {
            download("/f", all_checks(kBody));
            ADD_FAILURE() << c.name << ": the download succeeded";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), Kind::TooSlow) << c.name;
            std::string expected = c.expected;
            expected.replace(expected.find("URL"), 3, "http://127.0.0.1:" + std::to_string(server.port()) + "/f");
            EXPECT_EQ(e.what(), expected + "the server is too slow: less than 1000 bytes a second for 1 s")
                << c.name;
        }
        EXPECT_EQ(read_file(destination), "old") << c.name;
        expect_only_destination();
    }
}

// A body of unknown size, whether it ends with the connection or comes in
// chunks, stops short of the disk's last free bytes: the error is the
// disk-full one with what it reached, the partial file is gone, and what was
// on the disk before stays.
TEST_F(DownloadInto, ABodyOfUnknownSizeStopsBeforeTheDiskIsFull) {
    testing::SmallDisk disk(40, "unknown-size");
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    // Room for a few MiB above the margin.
    disk.fill(paths::kUnknownSizeMargin + (std::uint64_t{3} << 20));
    write_file(disk / "pack.zip", "old");
    for (const bool chunked : {false, true}) {
        Reply endless = Reply::text("z").endless();
        server.route("/f", chunked ? std::move(endless).in_chunks() : std::move(endless));
        try {
            run(download_into(client, get("/f"), disk / "pack.zip"));
            ADD_FAILURE() << chunked << ": the download succeeded";
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), Kind::File) << chunked;
            EXPECT_TRUE(std::string(e.what()).starts_with("Not enough free space in ")) << e.what();
            EXPECT_NE(std::string(e.what()).find("\"pack.zip\" of unknown size has reached "), std::string::npos)
                << e.what();
        }
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(disk.path())) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{".ballast", "pack.zip"})) << chunked;
        EXPECT_EQ(read_file(disk / "pack.zip"), "old");
    }
    for (int i = 0; i < 600 && server.hangups() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server.hangups(), 2u);
}

TEST_F(DownloadInto, AFileThatCannotFitIsRefusedBeforeAnyRequest) {
    server.route("/f", Reply::text(kBody));
    DownloadOptions options;
    options.validators.push_back(expect_size(std::uint64_t{1} << 62));
    try {
        download("/f", std::move(options));
        ADD_FAILURE();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), Kind::File);
        EXPECT_TRUE(std::string(e.what()).starts_with("Not enough free space in ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("\"file.jar\" needs "), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A folder that cannot be made fails the download before any request, with
// the kind the system's error gives and the folder as its subject; a batch's
// file makes a folder that is missing only when it finds it so.
TEST_F(DownloadInto, MissingFoldersAreMadeAndUnwritableOnesFailBeforeAnyRequest) {
    server.route("/f", Reply::text(kBody));
    write_file(dir / "plain", "a file where a folder should be");
    const struct {
        const char* name;
        bool batch;
        fs::path target;
        bool fails;
    } cases[] = {
        {"single, missing folder", false, dir / "new" / "file.jar", false},
        {"batch, missing folder", true, dir / "made" / "deep" / "file.jar", false},
        {"single, a file in the way", false, dir / "plain" / "file.jar", true},
        {"batch, a file in the way", true, dir / "plain" / "sub" / "file.jar", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t requests = server.requests().size();
        DownloadOptions options;
        options.batch = c.batch;
        try {
            run(download_into(client, get("/f"), c.target, std::move(options)));
            EXPECT_FALSE(c.fails);
            EXPECT_TRUE(read_file(c.target) == kBody);
        } catch (const DownloadError& e) {
            EXPECT_TRUE(c.fails) << e.what();
            EXPECT_EQ(e.kind(), Kind::File);
            EXPECT_EQ(e.error_kind(), ErrorKind::File) << e.what();
            const std::string text = e.what();
            EXPECT_TRUE(text.starts_with("cannot create the ")) << text;
            EXPECT_TRUE(e.subject().starts_with((dir / "plain").string())) << e.subject();
            EXPECT_EQ(server.requests().size(), requests);
        }
    }
}

// Keeps a body in memory and says a SHA-1 of its own for it, as a blob of
// the resource store does.
class KeptDestination final : public Destination {
  public:
    KeptDestination(fs::path path, std::string sha1) : path_(std::move(path)), sha1_(std::move(sha1)) {}
    const fs::path& path() const override { return path_; }
    void open() override { bytes.clear(); }
    void write(std::string_view piece) override { bytes += piece; }
    bool commits_at_last_byte() const override { return true; }
    bool takes_sha1() const override { return true; }
    std::string sha1() override { return sha1_; }
    void commit() override { committed = true; }
    void discard() override { bytes.clear(); }

    std::string bytes;
    bool committed = false;

  private:
    fs::path path_;
    std::string sha1_;
};

// A destination that takes the SHA-1 of what it writes has that one
// checked in place of the sink's own; the other digests still see the bytes.
TEST_F(DownloadInto, ADestinationsOwnSha1IsTheOneChecked) {
    server.route("/f", Reply::text(kBody));
    const std::string right = digest::hash_hex(Algorithm::Sha1, kBody);
    const std::string wrong(40, '0');
    const struct {
        const char* name;
        std::string said;  // what the destination says the SHA-1 is
        Algorithm algorithm;
        std::string expected;
        bool whole;
    } cases[] = {
        {"its SHA-1 is the body's", right, Algorithm::Sha1, right, true},
        {"its SHA-1 is not the body's", wrong, Algorithm::Sha1, right, false},
        {"another digest sees the bytes", wrong, Algorithm::Sha256, digest::hash_hex(Algorithm::Sha256, kBody), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = std::make_unique<KeptDestination>(destination, c.said);
        KeptDestination& seen = *kept;
        DownloadOptions options;
        options.validators.push_back(expect_digest(c.algorithm, c.expected));
        auto sink = std::make_shared<FileSink>(std::move(kept), std::move(options), "the server");
        try {
            run(net::download(client, get("/f"), sink));
            EXPECT_TRUE(c.whole);
        } catch (const ValidationError& e) {
            EXPECT_FALSE(c.whole) << e.what();
            EXPECT_NE(std::string(e.what()).find(wrong), std::string::npos) << e.what();
        }
        EXPECT_EQ(seen.committed, c.whole);
        EXPECT_EQ(sink->finished(), c.whole);
        EXPECT_TRUE(seen.bytes == kBody);
        EXPECT_FALSE(fs::exists(destination));
    }
}

// Holds every answer until `count` requests are in, so a client that sends
// them one after another gets a refusal instead of its files.
class Gate {
  public:
    explicit Gate(std::size_t count) : count_(count) {}
    bool arrive() {
        std::unique_lock lock(mutex_);
        ++in_;
        all_in_.notify_all();
        return all_in_.wait_for(lock, std::chrono::seconds(10), [this] { return in_ >= count_; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable all_in_;
    std::size_t count_;
    std::size_t in_ = 0;
};

// A server answering HTTP/1.0: one request per connection, closed after
// the answer, whose status and body come from `handler`.
class Http10Server {
  public:
    explicit Http10Server(ScriptedServer::Handler handler) : handler_(std::move(handler)) {}
    ~Http10Server() { loop_.stop(); }
    std::string url(std::string_view target) const {
        return fmt::format("http://127.0.0.1:{}{}", loop_.port(), target);
    }

  private:
    testing::http::AcceptLoop::Close serve(int fd) {
        namespace socket = testing::http::socket;
        std::string buffer;
        const auto raw = socket::read_head(fd, buffer);
        const auto head = raw ? socket::parse_head(*raw) : std::nullopt;
        if (head) {
            testing::http::CapturedRequest request;
            request.method = head->method;
            request.target = head->target;
            const Reply reply = handler_(request);
            socket::send_all(fd, fmt::format("HTTP/1.0 {} Answer\r\nContent-Length: {}\r\n\r\n", reply.code,
                                             reply.body.size()) +
                                     reply.body);
        }
        return testing::http::AcceptLoop::Close::Orderly;
    }

    ScriptedServer::Handler handler_;
    testing::http::AcceptLoop loop_{"127.0.0.1", [this](int fd) { return serve(fd); }};
};

// Eight downloads from one host at once, each into its own file.
void download_eight(const net::Client& client, const std::function<std::string(std::size_t)>& url,
                    const fs::path& dir, const std::string& body) {
    std::vector<std::size_t> files{0, 1, 2, 3, 4, 5, 6, 7};
    const auto one = [&](std::size_t i) -> asio::awaitable<void> {
        net::Request request;
        request.url = url(i);
        DownloadOptions options = all_checks(body);
        co_await download_into(client, std::move(request), dir / fmt::format("{}.jar", i), std::move(options));
    };
    try {
        run(runtime::run_bounded(files, 8, one));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return;
    }
    for (const std::size_t i : files) EXPECT_TRUE(read_file(dir / fmt::format("{}.jar", i)) == body) << i;
}

// A client that waits for one connection to answer before it opens the
// next, or for a multiplexed connection where none is offered, runs these
// one after another and the gate refuses them.
TEST(DownloadsFromOneHost, EightRunAtOnceOverEveryHttpVersion) {
    testing::http::DirectEnv env;
    const std::string body = std::string(300 << 10, 'c') + "end";
    for (const std::string_view version : {"HTTP/1.0", "HTTP/1.1", "HTTP/2"}) {
        SCOPED_TRACE(version);
        TempDir dir{"one-host"};
        Gate gate(8);
        const auto answer = [&](const testing::http::CapturedRequest&) {
            return gate.arrive() ? Reply::status(200, body) : Reply::status(503);
        };
        if (version == "HTTP/1.0") {
            Http10Server server(answer);
            download_eight(net::Client(), [&](std::size_t i) { return server.url(fmt::format("/f?n={}", i)); },
                           dir.path(), body);
        } else if (version == "HTTP/2") {
            H2Server server;
            server.handle("/f", answer);
            const net::Client client = net::ClientBuilder().ca_file(server.ca_file()).build();
            download_eight(client, [&](std::size_t i) { return server.url(fmt::format("/f?n={}", i)); }, dir.path(),
                           body);
            EXPECT_EQ(server.connections(), 1u) << "HTTP/2 streams share one connection";
        } else {
            ScriptedServer server;
            server.handle("/f", answer);
            download_eight(net::Client(), [&](std::size_t i) { return server.url(fmt::format("/f?n={}", i)); },
                           dir.path(), body);
        }
    }
}

// Pieces smaller and larger than what the file gathers before a write, one
// that fills it exactly, and some after: flush() and commit() see them all,
// in order.
TEST(PartFile, PiecesOfEverySizeReachTheFileInOrder) {
    TempDir dir{"part-file"};
    std::string body;
    std::uint32_t seed = 7;
    const auto piece = [&](std::size_t size) {
        std::string p(size, '\0');
        for (auto& c : p) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
        body += p;
        return p;
    };
    PartFile file(dir / "file.jar");
    for (const std::size_t size : {std::size_t{1}, std::size_t{5}, std::size_t{16} << 10, std::size_t{1} << 20,
                                   std::size_t{3}, (std::size_t{256} << 10) - 3, std::size_t{256} << 10,
                                   std::size_t{0}, (std::size_t{256} << 10) + 1, std::size_t{9}})
        file.write(piece(size));
    file.flush();
    EXPECT_TRUE(read_file(file.path()) == body) << "the part file differs from the pieces";
    file.write(piece(11));
    file.commit(0644);
    EXPECT_TRUE(read_file(dir / "file.jar") == body) << "the committed file differs from the pieces";
}

// What a killed download of an earlier run left goes; a live download, a
// player's file of a like name (of the part file's shape too, of another
// identity) and anything made since the start stay.
TEST(PartFile, OnlyAbandonedPartFilesAreSweptAndNoLinkIsFollowed) {
    for (const auto& [name, part] : std::vector<std::pair<std::string, bool>>{
             {".a.jar.part-1f2e3d4c5b6a7", true},
             {".client.jar.part-0123456789", true},
             {".a.jar.part-012345678", false},     // too short
             {"a.jar.part-0123456789", false},     // no leading dot
             {".a.jar.part-0123456789AB", false},  // not lowercase hex
             {".part-0123456789", false},          // no name
             {"notes.part", false}})
        EXPECT_EQ(download::is_part_file_name(name), part) << name;

    const std::string killed = "0000abcd12345678";
    const std::vector<std::string> earlier = {"00000001aaaaaaaa", killed};
    for (const auto& [name, of] : std::vector<std::pair<std::string, bool>>{
             {".a.jar.part-0000abcd123456780", true},
             {".a.jar.part-0000abcd12345678ff3", true},
             {".a.jar.part-0000abcd12345678", false},  // no counter
             {".a.jar.part-0000abcd1234567a0", false},
             {".a.jar.part-0000abcd", false}})
        EXPECT_EQ(download::is_part_file_of(name, killed), of) << name;
    const std::string own = download::part_file_identity();
    EXPECT_EQ(own.size(), download::kIdentityDigits);
    EXPECT_NE(own, killed);

    TempDir dir{"part-sweep"};
    const fs::path libs = dir / "libraries" / "org" / "x";
    write_file(libs / (".x.jar.part-" + killed + "1"), "killed");
    write_file(libs / ".notes.part-mine", "a player's");
    write_file(libs / ".y.jar.part-0123456789abcdef0", "a player's of the shape");
    write_file(dir / "elsewhere" / (".y.jar.part-" + killed + "2"), "not below the folder");
    fs::create_symlink(dir / "elsewhere", dir / "libraries" / "link");
    const auto started = std::chrono::system_clock::now() + std::chrono::seconds(1);
    std::optional<PartFile> live(std::in_place, libs / "live.jar");
    EXPECT_EQ(download::remove_abandoned_part_files(dir / "libraries", started, {}), 0u) << "no earlier run";
    EXPECT_EQ(download::remove_abandoned_part_files(dir / "libraries", started, earlier), 1u);
    EXPECT_FALSE(fs::exists(libs / (".x.jar.part-" + killed + "1")));
    EXPECT_TRUE(fs::exists(libs / ".notes.part-mine"));
    EXPECT_TRUE(fs::exists(libs / ".y.jar.part-0123456789abcdef0"));
    EXPECT_TRUE(fs::exists(dir / "elsewhere" / (".y.jar.part-" + killed + "2")));
    EXPECT_TRUE(fs::exists(live->path())) << "a download under way";
    EXPECT_TRUE(download::is_part_file_of(live->path().filename().string(), own)) << live->path();
    // Made after the start: this process's own, whoever holds it.
    write_file(libs / (".z.jar.part-" + killed + "3"), "new");
    EXPECT_EQ(download::remove_abandoned_part_files(dir / "libraries",
                                                    std::chrono::system_clock::now() - std::chrono::seconds(60),
                                                    earlier),
              0u);
    live.reset();
    EXPECT_TRUE(fs::exists(libs / (".z.jar.part-" + killed + "3")));
}

TEST(DownloadValidators, MalformedExpectedDigestIsRefusedAtOnce) {
    try {
        expect_digest(Algorithm::Sha256, "abc");
        ADD_FAILURE();
    } catch (const ValidationError& e) {
        EXPECT_STREQ(e.what(), "the file cannot be checked: \"abc\" is not a SHA-256 digest");
    }
}

}  // namespace
}  // namespace wrenfold::download
