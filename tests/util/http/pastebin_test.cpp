/*
 * Drives the log upload against a loopback server, then the text cleaning and body decoding it
 * relies on, and last the same upload as an IPC command and over a slow link. The fixture
 * redirects the paste origins to its server. A test picks a service through the shared settings,
 * scripts a route, uploads, and then inspects what the server captured. Settings and origins
 * outlive a single upload, so they must be set before it and put back when a test ends.
 */
#include "util/http/pastebin.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "platform/net/url.hpp"
#include "support/http/environment.hpp"
#include "support/http/run.hpp"
#include "support/http/scripted_server.hpp"
#include "support/http/shaped_link.hpp"
#include "support/http/socket.hpp"
#include "support/log_capture.hpp"

namespace wrenfold::util::http {
namespace {

using config::common_config::COMMON_CONFIG;
using testing::http::CapturedRequest;
using testing::http::NetworkReset;
using testing::http::Reply;
using testing::http::run;
using testing::http::ScriptedServer;

// Every paste service points at one loopback fake.
class Pastebin : public ::testing::Test {
  protected:
    // The server member is built with the fixture, before this runs, so its origin already exists
    // here.
    void SetUp() override {
        for (const char* entry : {"paste_mclogs", "paste_hastebin", "paste_pasters"})
            config::origins::replace(entry, server.origin());
    }
    // Runs before the server member is destroyed, so no origin is left naming a port that has
    // closed.
    void TearDown() override { config::origins::reset(); }

    // Both fields change under one lock, which ends with the function and so is free again before
    // an upload starts. Leaving out api_url clears an override set by an earlier call.
    static void use(std::string service, std::optional<std::string> api_url = std::nullopt) {
        auto held = COMMON_CONFIG->lock();
        held->network_settings.pastebin_service = std::move(service);
        held->network_settings.pastebin_api_url = std::move(api_url);
    }

    // The upload's answer, or its error text prefixed with "error: ".
    static std::string upload(std::string content) {
        // Turning failures into text lets one expected string in a table stand for either outcome.
        // Only exceptions derived from std::exception are turned; others still fail the test.
        try {
            return run(upload_logs_to_pastebin(std::move(content)));
        } catch (const std::exception& e) {
            return std::string("error: ") + e.what();
        }
    }

    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. With no
    // request captured it hands back an empty one, so the caller's field checks fail instead of
    // front() reading an empty list.
    CapturedRequest only_request() const {
        const auto all = server.requests();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? CapturedRequest{} : all.front();
    }

