/*
 * Checks which pages a search cache keeps, how search parameters become its 64-bit keys, and how a
 * source name picks a provider. The cache tests use small integers as keys and one-mod pages whose
 * id tells which put stored them, so they do not depend on the hashing. The key tests compare
 * against fixed values first, then against a base search changed in one respect at a time.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modification/provider.hpp"

namespace wrenfold::modification::provider {
namespace {

SearchParams params(std::string_view project_type, std::uint64_t offset, std::uint64_t page_size) {
    SearchParams p;
    p.project_type = project_type;
    p.offset = offset;
    p.page_size = page_size;
    return p;
}

model::ModificationPage page(std::string first_id) {
    model::ModificationPage p;
    p.mods.emplace_back().id = std::move(first_id);
    return p;
}

// Reads the front mod without checking for an empty list, so cached pages need at least one mod,
// as page() gives them.
std::string id_at(const SearchCache& cache, std::uint64_t key) {
    const auto hit = cache.get(key);
    return hit ? hit->mods.front().id : "(miss)";
}

TEST(SearchCache, FirstInFirstOutWhateverWasLookedUp) {
    SearchCache cache;
    for (std::uint64_t k = 1; k <= 64; ++k) cache.put(k, page("p" + std::to_string(k)));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(id_at(cache, 1), "p1");  // a hit does not make it younger

    // Storing a key again replaces its page in its old place and evicts nothing.
    cache.put(2, page("p2-again"));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(id_at(cache, 1), "p1");
    EXPECT_EQ(id_at(cache, 2), "p2-again");

    // Key 65 is one more than the cache holds, so the oldest goes. Evicting by last use would drop
    // key 3 here, since 1 and 2 were both just read.
    cache.put(65, page("p65"));
    EXPECT_EQ(cache.size(), 64u);
    EXPECT_EQ(id_at(cache, 1), "(miss)");
    EXPECT_EQ(id_at(cache, 2), "p2-again");
    EXPECT_EQ(id_at(cache, 65), "p65");

    // The re-put key kept its age: it goes next.
    cache.put(66, page("p66"));
    EXPECT_EQ(id_at(cache, 2), "(miss)");
    EXPECT_EQ(id_at(cache, 3), "p3");
}

TEST(CacheKey, MatchesIndependentlyComputedKeys) {
    SearchParams modrinth = params("mod", 0, 20);
    modrinth.game_version = "1.20.1";
    modrinth.sort = "downloads";
    modrinth.categories = {"adventure"};
    // A fixed value also catches a change to the hashing that stays consistent with itself.
    EXPECT_EQ(cache_key("modrinth", modrinth), 0x4cd51c0378d99919ull);

    SearchParams plain = params("mod", 0, 20);
    EXPECT_EQ(cache_key("curseforge", plain), 0xff53b30452fd05adull);
    plain.query = "";
    EXPECT_EQ(cache_key("curseforge", plain), 0x2d00c321a3a13ca1ull);
}

TEST(CacheKey, EveryParameterAndItsPlaceCounts) {
    SearchParams base = params("mod", 0, 20);
    base.categories = {"adventure", "magic"};
    const auto key = [](std::string_view provider, const SearchParams& p) { return cache_key(provider, p); };
    const std::uint64_t k = key("modrinth", base);
    // Without a repeatable key, the inequality checks below would prove nothing.
    EXPECT_EQ(key("modrinth", base), k);

    std::vector<std::pair<std::string, SearchParams>> variants;
    // Changes a fresh copy of base, so no variant carries over an earlier one's change.
    const auto vary = [&](std::string what, auto change) {
        SearchParams p = base;
        change(p);
        variants.emplace_back(std::move(what), p);
    };
    vary("offset", [](SearchParams& p) { p.offset = 20; });
    vary("page size", [](SearchParams& p) { p.page_size = 21; });
    vary("empty query", [](SearchParams& p) { p.query = ""; });
    vary("empty sort", [](SearchParams& p) { p.sort = ""; });
    vary("categories swapped", [](SearchParams& p) { p.categories = {"magic", "adventure"}; });
    vary("category moved to excluded", [](SearchParams& p) {
        p.categories = {"adventure"};
        p.excluded_categories = {"magic"};
    });
    // Joined, "adventure" and "magic" give these same characters, so the key must also reflect
    // where one category ends.
    vary("two categories run together", [](SearchParams& p) { p.categories = {"adventuremagic"}; });
    vary("project type", [](SearchParams& p) { p.project_type = "modpack"; });
    for (const auto& [what, p] : variants) EXPECT_NE(key("modrinth", p), k) << what;
    EXPECT_NE(key("curseforge", base), k);
}

TEST(ProviderFor, SourcesAreMatchedExactly) {
    EXPECT_EQ(provider_for("modrinth").id(), "modrinth");
    EXPECT_EQ(provider_for("curseforge").id(), "curseforge");
    for (const std::string source : {"Modrinth", "CURSEFORGE", " modrinth", "modrinth ", ""}) {
        try {
            provider_for(source);
            ADD_FAILURE() << source;
        } catch (const std::exception& e) {
            // The message repeats the source unaltered, including case and outer spaces.
            EXPECT_EQ(std::string(e.what()), "Unknown source: " + source);
        }
    }
}

}  // namespace
}  // namespace wrenfold::modification::provider
