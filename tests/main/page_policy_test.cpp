#include "main/page_policy.hpp"

#include <gtest/gtest.h>

#include "config/origins.hpp"

namespace wrenfold::main {
namespace {

namespace origins = config::origins;

// The img-src directive's sources.
std::string image_sources(const std::string& policy) {
    const auto start = policy.find("img-src ");
    if (start == std::string::npos) return {};
    return policy.substr(start + 8, policy.find(';', start) - start - 8);
}

TEST(PagePolicy, ShowsPicturesFromTheProvidersImageHostsOfTheOriginsTable) {
    origins::reset();
    const auto images = image_sources(page_content_security_policy());
    EXPECT_EQ(images, "'self' data: http://127.0.0.1:* https://cdn.modrinth.com https://media.forgecdn.net "
                      "https://edge.forgecdn.net");

    // A test's stand-in takes the host's place; an origin that would end the
    // directive never reaches the policy.
    origins::replace("modrinth_cdn", "http://127.0.0.2:8123");
    origins::replace("curseforge_media", "https://a.example; script-src *");
    origins::replace("curseforge_cdn", std::nullopt);
    const auto policy = page_content_security_policy();
    EXPECT_EQ(image_sources(policy), "'self' data: http://127.0.0.1:* http://127.0.0.2:8123");
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos);
    EXPECT_EQ(policy.find("script-src *"), std::string::npos);
    origins::reset();
}

}  // namespace
}  // namespace wrenfold::main
