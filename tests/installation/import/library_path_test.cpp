/*
 * Runs url_to_library_path over a table of URLs and compares each result with a relative path or
 * std::nullopt. An accepted URL gives the part after its host, so port, query and fragment do not
 * reach the path.
 */
#include <gtest/gtest.h>

#include "installation/import/library_path.hpp"

namespace wrenfold::installation::import::common {
namespace {

TEST(LibraryPath, MavenPathsOfHttpUrlsAndNothingThatCouldLeaveTheFolder) {
    struct Case {
        std::string_view url;
        std::optional<std::string> path;
    };
    using namespace std::string_literals;
    // Escapes are not decoded: %20 stays in the path, while %2e and %2F, which hide a dot or a
    // slash, make the result empty.
    const Case cases[] = {
        {"https://libraries.example/com/example/lib/1.0/lib-1.0.jar", "com/example/lib/1.0/lib-1.0.jar"},
        {"http://h:8080/a/b.jar", "a/b.jar"},
        {"https://h/a/b.jar?sig=1#frag", "a/b.jar"},
        {"https://h/a/b%20c.jar", "a/b%20c.jar"},
        {"HTTPS://h/a/b.jar", std::nullopt},
        {"ftp://h/a/b.jar", std::nullopt},
        {"https://h", std::nullopt},
        {"https://h/", std::nullopt},
        {"https://h/?q", std::nullopt},
        {"https://h/a//b.jar", std::nullopt},
        {"https://h/a/./b.jar", std::nullopt},
        {"https://h/a/../../b.jar", std::nullopt},
        {"https://h/..", std::nullopt},
        {"https://h/a\\b.jar", std::nullopt},
        {"https://h/a/%2e%2e/b.jar", std::nullopt},
        {"https://h/a%2Fb.jar", std::nullopt},
        {"https://h/a/b.jar/", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(url_to_library_path(c.url), c.path) << c.url;
    // The s suffix keeps the NUL inside the string; a plain literal would end there and test
    // another URL.
    EXPECT_EQ(url_to_library_path("https://h/a\0b.jar"s), std::nullopt);
}

}  // namespace
}  // namespace wrenfold::installation::import::common
