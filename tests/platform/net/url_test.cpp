#include "platform/net/url.hpp"

#include <gtest/gtest.h>

namespace wrenfold::net {
namespace {

TEST(HttpUrl, QueryAndResolution) {
    const struct {
        std::string url, expected;
    } queries[] = {
        {"http://h/p", "http://h/p?q=a+b%26c"},
        {"http://h/p?x=1", "http://h/p?x=1&q=a+b%26c"},
        {"http://h/p?", "http://h/p?q=a+b%26c"},
        {"http://h/p?x=1#frag", "http://h/p?x=1&q=a+b%26c#frag"},
    };
    for (const auto& c : queries) EXPECT_EQ(append_query(c.url, {{"q", "a b&c"}}), c.expected);
    EXPECT_EQ(Url::parse("HTTPS://Example.COM/a").origin(), "https://example.com:443");
    EXPECT_EQ(Url::parse("http://h:81/a/b").resolve("../c").text(), "http://h:81/c");
}

TEST(HttpUrl, RedactionRemovesUserInfoAlsoWhereTheAddressDoesNotParse) {
    const struct {
        const char* url;
        const char* shown;
    } cases[] = {
        {"https://user:pw@host:1/p?q@x", "https://host:1/p?q@x"},
        {"https://user@host/p", "https://host/p"},
        {"https://u:p@ss@host/p", "https://host/p"},
        // A password with a delimiter in it: no parser finds the host, the text still holds the secret.
        {"https://user:pa/ss@mirror.example/maven", "https://mirror.example/maven"},
        {"https://user:pa?ss@mirror.example/maven", "https://mirror.example/maven"},
        {"https://user:pa#ss@mirror.example:8443", "https://mirror.example:8443"},
        {"https://user:12/a@b/c@mirror.example/x", "https://mirror.example/x"},
        // An "@" of a path or a query is no user info.
        {"https://host/p@x", "https://host/p@x"},
        {"https://registry.example/@scope/pkg", "https://registry.example/@scope/pkg"},
        {"https://api.example/users?mail=a@b.example", "https://api.example/users?mail=a@b.example"},
        {"not a url", "not a url"},
    };
    for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace wrenfold::net