    // Declared before the server, so it is built first and destroyed last.
    NetworkReset network;
    ScriptedServer server;
};

TEST_F(Pastebin, LogFormPostsTheTextAndReturnsTheUrl) {
    // use() is not called, so the service comes from the settings as the fixture leaves them.
    server.route("/1/log", Reply::json(R"({"success":true,"id":"ab","url":"https://mclo.gs/ab","raw":"x"})"));
    // The space, the newlines, the Cyrillic letters and "&" all need encoding. A raw "&" would end
    // the content field and cut the log short.
    const std::string text = "\n\nline one\nline двa & more";
    EXPECT_EQ(upload(text), "https://mclo.gs/ab");
    const auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/1/log");
    EXPECT_EQ(r.header("Content-Type"), "application/x-www-form-urlencoded");
    // Uploaded untrimmed, leading blank lines included.
    EXPECT_EQ(r.body, "content=" + wrenfold::net::form_urlencode(text));
}

TEST_F(Pastebin, LogFormAnswers) {
    // Error texts carry the service name only when it was recognised. An unknown or empty name
    // goes to the same route as mclogs but fails as "pastebin".
    const struct {
        std::string service;
        Reply reply;
        std::string expected;
    } cases[] = {
        // The status is not judged: a body with an address is the answer.
        {"mclogs", Reply::json(R"({"url":"https://mclo.gs/x"})", 500), "https://mclo.gs/x"},
        {"mclogs", Reply::json(R"({"success":false,"error":"empty"})"), "error: mclogs did not return a URL"},
        {"mclogs", Reply::json(R"({"url":null})"), "error: mclogs did not return a URL"},
        // Unrecognised names, capitalised ones included, go to the default service.
        {"pastebin-x", Reply::json(R"({"url":"https://mclo.gs/y"})"), "https://mclo.gs/y"},
        {"Hastebin", Reply::json("{}"), "error: pastebin did not return a URL"},
        {"", Reply::json("{}"), "error: pastebin did not return a URL"},
    };
    for (const auto& c : cases) {
        // Routing the same path again puts this case's reply in place of the one before.
        server.route("/1/log", c.reply);
        use(c.service);
        EXPECT_EQ(upload("log"), c.expected) << c.service;
    }
    // One request for each case: neither the 500 nor an answer without an address leads to a
    // second attempt.
    EXPECT_EQ(server.requests("/1/log").size(), std::size(cases));
}

TEST_F(Pastebin, MalformedAnswersFailWithTheReadersText) {
    // An address of the wrong type, a body that is not JSON, and a repeated key.
    for (const char* body : {R"({"url":5})", "<html>busy</html>", R"({"url":"a","url":"b"})"}) {
        server.route("/1/log", Reply::json(body));
        const std::string got = upload("log");
        EXPECT_TRUE(got.starts_with("error: ")) << got;
        // Tells an unreadable answer from a readable one without an address: {"url":null} gives
        // "did not return a URL", while {"url":5} must give the reader's own message.
        EXPECT_EQ(got.find("did not return"), std::string::npos) << got;
    }
}

TEST_F(Pastebin, DocumentServiceReturnsBaseAndKey) {
    use("hastebin");
    server.route("/documents", Reply::json(R"({"key":"abc123"})"));
    // The address is put together from the base and the returned key, so "abc123" becomes the
    // server's "/abc123".
    EXPECT_EQ(upload("the log\n"), server.url("/abc123"));
    const auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/documents");
    // The log goes as the bare body, with no form field around it and no content type announced.
    EXPECT_EQ(r.header("Content-Type"), std::nullopt);
    EXPECT_EQ(r.body, "the log\n");

    // Here a wrong type counts the same as a missing key, even when the whole answer is an array
    // or a string, unlike the url reader of mclogs.
    for (const char* body : {R"({"key":5})", R"({"message":"no"})", R"(["abc"])", R"("abc")"}) {
        server.route("/documents", Reply::json(body));
        EXPECT_EQ(upload("x"), "error: hastebin did not return a key") << body;
    }
}

TEST_F(Pastebin, ApiUrlReplacesTheBaseVerbatim) {
    server.route("/custom/documents", Reply::json(R"({"key":"k"})"));
    // The base is used twice: "/custom/" plus "documents" is the upload path, and "/custom/" plus
    // the key "k" is the answer.
    use("hastebin", server.url("/custom/"));
    EXPECT_EQ(upload("x"), server.url("/custom/k"));

    // No "/" is added: the path runs into the base.
    server.route("/api1/log", Reply::json(R"({"url":"https://paste.example/1"})"));
    // The service's path is "1/log", so the base "/api" gives "/api1/log". A base that should end
    // in a directory must bring its own slash.
    use("mclogs", server.url("/api"));
    EXPECT_EQ(upload("x"), "https://paste.example/1");
    EXPECT_EQ(server.requests("/api1/log").size(), 1u);
}

TEST_F(Pastebin, PlainTextServiceReturnsTheTrimmedBody) {
    use("paste.rs");
    // A 201 is a success too, and the line feed after the address must not reach the caller.
    server.route("/", Reply::text("https://paste.rs/Ab1\n", 201));
    // Only the answer is trimmed. The leading spaces of the log are still there in the captured
    // body.
    EXPECT_EQ(upload("  indented log"), "https://paste.rs/Ab1");
    const auto r = only_request();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/");
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(r.body, "  indented log");
}

TEST_F(Pastebin, PlainTextErrorsAreNotAddresses) {
    use("paste.rs");
    // This service's status is judged, because an error page would otherwise pass for an address.
    // The trimmed body follows the status if there is one; with an empty body the colon goes as
    // well. The last row is UTF-16 with a byte order mark: its line feed can be trimmed to leave
    // "ht" only if decoding comes first. The explicit length 8 keeps the zero bytes in the string.
    const struct {
        Reply reply;
        std::string expected;
    } cases[] = {
        {Reply::text("upload too large\n", 413),
         "error: paste.rs answered with HTTP status 413: upload too large"},
        {Reply::status(500), "error: paste.rs answered with HTTP status 500"},
        {Reply::text(" \r\n"), "error: paste.rs did not return a URL"},
        {Reply::status(200, std::string("\xFF\xFEh\0t\0\n\0", 8)).header("Content-Type", "text/plain"), "ht"},
    };
    for (const auto& c : cases) {
        server.route("/", c.reply);
        EXPECT_EQ(upload("x"), c.expected);
    }
}

TEST_F(Pastebin, BlankContentSendsNothing) {
    // The last entry is an ideographic space and a no-break space in UTF-8, so blankness is not
    // limited to ASCII whitespace.
    for (const char* content : {"", " ", "\n\r\n\t ", "\xE3\x80\x80\xC2\xA0 \n"})
        EXPECT_EQ(upload(content), "error: Нечего выгружать");
    // The refusal comes before any request is sent.
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(Pastebin, TransportFailureAndTimeout) {
    {
        // The inner scope destroys this server, which leaves an origin whose port nobody listens
        // on.
        ScriptedServer gone;
        config::origins::replace("paste_mclogs", gone.origin());
    }
    const std::string refused = upload("x");
    EXPECT_TRUE(refused.starts_with("error: ")) << refused;
    // The message must name the address that could not be reached.
    EXPECT_NE(refused.find("127.0.0.1"), std::string::npos) << refused;

    config::origins::replace("paste_mclogs", server.origin());
    // The lock taken here is a temporary that ends with the statement, so the upload can read the
    // settings. The value is in seconds, as the "1s" in the error shows.
    COMMON_CONFIG->lock()->network_settings.request_timeout = 1;
    // The answer comes four seconds late against a time-out of one, so a slow machine does not
    // blur the result.
    server.route("/1/log", Reply::json(R"({"url":"late"})").after(std::chrono::seconds(4)));
    EXPECT_EQ(upload("x"), "error: Request timed out after 1s");
}

TEST_F(Pastebin, TokensAndHomeNeverLeaveTheMachine) {
    server.route("/1/log", Reply::json(R"({"url":"https://mclo.gs/z"})"));
    const std::string home = home_directory();
    // An empty home would make the later search match at position 0, and the check on it would say
    // nothing.
    ASSERT_FALSE(home.empty());
    // Three shapes of token in one log: a command-line flag, a bearer header, and a JSON field
    // with a space before its colon. The home path follows them.
    const std::string text =
        "java -cp x net.minecraft.client.main.Main --username Steve --accessToken eyJhbGc.payload.sig"
        " --version 1.20\nAuthorization: Bearer ms-token-123\n"
        R"({"name":"Steve","accessToken" : "secret-value","id":"1"})"
        "\nGame dir: " +
        home + "/.minecraft\n";
    testing::LogCapture logs;
    EXPECT_EQ(upload(text), "https://mclo.gs/z");
    const auto r = only_request();
    // These fragments hold only letters, digits and hyphens, which form encoding leaves alone, so
    // they can be searched for as they are.
    for (const char* secret : {"eyJhbGc", "ms-token-123", "secret-value"})
        EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
    // The home path has slashes, which are encoded in the body, so the encoded form is the one to
    // look for.
    EXPECT_EQ(r.body.find(wrenfold::net::form_urlencode(home)), std::string::npos);
    // Ties the upload to clean_log_text: cleaning first, then encoding. The other way round, the
    // patterns would meet escaped text.
    EXPECT_EQ(r.body, "content=" + wrenfold::net::form_urlencode(clean_log_text(text, home)));
    EXPECT_EQ(logs.matching("Uploaded logs to mclogs").size(), 1u);
}

// What ends a secret depends on where it stands: whitespace or a comma after a flag, "&", "#" or a
// quote in a query, the closing quote in JSON. An escaped quote does not end it, so s3cr\"et goes
// as a whole, and an unterminated value is redacted to the end of the text.
TEST(PastebinClean, RedactsTokensAndShortensHome) {
    // Cleaning twice changes nothing, since "<redacted>" stays as it is. Missing values and null
    // are left alone, and my_access_token is kept because the name must match from its start. In a
    // session id only the part after "token:" goes; the part after the next colon stays.
    const struct {
        // A home path is shortened only where it stands as whole path components: /home/al becomes
        // "~", while /home/alice and /mnt/home/al are left untouched.
        std::string_view in, out;
    } cases[] = {
        {"--accessToken abc.def-ghi --version 1", "--accessToken <redacted> --version 1"},
        {"--accessToken   abc\n--accessToken xyz", "--accessToken   <redacted>\n--accessToken <redacted>"},
        {"[--accessToken abc, --uuid u]", "[--accessToken <redacted>, --uuid u]"},
        {"--accessToken <redacted>", "--accessToken <redacted>"},
        {"--accessToken", "--accessToken"},
        {"\"Authorization\": \"Bearer eyJ0+/=\"", "\"Authorization\": \"Bearer <redacted>\""},
        {"Bearer a Bearer b", "Bearer <redacted> Bearer <redacted>"},
        {R"({"accessToken":"s3cr\"et","x":1})", R"({"accessToken":"<redacted>","x":1})"},
        {R"({"accessToken" :	"a", "accessToken":null})",
         R"({"accessToken" :	"<redacted>", "accessToken":null})"},
        {R"({"accessToken":"unterminated)", R"({"accessToken":"<redacted>)"},
        {"--accessToken=abc --version 1", "--accessToken=<redacted> --version 1"},
        {"--accessToken= --version 1", "--accessToken= --version 1"},
        {"--xuid 2535 --clientId=Y2xp --userType msa", "--xuid <redacted> --clientId=<redacted> --userType msa"},
        {"--clientId abc\n--xuid=x", "--clientId <redacted>\n--xuid=<redacted>"},
        {"GET https://h/cb?state=s&access_token=at.1-x&expires_in=3600#frag",
         "GET https://h/cb?state=s&access_token=<redacted>&expires_in=3600#frag"},
        {"https://h/?refresh_token=rt#x and 'refresh_token=M.C5' body grant_type=refresh_token&refresh_token=M.C5",
         "https://h/?refresh_token=<redacted>#x and 'refresh_token=<redacted>' body "
         "grant_type=refresh_token&refresh_token=<redacted>"},
        {"my_access_token=kept", "my_access_token=kept"},
        {"(Session ID is token:eyJhbGc.x-y:0f3c9e) next", "(Session ID is token:<redacted>:0f3c9e) next"},
        {"Session ID is token:abc)", "Session ID is token:<redacted>)"},
        {"/home/al/.minecraft and /home/al", "~/.minecraft and ~"},
        {"/home/alice/x /mnt/home/al/y", "/home/alice/x /mnt/home/al/y"},
        {"(/home/al) '/home/al/a b'", "(~) '~/a b'"},
        {"nothing to hide", "nothing to hide"},
    };
    // The home is given with a trailing slash, yet a bare "/home/al" in the text must still match.
    for (const auto& c : cases) EXPECT_EQ(clean_log_text(c.in, "/home/al/"), c.out) << c.in;
    // A root home would turn every "/" into "~".
    EXPECT_EQ(clean_log_text("/a/b", "/"), "/a/b");
    // An empty home would match at every position, so it switches the shortening off.
    EXPECT_EQ(clean_log_text("/a/b", ""), "/a/b");
}

TEST(PastebinDecode, CharsetAndByteOrderMarks) {
    using O = std::optional<std::string_view>;
    // A byte order mark wins over the header: the second row claims iso-8859-1 and is still read
    // as UTF-8. Without a mark the charset decides, and a missing or unknown one means UTF-8.
    const struct {
        // Bodies with zero bytes need an explicit length, because a plain literal would be cut at
        // the first of them.
        std::string body;
        O content_type;
        // Always UTF-8. The units D83D DE00 form one surrogate pair and give four bytes, while a
        // lone D800, an odd last byte or a stray 0x80 becomes one U+FFFD.
        std::string expected;
    } cases[] = {
        {"plain", {}, "plain"},
        {"\xEF\xBB\xBFwith bom", "text/plain; charset=iso-8859-1", "with bom"},
        {std::string("\xFE\xFF\0h\0i", 6), {}, "hi"},
        {std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), {}, "\xF0\x9F\x98\x80"},
        {std::string("\xFF\xFE\x00\xD8h\0", 6), {}, "\xEF\xBF\xBDh"},
        {std::string("\xFF\xFEh", 3), {}, "\xEF\xBF\xBD"},
        {"caf\xE9", "text/plain; charset=ISO-8859-1", "caf\xC3\xA9"},
        {"\xCF\xF0\xE8", "text/plain;charset=\"windows-1251\"", "При"},
        {std::string("h\0i\0", 4), "text/plain; format=x; charset=utf-16le", "hi"},
        {"caf\xE9", "text/plain; charset=no-such-charset", "caf\xEF\xBF\xBD"},
        {"caf\xE9", "text/plain", "caf\xEF\xBF\xBD"},
        {"\xE6\x97\xA5\x80", "text/plain; charset=utf-8", "\xE6\x97\xA5\xEF\xBF\xBD"},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_body_text(c.body, c.content_type), c.expected) << c.body;
}

TEST_F(Pastebin, CommandAnswersWithTheAddressOrTheErrorText) {
    server.route("/1/log", Reply::json(R"({"url":"https://mclo.gs/cmd"})"));
    const auto ok = ipc::invoke("upload_logs_to_pastebin", R"({"content":"a log"})");
    // The answer is JSON text, so the address arrives in quotes.
    EXPECT_EQ(ok.json, R"("https://mclo.gs/cmd")");
    const auto blank = ipc::invoke("upload_logs_to_pastebin", R"({"content":"  "})");
    EXPECT_FALSE(blank.ok());
    EXPECT_EQ(blank.error_text(), "Нечего выгружать");
    // Content of the wrong type fails as well.
    EXPECT_FALSE(ipc::invoke("upload_logs_to_pastebin", R"({"content":5})").ok());
    // Only the first call reached the server; the blank and the mistyped one ended before it.
    EXPECT_EQ(server.requests().size(), 1u);
}

// Over a slow uplink the time-out bounds the wait for the answer once the
// log has gone, and each silence while it goes, never the time the link
// takes to carry it: 300 KB at 32 KiB/s take over nine seconds, four times
// the time-out.
TEST(PastebinOverASlowUplink, ALargeLogUploadsAndASilentOneTimesOut) {
    // This test does not use the fixture, so it sets up and restores the origins itself.
    NetworkReset network;
    testing::http::ShapedLink link({.upload_bytes_per_second = 32 << 10});
    ScriptedServer server;
    server.route("/1/log", Reply::json(R"({"success":true,"id":"big","url":"https://mclo.gs/big"})"));
    config::origins::replace("paste_mclogs", server.origin());
    COMMON_CONFIG->lock()->network_settings.request_timeout = 2;

    std::string log;
    while (log.size() < 300 * 1000) log += "Loading mod sodium version seven ";
    EXPECT_EQ(run(upload_logs_to_pastebin(log)), "https://mclo.gs/big");
    // Form encoding never shortens the text, so at least the log's size must have crossed the
    // link.
    EXPECT_GE(link.uploaded(), log.size());

    // A server that takes nothing of the body: the upload is silent for the
    // time-out and ends as timed out.
    const auto [quiet, quiet_port] = testing::http::socket::listen_on("127.0.0.1");
    // A small receive buffer fills early, and nobody accepts or reads here. The sender therefore
    // stalls in the middle of the body instead of handing it all to the kernel.
    const int room = 4096;
    ::setsockopt(quiet, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    config::origins::replace("paste_mclogs", "http://127.0.0.1:" + std::to_string(quiet_port));
    try {
        (void)run(upload_logs_to_pastebin(log));
        // Without this, an upload that returned normally would pass the test.
        ADD_FAILURE() << "the silent upload ended";
    } catch (const Error& e) {
        EXPECT_EQ(std::string(e.what()), "Request timed out after 2s");
        EXPECT_EQ(e.error_kind(), ErrorKind::Timeout);
    }
    ::close(quiet);
    // Nothing else restores the origins here, and the next test must not inherit the closed port.
    config::origins::reset();
}

}  // namespace
}  // namespace wrenfold::util::http
