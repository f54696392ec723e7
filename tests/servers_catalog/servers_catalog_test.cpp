/*
 * Calls the servers catalogue commands in process and checks two sides of each exchange: the JSON
 * handed to the caller and the request that reached the fake backend. A test registers fake
 * answers first, invokes a command by name with JSON arguments, then reads the fake's request log,
 * which keeps growing for the length of the test. The account and the base address are global
 * state: the account is seeded before a test and signed out after it, while the base address is
 * set by the test that needs it.
 */
#include "servers_catalog/servers_catalog.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "ipc/invoke.hpp"
#include "support/http/environment.hpp"
#include "support/social/backend_fakes.hpp"

namespace wrenfold::servers_catalog {
namespace {

using config::common_config::COMMON_CONFIG;
using testing::http::NetworkReset;
using testing::social::BackendFakes;
using testing::social::Reply;

constexpr const char* kToken = "FAKETOKEN-servers-access";

class ServersCatalog : public ::testing::Test {
  protected:
    void SetUp() override { testing::social::seed_backend_account(kToken); }
    void TearDown() override { testing::social::seed_signed_out(); }
    static ipc::Answer call(std::string_view name, std::string_view args = "{}") { return ipc::invoke(name, args); }
    // The lock object is a temporary, gone at the end of the statement, so it is not held while
    // the test calls a command. A std::nullopt leaves the setting unset.
    static void set_base(std::optional<std::string> base) {
        COMMON_CONFIG->lock()->network_settings.servers_base_url = std::move(base);
    }

    NetworkReset network;
    // Declared after network, so it is built after it and destroyed before it. SetUp runs once
    // both exist.
    BackendFakes fakes;
};

TEST_F(ServersCatalog, RequestsAndTheirTokens) {
    // Registered by path alone, while the request also carries a query. The "total" key is there
    // to show that the command drops it.
    fakes.catalogue("catalog", Reply::json(R"({"content":[{"id":"s1"}],"page":{"number":0},"total":1})"));
    // The slash and question mark of the id are percent-encoded, so a/b?c stays one path segment
    // and cannot start a query.
    fakes.catalogue("catalog/a%2Fb%3Fc", Reply::json(R"({"id":"a/b?c"})"));
    fakes.catalogue("catalog/mc-1.2/rules", Reply::json(R"(["be nice"])"));
    // The token column says whether a signed-in call carries the token; the rules request goes
    // without it. Missing and null pages both become 0, a missing size becomes 20, and an explicit
    // size of 0 is kept. Page 4294967295 is the largest unsigned 32-bit value and passes
    // unchanged.
    const struct {
        const char* command;
        const char* args;
        const char* target;
        const char* result;
        bool token;
    } cases[] = {
        {"servers_catalog", "{}", "catalog?page=0&size=20", R"({"content":[{"id":"s1"}],"page":{"number":0}})", true},
        {"servers_catalog", R"({"page":null,"size":0})", "catalog?page=0&size=0",
         R"({"content":[{"id":"s1"}],"page":{"number":0}})", true},
        {"servers_catalog", R"({"page":4294967295,"size":7})", "catalog?page=4294967295&size=7",
         R"({"content":[{"id":"s1"}],"page":{"number":0}})", true},
        {"server_details", R"({"id":"a/b?c"})", "catalog/a%2Fb%3Fc", R"({"id":"a/b?c"})", true},
        {"server_rules", R"({"id":"mc-1.2"})", "catalog/mc-1.2/rules", R"(["be nice"])", false},
    };
    // The signed-in pass has to come first: the second pass signs out, and nothing in the loop
    // signs in again.
    for (bool signed_in : {true, false}) {
        if (!signed_in) testing::social::seed_signed_out();
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{} {} signed in {}", c.command, c.args, signed_in));
            const auto a = call(c.command, c.args);
            ASSERT_TRUE(a.ok()) << a.json;
            EXPECT_EQ(a.json, c.result);
            // The log holds the requests of earlier cases too, so the last entry is the one just
            // made.
            const auto r = fakes.backend.requests().back();
            EXPECT_EQ(r.method, "GET");
            EXPECT_EQ(r.target, std::string("/api/v1/servers/") + c.target);
            if (signed_in && c.token)
                EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);
            else
                EXPECT_FALSE(r.header("Authorization"));
        }
    }
    // A missing id and a negative page fail while the arguments are read. The count below proves
    // that neither sent anything: five cases in two passes make 10 requests.
    EXPECT_FALSE(call("server_details", "{}").ok());
    EXPECT_FALSE(call("servers_catalog", R"({"page":-1})").ok());
    EXPECT_EQ(fakes.backend.requests().size(), 2 * std::size(cases));
}

