/*
 * Tests how a player head is cut from a skin picture and how pictures are cached. The RenderHead
 * tests paint skins pixel by pixel, send them through render_head as PNG and compare the decoded
 * result. The cache tests set file times with age() and run deliver_cached with fetchers that
 * answer or fail, checking which copy is returned, what is stored and what is logged. The last
 * test covers forgetting one player's files and remembered lookup.
 */
#include "api/skin/head.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "api/skin/skin.hpp"
#include "config/folders.hpp"
#include "platform/image/decode.hpp"
#include "platform/image/encode.hpp"
#include "platform/image/ops.hpp"
#include "platform/uuid.hpp"
#include "skins/texture_cache.hpp"
#include "support/http/run.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::api::skin {
namespace {

namespace fs = std::filesystem;
using image::Rgba;
using Pixel = std::array<std::uint8_t, 4>;

// All bytes are zero, so untouched pixels are fully transparent, which the hat tests rely on. The
// cast makes the size computation run in size_t.
Rgba blank(int w, int h) {
    return Rgba{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 0)};
}
// Pixels lie row by row with four bytes each: (1, 1) in a picture 64 wide starts at byte (64 + 1)
// * 4 = 260. There is no range check, so the coordinates must lie inside the picture.
void put(Rgba& p, int x, int y, Pixel c) {
    std::copy(c.begin(), c.end(), p.pixels.begin() + (y * p.width + x) * 4);
}
Pixel at(const Rgba& p, int x, int y) {
    Pixel c;
    std::copy_n(p.pixels.begin() + (y * p.width + x) * 4, 4, c.begin());
    return c;
}
std::string png(const Rgba& p) {
    const auto bytes = image::encode_png(p);
    return std::string(bytes.begin(), bytes.end());
}
// Encodes and decodes around the call, so comparisons are made on pixels and do not depend on how
// the PNG was compressed.
Rgba head_of(const Rgba& skin, std::uint32_t size) {
    const std::string out = render_head(png(skin), size);
    return image::decode(std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
}

// A skin whose face pixels are all distinct and opaque.
Rgba faced_skin(int w, int h) {
    Rgba skin = blank(w, h);
    // The face is the square from 8 to 15 both ways. For smaller skins the loop stops at the edge,
    // and colours reach at most 150, well within a byte.
    for (int y = 8; y < std::min(16, h); ++y)
        for (int x = 8; x < std::min(16, w); ++x)
            put(skin, x, y, {static_cast<std::uint8_t>(x * 10), static_cast<std::uint8_t>(y * 10), 7, 255});
    return skin;
}

TEST(RenderHead, HatLayerBlendsInSinglePrecision) {
    Rgba skin = faced_skin(64, 64);
    put(skin, 8, 8, {0, 0, 255, 255});
    put(skin, 40, 8, {255, 0, 0, 128});    // blended
    put(skin, 41, 8, {1, 2, 3, 0});        // leaves the face
    put(skin, 42, 8, {9, 8, 7, 255});      // replaces it
    const Rgba head = head_of(skin, 8);
    // The hat pixel (40, 8) lies over the face pixel (8, 8). With alpha 128/255 red gets 128 and
    // blue keeps 127. Exact arithmetic would give an alpha of 255; the expected 254 holds the
    // result to single-precision rounding.
    EXPECT_EQ(at(head, 0, 0), (Pixel{128, 0, 127, 254}));
    EXPECT_EQ(at(head, 1, 0), (Pixel{90, 80, 7, 255}));
    EXPECT_EQ(at(head, 2, 0), (Pixel{9, 8, 7, 255}));
}

TEST(RenderHead, RectanglesAreFixedAndClampedToTheSkin) {
    // 64×32 renders as a 64×64 skin with the same top half.
    Rgba tall = faced_skin(64, 64), short_skin = faced_skin(64, 32);
    put(tall, 44, 12, {5, 5, 5, 255});
    put(short_skin, 44, 12, {5, 5, 5, 255});
    // Paints rows the short skin does not have, so equal heads show that the lower half plays no
    // part.
    for (int y = 32; y < 64; ++y) put(tall, 0, y, {1, 1, 1, 255});
    EXPECT_EQ(head_of(tall, 64).pixels, head_of(short_skin, 64).pixels);

    // 8 pixels wide: no face at all, a transparent picture of the size.
    EXPECT_EQ(head_of(blank(8, 64), 16).pixels, std::vector<std::uint8_t>(16 * 16 * 4, 0));

    // 40 wide: the face without a hat.
    const Rgba narrow = faced_skin(40, 64);
    // The hat would start at column 40, again just past the edge. At size 8 the head is the face
    // unscaled, so a plain crop is the expected picture.
    EXPECT_EQ(head_of(narrow, 8).pixels, image::crop(narrow, 8, 8, 8, 8).pixels);

    // 44 wide: only the four hat columns that exist, on the face's left four.
    Rgba partial = faced_skin(44, 64);
    // Row 9 of the skin is row 1 of the head, and columns 40 to 43 cover head columns 0 to 3.
    for (int x = 40; x < 44; ++x) put(partial, x, 9, {200, 100, 50, 255});
    const Rgba head = head_of(partial, 8);
    for (int x = 0; x < 8; ++x)
        EXPECT_EQ(at(head, x, 1), (x < 4 ? Pixel{200, 100, 50, 255} : at(partial, 8 + x, 9))) << x;
}

TEST(RenderHead, ScalesByWholeBlocksAndBadBytesGiveTheDecoderMessage) {
    const Rgba skin = faced_skin(64, 64);
    const Rgba big = head_of(skin, 64);
    ASSERT_EQ(big.width, 64);
    // At size 64 each face pixel fills an 8 by 8 block with no smoothing: output x = 17 comes from
    // skin column 8 + 17 / 8 = 10.
    for (int y = 0; y < 64; ++y)
        for (int x = 0; x < 64; ++x) ASSERT_EQ(at(big, x, y), at(skin, 8 + x / 8, 8 + y / 8)) << x << "," << y;
    EXPECT_EQ(head_of(skin, 8).pixels, image::crop(skin, 8, 8, 8, 8).pixels);
    EXPECT_EQ(head_of(skin, 2).width, 8);      // clamped up
    // No size given means 64, and larger requests are capped at 512.
    EXPECT_EQ(head_size(std::nullopt), 64u);
    EXPECT_EQ(head_size(9000), 512u);
    EXPECT_THROW(render_head("not a picture", 64), image::DecodeError);
}

// Moves both file times back by the given seconds; a negative value puts them in the future. A
// failed ASSERT leaves this helper but not the test that called it.
void age(const fs::path& file, std::int64_t seconds) {
    timespec times[2];
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

TEST(HeadCache, FreshForFewerThanADayAndNeverFromTheFuture) {
    testing::TempDir dir("head-cache");
    const fs::path file = dir / "a_64.png";
    // A file that does not exist is not fresh, and asking is no error.
    EXPECT_FALSE(head_cache_is_fresh(file));
    testing::write_file(file, "x");
    const struct {
        std::int64_t age;
        // The limit itself is already stale: 86399 seconds pass, 86400 do not. A time in the
        // future is refused, or a wrong clock could keep a file fresh for long.
        bool fresh;
    } cases[] = {{0, true}, {86399, true}, {86400, false}, {-3600, false}};
    for (const auto& c : cases) {
        age(file, c.age);
        EXPECT_EQ(head_cache_is_fresh(file), c.fresh) << c.age;
    }
}

class CachedDelivery : public ::testing::Test {
  protected:
    // A random id keeps the cache file of one test apart from those of others. It must be declared
    // before head_, whose initialiser uses it.
    std::string id_ = Uuid::random().to_string();
    std::optional<fs::path> head_ = head_cache_path(id_, 64);
    int fetches_ = 0;

    // The fetcher keeps its own copy of the bytes. The counter rises when the coroutine runs, so a
    // fetcher that is passed but not awaited is not counted.
    CachedFetch answering(std::string bytes) {
        return [this, bytes]() -> boost::asio::awaitable<std::string> {
            ++fetches_;
            co_return bytes;
        };
    }
    CachedFetch failing() {
        return [this]() -> boost::asio::awaitable<std::string> {
            ++fetches_;
            throw Error("fetch failed");
            // Not reached, but it makes the lambda a coroutine, so the error is raised when the
            // fetch is awaited and not when it is called.
            co_return std::string();
        };
    }
    std::string deliver(std::optional<fs::path> file, CachedFetch fetch, CachedKind kind = CachedKind::Head) {
        return testing::http::run(deliver_cached(std::move(file), std::move(fetch), kind, "player head"));
    }
};

TEST_F(CachedDelivery, FreshFileIsAnsweredAStaleOneOnlyWhenFetchingFails) {
    ASSERT_TRUE(head_);
    EXPECT_EQ(deliver(head_, answering("v1")), "v1");
    EXPECT_EQ(testing::read_file(*head_), "v1");
    EXPECT_EQ(deliver(head_, answering("v2")), "v1");
    // The second fetcher was not run: the fresh file answered.
    EXPECT_EQ(fetches_, 1);

    age(*head_, 86400);
    EXPECT_EQ(deliver(head_, failing()), "v1");  // stale fallback
    // The fallback just before did not renew the file's age, or this call would still have
    // answered "v1".
    EXPECT_EQ(deliver(head_, answering("v2")), "v2");
    EXPECT_EQ(testing::read_file(*head_), "v2");
    // Nothing but the file itself is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(head_->parent_path()), fs::directory_iterator()),
              std::count_if(fs::directory_iterator(head_->parent_path()), fs::directory_iterator(),
                            [](const auto& e) { return e.path().extension() == ".png"; }));

    fs::remove(*head_);
    try {
        deliver(head_, failing());
        ADD_FAILURE() << "delivered";
    } catch (const Error& e) {
        // With no file to fall back on, the fetch error reaches the caller unchanged.
        EXPECT_STREQ(e.what(), "fetch failed");
    }
}

TEST_F(CachedDelivery, IdsThatAreNoPlainIdentifierNeverTouchTheCache) {
    // An underscore is refused as well; in the file names it separates the id from the size, as in
    // id_64.png.
    for (const char* id : {"", "a/b", "a.b", "../x", "a_b"}) EXPECT_FALSE(head_cache_path(id, 64)) << id;
    // Without a path there is nothing to read or store, so both calls fetch.
    EXPECT_EQ(deliver(std::nullopt, answering("x")), "x");
    EXPECT_EQ(deliver(std::nullopt, answering("x")), "x");
    EXPECT_EQ(fetches_, 2);
}

TEST_F(CachedDelivery, AFailedStoreIsLoggedAndChangesNothing) {
    // A file where the textures folder should be.
    testing::TempDir dir("texture-store");
    const fs::path blocked = dir / "file" / "x_skin.png";
    testing::write_file(dir / "file", "in the way");
    testing::LogCapture log;
    // Called directly because deliver() fixes the label, and the label starts each log line.
    EXPECT_EQ(testing::http::run(deliver_cached(blocked, answering("tex"), CachedKind::Texture, "skin texture")), "tex");
    EXPECT_EQ(log.matching("skin texture: create dir failed: ").size(), 1u);
    EXPECT_EQ(log.matching("skin texture: cache write failed: ").size(), 1u);
    EXPECT_EQ(testing::http::run(deliver_cached(blocked, answering("h"), CachedKind::Head, "account head")), "h");
    EXPECT_EQ(log.matching("account head: create dir failed: ").size(), 1u);
    // The two kinds differ: a texture logs the failed folder and the failed write, a head just the
    // folder. Both still return the fetched bytes.
    EXPECT_EQ(log.matching("account head: cache write failed: ").size(), 0u);
}

TEST(ForgetCachedTextures, RemovesTheIdsFilesAndItsRememberedLookupOnly) {
    const fs::path heads = config::folders::FILE_UTIL->launcher_dir / "cache" / "heads";
    const std::string id = "abc" + Uuid::random().to_string().substr(0, 8);
    // The middle name belongs to another id that merely begins with this one. It must survive, so
    // a match on the prefix without the underscore would be wrong.
    for (const auto& name : {id + "_64.png", id + "d_64.png", id + "_128.png"}) testing::write_file(heads / name, "h");
    testing::write_file(skins::texture_cache_path(id, "skin"), "s");
    // Remembered lookups are keyed in lower case, while the call below passes "Steve". Each lock
    // here ends with its statement, before that call needs the cache.
    PROFILE_CACHE.lock()->entries["steve"] = CacheEntry{std::nullopt, std::chrono::steady_clock::now()};
    PROFILE_CACHE.lock()->entries["alex"] = CacheEntry{std::nullopt, std::chrono::steady_clock::now()};

    forget_cached_textures(id, "Steve");
    EXPECT_FALSE(fs::exists(heads / (id + "_64.png")));
    EXPECT_FALSE(fs::exists(heads / (id + "_128.png")));
    EXPECT_FALSE(fs::exists(skins::texture_cache_path(id, "skin")));
    EXPECT_TRUE(fs::exists(heads / (id + "d_64.png")));
    EXPECT_EQ(PROFILE_CACHE.lock()->entries.count("steve"), 0u);

    forget_cached_textures("no-such-id", std::nullopt);  // no folders touched, nothing remembered forgotten
    EXPECT_EQ(PROFILE_CACHE.lock()->entries.count("alex"), 1u);
    // The lookup cache is shared by the whole process, so the entry is taken out again for later
    // tests.
    PROFILE_CACHE.lock()->entries.erase("alex");
}

}  // namespace
}  // namespace wrenfold::api::skin
