#include "platform/crash_report/scrub.hpp"

#include <gtest/gtest.h>

namespace wrenfold::crash_report {
namespace {

struct Case {
    const char* input;
    const char* expected;
};

TEST(CrashReportScrub, RemovesSecretsAndKeepsTheRest) {
    const Case cases[] = {
        // Keyed values, in query, header and JSON forms.
        {"GET /auth?access_token=abc123&x=1 failed", "GET /auth?access_token=[Filtered]&x=1 failed"},
        {"refresh_token=M.C5_BAY.-CRz!xyz", "refresh_token=[Filtered]"},
        {R"({"accessToken":"eyJraWQ","name":"Steve"})", R"({"accessToken":"[Filtered]","name":"Steve"})"},
        {R"(body {\"refreshToken\":\"opaque\"})", R"(body {\"refreshToken\":\"[Filtered]\"})"},
        {"password: hunter2, user: steve", "password: [Filtered], user: steve"},
        {"x-api-key: 123abc", "x-api-key: [Filtered]"},
        {"client_secret = s3cr3t;", "client_secret = [Filtered];"},
        {"Cookie: session=abc", "Cookie: [Filtered]"},
        {"modrinth_api_key='mrp_xyz'", "modrinth_api_key='[Filtered]'"},
        // Bearer credentials, with and without a header name.
        {"Authorization: Bearer abc.def.ghi", "Authorization: Bearer [Filtered]"},
        {"authorization: Basic dXNlcjpwYXNz", "authorization: Basic [Filtered]"},
        {"sent bearer  tok_123 to the server", "sent bearer  [Filtered] to the server"},
        // OAuth codes only as parameters.
        {"http://127.0.0.1:3000/?code=M.C507_abc&state=1", "http://127.0.0.1:3000/?code=[Filtered]&state=1"},
        {"exit code: 1", "exit code: 1"},
        // JSON web tokens anywhere.
        {"token rejected: eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl end",
         "token rejected: [Filtered] end"},
        // URL credentials.
        {"proxy http://bob:pa55@proxy.local:8080/ refused",
         "proxy http://[Filtered]@proxy.local:8080/ refused"},
        {"https://key@o1.ingest.example/42", "https://[Filtered]@o1.ingest.example/42"},
        {"mail steve@example.com", "mail steve@example.com"},
        // Nothing secret: unchanged.
        {"Downloaded 12 files to /home/steve/.minecraft", "Downloaded 12 files to /home/steve/.minecraft"},
        {"tokens: 5", "tokens: 5"},
        {"", ""},
        {"token", "token"},
        {"token=", "token="},
        {"password=\"unterminated", "password=\"[Filtered]"},
    };
    for (const auto& c : cases) EXPECT_EQ(scrub(c.input), c.expected) << "input: " << c.input;
}

TEST(CrashReportScrub, LongInputDoesNotExhaustTheStack) {
    const std::string long_value(1'000'000, 'a');
    EXPECT_EQ(scrub("token=" + long_value), "token=[Filtered]");
    EXPECT_EQ(scrub(long_value), long_value);
}

}  // namespace
}  // namespace wrenfold::crash_report
