// What the page receives for each kind of handler failure: the display text
// unchanged, and beside it the kind (and HTTP status) where the failure was
// born or wrapped. The page picks its sentence by that kind.

#include <cerrno>
#include <filesystem>
#include <future>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "config/origins.hpp"
#include "game/bootstrap/manifest.hpp"
#include "game/downloader/error.hpp"
#include "game/util/arch.hpp"
#include "installation/content_cache.hpp"
#include "installation/resource_store/records.hpp"
#include "installation/snapshot/mods.hpp"
#include "ipc/command.hpp"
#include "ipc/invoke.hpp"
#include "platform/base64/base64.hpp"
#include "platform/digest/digest.hpp"
#include "platform/discord_ipc/client.hpp"
#include "platform/document/document.hpp"
#include "platform/download/error.hpp"
#include "platform/download/validator.hpp"
#include "platform/error_subject.hpp"
#include "platform/image/decode.hpp"
#include "platform/image/local_file.hpp"
#include "platform/nbt/nbt.hpp"
#include "platform/net/error.hpp"
#include "platform/oauth2.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/free_space.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/websocket/client.hpp"
#include "platform/zip/reader.hpp"
#include "profile/microsoft_profile.hpp"
#include "support/accounts/microsoft_fakes.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/temp_dir.hpp"
#include "updater_support/minisign.hpp"
#include "updater_support/updater.hpp"
#include "util/http/api_error.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::ipc {
namespace {

using util::http::ApiError;
using Phase = net::Error::Phase;

// One failure and everything its answer has to hold. rows() builds the list, the "fail" command
// throws a row's failure by its index, and the Answer that comes back is compared with the other
// fields. An empty text switches the text comparison off. The other fields have no such switch: a
// zero status or an empty subject, host or reason is compared as it stands, so leaving one out
// asserts that the answer lacks it.
struct Row {
    const char* name;
    std::function<void()> fail;
    std::string text;
    std::string kind;  // empty: no kind is sent
    std::uint16_t status = 0;
    std::string subject = {};  // the file it names, sent beside the kind
    std::string host = {};     // the host a lookup or the proxy's refusal names, beside the kind
    std::string reason = {};   // the page's own sentence for it, with its arguments
};

// A connection with no route: the machine is offline.
net::Error offline() {
    // Carries the same code 7 as the "refused connection" row, which passes no class and expects
    // "refused". What makes this one "offline" is the class passed last, worked out from
    // ENETUNREACH, so the errno must stay in the call.
    return net::Error(Phase::Send, "Failed to connect to cdn.test port 443 after 2 ms: Network is unreachable", 7, 0,
                      net::class_of_failure(7, {.os_errno = ENETUNREACH}));
}

// A name that could not be looked up while a route exists.
net::Error unresolved() {
    // The class is spelled out here, host included. The host has to reach the answer as a field of
    // its own: the rows built on this error expect "cdn.test" beside the kind, also after the
    // error was wrapped.
    return net::Error(Phase::Send, "Could not resolve host: cdn.test", 6, 0, {ErrorKind::Unresolved, 0, "cdn.test"});
}

// The lambdas capture nothing and build their exceptions only when called, so making the table
// throws nothing and a row can be run at any index. Rows are filled by position: one that needs a
// late field must fill those before it, as in `0, {}, "cdn.test"` for a host without status or
// subject.
std::vector<Row> rows() {
    using game::downloader::error::ClientDownloaderError;
    return {
        {"no route", [] { throw offline(); },
         "Failed to connect to cdn.test port 443 after 2 ms: Network is unreachable", "offline"},
        {"name resolution",
         [] { throw unresolved(); },
         "Could not resolve host: cdn.test",
         "unresolved",
         0,
         {},
         "cdn.test"},
        {"a lookup that did not end",
         [] { throw net::Error::lookup_out_of_time("cdn.test"); },
         "the name cdn.test was not looked up in time: no DNS server answered",
         "lookupTimeout",
         0,
         {},
         "cdn.test"},
        {"the proxy's refusal",
         [] { throw net::Error::proxy_refused(Phase::Send, "proxy.lan", 0); },
         "the proxy proxy.lan refused the sign-in (407 Proxy Authentication Required): check the proxy's "
         "user name "
         "and password in the network settings",
         "proxyRefused",
         0,
         {},
         "proxy.lan"},
        {"a connection reset in the answer",
         [] { throw net::Error(Phase::Read, "Recv failure: Connection reset by peer", 56, 200); },
         "Recv failure: Connection reset by peer", "broken"},
        {"a body short of its length",
         [] {
             using K = download::DownloadError::Kind;
             // No status and no class are passed, so "broken" has to follow from Kind::Incomplete
             // alone.
             throw download::DownloadError(K::Incomplete, "the download of http://a.test/x ended after 10 of 100 bytes",
                                           "http://a.test/x");
         },
         "the download of http://a.test/x ended after 10 of 100 bytes", "broken"},
        {"a socket reset",
         [] {
             // Only the error code says what happened here: ECONNRESET has to become "broken"
             // without any type of the program's own. The message is worded by the library and the
             // system, so the row leaves the text out.
             throw boost::system::system_error(
                 boost::system::error_code(ECONNRESET, boost::system::system_category()));
         },
         "", "broken"},
        {"a download whose name was not found, wrapped",
         [] {
             using K = download::DownloadError::Kind;
             // The class is handed on twice: the download error takes it from unresolved(), then
             // classify(e) reads it back for the outer Error. As e is caught as a plain
             // std::exception, classify has to find the class behind the base type. If either step
             // kept the kind but dropped the rest, the row would fail on its host.
             try {
                 throw download::DownloadError(K::Request, "the download of http://cdn.test/a.jar failed",
                                               "http://cdn.test/a.jar", 0, unresolved().error_class());
             } catch (const std::exception& e) {
                 // The outer text is the prefix joined to the inner what(), so the expected text
                 // holds the download's words but none of the lookup's; that a name was not found
                 // is told by the kind and host only.
                 throw Error(std::string("Failed to download modpack file mods/a.jar: ") + e.what(), classify(e));
             }
         },
         "Failed to download modpack file mods/a.jar: the download of http://cdn.test/a.jar failed",
         "unresolved",
         0,
         {},
         "cdn.test"},
        {"refused connection",
         [] {
             // No class is given, unlike in offline(), so "refused" has to come from the
             // constructor's own reading of its arguments.
             throw net::Error(Phase::Send,
                              "Failed to connect to 127.0.0.1 port 9: Couldn't connect to server", 7);
         },
         "Failed to connect to 127.0.0.1 port 9: Couldn't connect to server", "refused"},
        {"the engine's own deadline",
         [] { throw net::Error::out_of_time(Phase::Send, "the server did not answer in time"); },
         "the server did not answer in time", "timeout"},
        {"a silent body",
         [] { throw net::Error::out_of_time(Phase::Read, "the server sent nothing for 60 s", 200); },
         "the server sent nothing for 60 s", "timeout"},
        {"the low-speed floor",
         [] { throw net::Error::slower_than(Phase::Read, 100, std::chrono::seconds(60), 28, 200); },
         "the server is too slow: less than 100 bytes a second for 60 s", "slow"},
        {"an API status",
         [] {
             // The number travels in the status field as well as in the kind: the row expects
             // "http" together with 404. The display text is put together by ApiError and is not
             // compared here.
             throw ApiError(ApiError::Status{"Modrinth project", 404, "{}"});
         },
         "", "http", 404},
        {"an API transport failure",
         [] {
             // ApiError has no failure of its own here; the kind has to be taken from the
             // net::Error inside it.
             throw ApiError(ApiError::Transport{"Version manifest", offline()});
         },
         "", "offline"},
        {"an API answer that does not decode",
         [] {
             // A status of 200 goes in, yet the row's status stays 0: the server did answer, and
             // what failed is the reading of its body, so no status may be sent beside
             // "unreadable".
             throw ApiError(
                 ApiError::Decode{"Modrinth search", 200, json::Error("missing field `hits`"), "[]"});
         },
         "", "unreadable"},
        {"an API deadline",
         [] {
             throw ApiError(ApiError::Timeout{"Fabric versions", "http://a.test/", std::chrono::seconds(10)});
         },
         "", "timeout"},
        {"a download's status",
         [] {
             using K = download::DownloadError::Kind;
             // The 503 is passed as an argument besides standing in the text, and it has to arrive
             // as the answer's status.
             throw download::DownloadError(K::Status, "the download of http://a.test/x failed with status: 503",
                                           "http://a.test/x", 503);
         },
         "the download of http://a.test/x failed with status: 503", "http", 503},
        {"a download with no response",
         [] {
             using K = download::DownloadError::Kind;
             // Kind::Request with status 0 means there was no answer to take a status from; the
             // class passed last supplies the kind instead.
             throw download::DownloadError(K::Request, "the download of http://a.test/x failed", "http://a.test/x", 0,
                                           offline().error_class());
         },
         "the download of http://a.test/x failed", "offline"},
        {"a body that fails its digest",
         [] { throw download::ValidationError("has the SHA-1 0000, expected ffff"); },
         "the file has the SHA-1 0000, expected ffff", "damaged"},
        {"a socket connect that timed out",
         [] {
             throw websocket::Error(websocket::Error::Kind::TimedOut,
                                    "connect to relay.test:443 timed out after 30 s");
         },
         "connect to relay.test:443 timed out after 30 s", "timeout"},
        {"an upgrade refused by status",
         [] {
             // Kind::Refused here ends as "http" with 401, not as "refused": the server was
             // reached and answered with a status, whereas "refused" is the kind expected for a
             // connection that was not accepted.
             throw websocket::Error(websocket::Error::Kind::Refused, "upgrade refused with status 401", 401);
         },
         "upgrade refused with status 401", "http", 401},
        {"a program that does not exist", [] { throw process::SpawnError(ENOENT); }, "", "file"},
        {"a game download batch offline",
         [] {
             // The class passes through two types of the downloader before it is thrown: the
             // single file's error takes it from offline(), and the batch error takes it from the
             // file's. The batch text mentions no cause, so without this hand-over the answer
             // would hold nothing about the network.
             const auto file = game::downloader::error::DownloadError::download({}, offline().error_class());
             throw ClientDownloaderError::unknown("51 file(s) failed to download or verify", file.error_class());
         },
         "51 file(s) failed to download or verify", "offline"},
        {"a document save on a full disk",
         [] {
             // The kind is worked out from the errno where the save failed, since the finished
             // text holds the code only as words.
             throw document::SaveError("Failed to write /d/a.json: No space left on device (os error 28)",
                                       false, kind_of_errno(ENOSPC));
         },
         "Failed to write /d/a.json: No space left on device (os error 28)", "disk"},
        {"no room for a download", [] { throw paths::NoSpaceError("Not enough free space in \"/d\"", 2, 1); },
         "Not enough free space in \"/d\"", "disk"},
        {"a folder that may not be written",
         [] {
             // The kind has to be read from the error_code, EACCES giving "permission". What
             // filesystem_error says in what() differs between standard libraries, so the text is
             // not compared.
             throw std::filesystem::filesystem_error("create_directories", "/games/a",
                                                     std::error_code(EACCES, std::generic_category()));
         },
         "", "permission"},
        // A local link that hung is a file failure: the page must not offer network settings.
        {"a hard link that hung",
         [] {
             // The same condition gives "timeout" in the row of the socket that timed out. Here
             // the type must win over the code, so a classification that looked at the error code
             // first would break this row.
             throw installation::resource_store::IoError(std::make_error_code(std::errc::timed_out),
                                                         "hard_link timed out");
         },
         "hard_link timed out", "file"},
        {"a store I/O failure",
         [] {
             // StoreError wraps a std::system_error; ENOSPC has to be found through that wrapping
             // to give "disk".
             throw installation::resource_store::StoreError::io(
                 std::system_error(std::error_code(ENOSPC, std::generic_category()), "write"));
         },
         "", "disk"},
        {"a service this build goes without", [] { throw config::origins::NotConfigured("backend"); },
         "The service \"backend\" is not configured in this build", "notConfigured"},
        {"a deadline of with_timeout", [] { throw runtime::TimeoutError(); }, "the operation timed out",
         "timeout"},
        {"a cancelled operation", [] { throw Error("cancelled", ErrorKind::Cancelled); }, "cancelled",
         "cancelled"},
        {"an aborted asynchronous operation",
         [] { throw boost::system::system_error(boost::asio::error::operation_aborted); }, "", "cancelled"},
        {"a socket that timed out",
         [] {
             // Counterpart of the hung hard link: a bare ETIMEDOUT, with no type around it that
             // marks a local file, is a "timeout".
             throw boost::system::system_error(
                 boost::system::error_code(ETIMEDOUT, boost::system::system_category()));
         },
         "", "timeout"},
        // Re-thrown with a text of its own: the cause's kind stays.
        {"a wrapped cause",
         [] {
             // The outer text speaks of a name that was not resolved while the cause is offline().
             // The expected kind is "offline", which shows that the kind comes from the wrapped
             // exception and not from the words.
             try {
                 throw offline();
             } catch (...) {
                 // std::current_exception() yields the cause only while a handler is active, so
                 // the wrapping has to be done inside the catch block.
                 throw Error("Failed to download modpack file mods/a.jar: Could not resolve host: cdn.test",
                             std::current_exception());
             }
         },
         "Failed to download modpack file mods/a.jar: Could not resolve host: cdn.test", "offline"},
        // A pack's file that failed is named beside the kind, through every re-throw.
        {"a pack file the CDN does not have",
         [] {
             // Three layers, each adding something: the download error brings "http" and 404, the
             // SubjectError brings the file's name, and the outer Error brings the text that is
             // displayed. The answer has to gather all of them. The quotes in the name also check
             // that the subject is escaped when it is written as JSON.
             try {
                 try {
                     throw download::DownloadError(download::DownloadError::Kind::Status,
                                                   "the download of http://cdn.test/a.jar failed with status: 404",
                                                   "http://cdn.test/a.jar", 404);
                 } catch (...) {
                     throw SubjectError("Failed to download modpack file mods/\"a\".jar: failed with status: 404",
                                        std::current_exception(), "mods/\"a\".jar");
                 }
             } catch (...) {
                 // This layer names no subject, so "mods/\"a\".jar" can reach the answer only
                 // through the cause passed along here.
                 throw Error("modpack.update.rolledBack|Failed to download modpack file mods/\"a\".jar",
                             std::current_exception());
             }
         },
         "modpack.update.rolledBack|Failed to download modpack file mods/\"a\".jar", "http", 404,
         "mods/\"a\".jar"},
        {"a named file of no known kind",
         [] { throw SubjectError("Failed to place mods/b.jar", nullptr, "mods/b.jar"); },
         "Failed to place mods/b.jar", "", 0, "mods/b.jar"},
        {"a named file under a nested failure",
         [] {
             // Mixes both ways of keeping a cause: the SubjectError holds the lack of space as an
             // exception_ptr, and the runtime_error around it holds the SubjectError as a nested
             // exception. The outermost type knows neither kind nor file, so both "disk" and
             // "mods/c.jar" have to be found by following the chain.
             try {
                 throw SubjectError("no room for mods/c.jar", std::make_exception_ptr(paths::NoSpaceError("no room", 2, 1)),
                                    "mods/c.jar");
             } catch (...) {
                 // std::throw_with_nested stores the exception being handled at that moment;
                 // outside the catch block there would be nothing to nest and the kind would be
                 // lost.
                 std::throw_with_nested(std::runtime_error("Import task failed"));
             }
         },
         "Import task failed", "disk", 0, "mods/c.jar"},
        {"a nested cause",
         [] {
             // The same nesting without a named file: the kind still comes through, and the answer
             // must have no subject.
             try {
                 throw paths::NoSpaceError("no room", 2, 1);
             } catch (...) {
                 std::throw_with_nested(std::runtime_error("Import task failed"));
             }
         },
         "Import task failed", "disk"},
        // Born in the readers of outside bytes and local files: the real calls.
        {"a base64 text with a stray symbol", [] { base64::decode_checked("ab$d"); }, "", "invalid"},
        {"bytes that are no picture",
         [] {
             const std::uint8_t bytes[] = {'n', 'o', 'p', 'e', 0, 1, 2, 3};
             image::decode(bytes);
         },
         "", "invalid"},
        {"a local image by a relative path", [] { image::read_local_image("relative/skin.png", {}); }, "",
         "invalid"},
        {"a servers.dat cut short",
         [] {
             const std::uint8_t bytes[] = {10, 0, 5, 'a'};
             nbt::read(bytes);
         },
         "", "invalid"},
        {"an archive that is no ZIP",
         [] { zip::Archive::from_memory("not a zip archive at all, only text"); }, "", "damaged"},
        {"a download refused by its validator",
         [] {
             // The names differ on purpose of meaning: Kind::Invalid of a download becomes
             // "damaged", the kind also expected for a digest that does not match, while "invalid"
             // is expected for input that cannot be read as what it should be.
             throw download::DownloadError(download::DownloadError::Kind::Invalid,
                                           "the file from http://a.test/x is 3 bytes, expected 4", "http://a.test/x");
         },
         "the file from http://a.test/x is 3 bytes, expected 4", "damaged"},
        // A failed local call keeps its errno's kind and names its path.
        {"a failed local call with its context", [] { throw os_failure("Failed to create", "/g/a", ENOSPC); },
         R"(Failed to create "/g/a": No space left on device (os error 28))", "disk", 0, "/g/a"},
        {"a failed local call in the system's words", [] { throw os_failure("", "/g/a", EROFS); },
         "Read-only file system (os error 30)", "permission", 0, "/g/a"},
        {"the error_code of a local call",
         [] { throw os_failure("Failed to read", "/g/b", std::make_error_code(std::errc::not_a_directory)); },
         R"(Failed to read "/g/b": Not a directory (os error 20))", "file", 0, "/g/b"},
        {"a game folder that cannot be written",
         [] { throw ClientDownloaderError::io(os_failure("Failed to create", "/games/a", EACCES)); },
         R"(Failed to create "/games/a": Permission denied (os error 13))", "permission", 0, "/games/a"},
        // A failed write names the file it was about.
        {"a document whose folder refused its sync",
         [] { throw paths::WriteError(EIO, "Failed to write /d/a.json", "/d/a.json"); },
         "Failed to write /d/a.json: Input/output error (os error 5)", "file", 0, "/d/a.json"},
        {"an archive that is not there", [] { zip::Archive::open("/nonexistent-wrenfold/pack.zip"); }, "",
         "file"},
        {"a digest of a file that is not there",
         [] { digest::hash_file(digest::Algorithm::Sha1, "/nonexistent-wrenfold/a.jar"); }, "", "file"},
        {"a version file that is not there",
         [] { game::bootstrap::manifest::read_utf8_file("/nonexistent-wrenfold/1.20.json"); }, "", "file", 0,
         "/nonexistent-wrenfold/1.20.json"},
        {"a Java that is no executable",
         [] {
             // The file has to exist with contents that are no executable. A missing file would
             // fail too, but the rows for absent files expect "file", and this one is about what
             // the file holds.
             testing::TempDir dir("kinds");
             testing::write_file(dir / "java", "#!/bin/sh\n");
             game::util::read_exec_arch(dir / "java");
         },
         "", "invalid"},
        {"a token endpoint's error reply",
         [] { oauth2::read_token_response(400, R"({"error":"invalid_grant"})"); },
         "Server returned error response: invalid_grant", "http", 400},
        {"a token reply that is not one", [] { oauth2::read_token_response(200, "<html>"); },
         "Failed to parse the token response (HTTP 200)", "unreadable"},
        {"an update signature that is not one", [] { updater_support::minisign::Signature::parse("x"); },
         "the signature is not a minisign signature", "invalid"},
        {"an update of no valid version", [] { updater_support::compare_versions("1.2", "1.2.0"); },
         "\"1.2\" is not a valid version", "invalid"},
        {"a Discord application id that is not one", [] { discord_ipc::Client::create("abc"); }, "",
         "invalid"},
        // What a failure is about goes beside its kind: the installation, the
        // stored file, the account whose sign-in was refused.
        {"an installation that is not there",
         [] { installation::content_cache::require_content_folder("ghost", "mods"); },
         "Installation not found",
         "missing",
         0,
         "ghost",
         {},
         "err.installationGone"},
        {"a stored mod found nowhere",
         [] {
             // The hash is 40 characters long and appears whole in the expected text. The entry's
             // path is "a.jar", whereas text and subject say "mods/a.jar": the folder is added on
             // the way.
             const installation::snapshot::ManifestEntry entry{.path = "a.jar", .sha1 = std::string(40, 'a')};
             // Each place to look is made to fail: neither directory exists and the lookup
             // callback answers std::nullopt for whatever it is asked. Only then is the stored mod
             // "missing" rather than taken from one of them.
             installation::snapshot::resolve_mods_blocking(
                 {entry}, "/nonexistent-wrenfold/s", "/nonexistent-wrenfold/m", std::nullopt,
                 [](installation::resource_store::Domain, std::string_view) { return std::nullopt; }, {});
         },
         "No source holds mods/a.jar (" + std::string(40, 'a') + ")", "missing", 0, "mods/a.jar"},
        {"a refused refresh of a Microsoft sign-in",
         [] {
             // The fakes have to be in place, with the origins pointed at them and the refusal
             // set, before refresh() starts; otherwise the request would not meet the prepared
             // 400.
             testing::accounts::MicrosoftFakes fakes;
             fakes.point_origins();
             fakes.fail_refresh_with(400);
             profile::MicrosoftProfile account;
             // The username is what the answer names: it is expected as the subject and again as
             // the argument of the sentence, "err.account.signInAgain|Alex".
             account.username = "Alex";
             account.microsoft_token.refresh_token = "FAKETOKEN-refused";
             // refresh() is run as a task, so the lambda has to wait for it: the failure must come
             // out of this call for the command to see it as its own.
             runtime::spawn(account.refresh()).wait();
         },
         "",
         "http",
         400,
         "Alex",
         {},
         "err.account.signInAgain|Alex"},
        // Nobody classified it: the text alone goes, and the page reads it.
        {"a plain refusal", [] { throw Error("Installation x is busy"); }, "Installation x is busy", ""},
        {"not an exception", [] { throw 42; }, "unknown error", ""},
    };
}

// Runs one command of the given table and turns its callback into a return value. The responder
// fills a promise and the caller blocks on its future, so a test can read the answer on the next
// line whether the handler ran at once or elsewhere.
Answer call(const CommandTable& t, std::string name, std::string args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    Invocation inv;
    inv.name = std::move(name);
    inv.args = json::parse(args);
    // p is a local captured by reference, which is why the function has to stay until the answer
    // has arrived.
    inv.responder = callback_responder([&p](Answer a) { p.set_value(std::move(a)); });
    // Accepting the call and failing in the handler are separate matters: dispatch_in must return
    // true for the failing commands too, as their error arrives through the responder.
    EXPECT_TRUE(dispatch_in(t, std::move(inv)));
    // A command that has not answered within 30 s is recorded as a failure here.
    EXPECT_EQ(f.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    return f.get();
}

// Each failure is thrown inside a real command handler, so what is checked is the whole way from
// the exception to the Answer and to the fields written beside the text, not the classifier alone.
TEST(IpcErrorKinds, EachFailureAnswersItsTextAndKind) {
    // The handler keeps a reference to this table, so it is declared before t and outlives it.
    const auto table = rows();
    CommandTable t;
    t.main_thread(
        "fail",
        [&table](Count row) -> int {
            table.at(row).fail();
            // Reached only by a row that throws nothing. The command then succeeds, and the check
            // of the answer's kind reports that row.
            return 0;
        },
        Arg<Count>{"row"});
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Row& row = table[i];
        // All rows share the assertions below; the trace adds the row's name to a failure so that
        // it can be told which one broke.
        SCOPED_TRACE(row.name);
        // Doubled braces are literal ones in fmt, so row 3 is called with {"row":3}.
        const Answer a = call(t, "fail", fmt::format(R"({{"row":{}}})", i));
        // Stops the test instead of going on, because the fields compared next describe an error
        // and mean nothing for another kind of answer.
        ASSERT_EQ(a.kind, Answer::Kind::Error);
        // Rows leave the text empty where this test does not fix the wording, such as messages
        // from the system or a library; kind, status and the rest are still checked for them.
        if (!row.text.empty()) {
            EXPECT_EQ(a.error_text(), row.text);
        }
        // An unclassified failure still has a class, whose name is "unknown". That name is checked
        // here, while the JSON below must have no kind field at all for it.
        EXPECT_EQ(std::string(kind_name(a.error_class.kind)), row.kind.empty() ? "unknown" : row.kind);
        EXPECT_EQ(a.error_class.status, row.status);
        EXPECT_EQ(a.subject, row.subject);
        EXPECT_EQ(a.error_class.host, row.host);
        // What the bridge and the runner put beside the text.
        EXPECT_EQ(a.error_class.reason, row.reason);
        // The order is part of the comparison: reason, kind, status, host, subject, each with a
        // leading comma because the fields follow others in an object. The refused sign-in gives
        // ,"reason":"err.account.signInAgain|Alex","kind":"http","status":400,"subject":"Alex". A
        // status is written only together with a kind.
        EXPECT_EQ(kind_fields_json(a.error_class) + subject_fields_json(a.subject),
                  (row.reason.empty() ? "" : R"(,"reason":)" + json::Writer::quote(row.reason)) +
                      (row.kind.empty()  ? ""
                       : row.status != 0 ? fmt::format(R"(,"kind":"{}","status":{})", row.kind, row.status)
                                         : fmt::format(R"(,"kind":"{}")", row.kind)) +
                      (row.host.empty() ? "" : R"(,"host":)" + json::Writer::quote(row.host)) +
                      (row.subject.empty() ? "" : R"(,"subject":)" + json::Writer::quote(row.subject)));
    }
}

// Errors raised before any handler body runs: arguments that do not fit are Invalid, and a name
// nobody registered is Unsupported.
TEST(IpcErrorKinds, ArgumentsAndCommandsTheTableRefuses) {
    CommandTable t;
    t.main_thread("need", [](const std::string& s) { return s; }, Arg<std::string>{"s"});
    // The first call lacks "s", the second gives a number where a string is declared. Both have to
    // end in the same kind.
    for (const char* args : {"{}", R"({"s":1})"}) {
        const Answer a = call(t, "need", args);
        EXPECT_EQ(a.error_class.kind, ErrorKind::Invalid) << args;
    }
    std::promise<Answer> p;
    auto f = p.get_future();
    // Takes no table, so this goes through the program's own entry point and not through t.
    invoke_async("no_such_thing", "{}", [&p](Answer a) { p.set_value(std::move(a)); });
    const Answer unknown = f.get();
    EXPECT_EQ(unknown.error_text(), "no such command `no_such_thing`");
    EXPECT_EQ(unknown.error_class.kind, ErrorKind::Unsupported);
}

// Failures born in the HTTP client itself, against loopback peers.
TEST(IpcErrorKinds, RealRequestsCarryTheirKind) {
    // Declared first and therefore destroyed last, after the server and the command table.
    testing::http::NetworkReset network;
    testing::http::ScriptedServer server;
    server.route("/gone", testing::http::Reply::status(404, "no"));
    CommandTable t;
    // Registered as a task because the handler is a coroutine; call() waits for its answer just as
    // it does for a handler on the main thread.
    t.task(
        "fetch",
        [](std::string url) -> boost::asio::awaitable<void> {
            // url is a by-value parameter, so the coroutine keeps its own copy for as long as the
            // request is suspended.
            util::http::ApiRequest request("GET", url);
            request.context = "Fixture";
            // The body is of no interest, only how the request ends. ignore() is called on an
            // rvalue, so request must not be used after this line.
            co_await std::move(request).ignore();
        },
        Arg<std::string>{"url"});
    // The URL goes through Writer::quote, which adds the quotation marks itself; the format string
    // therefore has none around its placeholder.
    const auto fetch = [&](const std::string& url) {
        return call(t, "fetch", fmt::format(R"({{"url":{}}})", json::Writer::quote(url)));
    };
    const Answer gone = fetch(server.url("/gone"));
    // Compares kind and status in one go. The answer's JSON is printed on a mismatch, as it shows
    // what was received instead.
    EXPECT_EQ(gone.error_class, (ErrorClass{ErrorKind::Http, 404})) << gone.json;
    // Counts on nothing listening at that loopback port. No HTTP answer exists in this case, so
    // only the kind is compared.
    const Answer refused = fetch("http://127.0.0.1:9/x");
    EXPECT_EQ(refused.error_class.kind, ErrorKind::Refused) << refused.json;
}

}  // namespace
}  // namespace wrenfold::ipc