TEST_F(ServersCatalog, TheBaseSetting) {
    fakes.backend.route("/mirror/catalog", Reply::json(R"({"content":[]})"));
    // One, three or no trailing slashes give the same address, so joining the path adds no doubled
    // slash.
    for (const char* suffix : {"/mirror", "/mirror/", "/mirror///"}) {
        set_base(fakes.backend.url(suffix));
        EXPECT_EQ(endpoint("catalog"), fakes.backend.url("/mirror/catalog"));
        EXPECT_EQ(call("servers_catalog").json, R"({"content":[],"page":null})");
    }
    EXPECT_EQ(fakes.backend.requests("/mirror/catalog").back().target, "/mirror/catalog?page=0&size=20");
    set_base("");
    EXPECT_EQ(endpoint("catalog"), fakes.backend.url("/api/v1/servers/catalog"));
}

TEST_F(ServersCatalog, AnswersAndFailures) {
    // Missing content becomes an empty list and a missing page becomes null. Items are passed on
    // as they came, whatever their JSON type.
    const std::pair<const char*, const char*> pages[] = {
        {R"({"content":[],"total":3})", R"({"content":[],"page":null})"},
        {R"({"page":{"n":1}})", R"({"content":[],"page":{"n":1}})"},
        {R"({"content":[1,"x",null],"page":null})", R"({"content":[1,"x",null],"page":null})"},
    };
    for (const auto& [reply, result] : pages) {
        fakes.catalogue("catalog", Reply::json(reply));
        EXPECT_EQ(call("servers_catalog").json, result) << reply;
    }
    // Null content is refused although missing content is accepted. A repeated key and a top-level
    // array are refused as well.
    for (const char* reply : {R"({"content":null})", R"({"content":[],"content":[]})", R"([1])"}) {
        fakes.catalogue("catalog", Reply::json(reply));
        EXPECT_TRUE(call("servers_catalog").error_text().starts_with(
            "Failed to parse servers: catalogue response (HTTP 200 OK): "))
            << reply;
    }
    // Details have no required shape: an object, an array, a string and null come back unchanged.
    for (const char* any : {R"({"a":1})", "[2]", R"("text")", "null"}) {
        fakes.catalogue("catalog/x", Reply::json(any));
        EXPECT_EQ(call("server_details", R"({"id":"x"})").json, any);
    }
    fakes.catalogue("catalog/x/rules", Reply::json(R"({"rules":[]})"));
    EXPECT_EQ(call("server_rules", R"({"id":"x"})").error_text(),
              "Failed to parse servers: rules response (HTTP 200 OK): invalid type: map, expected a sequence | body: "
              "{\"rules\":[]}");
    // Registering a path again replaces its earlier answer.
    fakes.catalogue("catalog/x/rules", Reply::json("[]"));
    EXPECT_EQ(call("server_rules", R"({"id":"x"})").json, "[]");

    fakes.catalogue("catalog/y", Reply::status(404, "no such server"));
    EXPECT_EQ(call("server_details", R"({"id":"y"})").error_text(),
              "servers: details failed: HTTP 404 Not Found — no such server");

    // 503 then 200: one retry a second later.
    fakes.catalogue("catalog", {Reply::status(503), Reply::json(R"({"content":[7]})")});
    // Earlier loops already requested this path, so the new requests are counted from here.
    const auto before = fakes.catalogue_requests("catalog").size();
    EXPECT_EQ(call("servers_catalog").json, R"({"content":[7],"page":null})");
    const auto sent = fakes.catalogue_requests("catalog");
    ASSERT_EQ(sent.size(), before + 2);
    // The bound sits below the one-second delay to leave room for timing differences.
    EXPECT_GE(sent.back().received - sent[before].received, std::chrono::milliseconds(900));

    fakes.catalogue("catalog/z/rules", Reply::status(502, "bad"));
    EXPECT_EQ(call("server_rules", R"({"id":"z"})").error_text(), "servers: rules failed: HTTP 502 Bad Gateway — bad");
    // A 502 is retried once as well; when the second try fails too, its status is what the error
    // reports.
    EXPECT_EQ(fakes.catalogue_requests("catalog/z/rules").size(), 2u);
    fakes.catalogue("catalog/z/rules", Reply::reset());
    // Only the start of the text is compared, since the rest describes the transport failure.
    EXPECT_TRUE(call("server_rules", R"({"id":"z"})")
                    .error_text()
                    .starts_with(fmt::format("servers: rules: request to {} failed after 2 attempts: ",
                                             fakes.backend.url("/api/v1/servers/catalog/z/rules"))));
}

}  // namespace
}  // namespace wrenfold::servers_catalog
