#include "platform/paths/free_space.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/temp_dir.hpp"

namespace wrenfold::paths {
namespace {

TEST(FreeSpace, AFolderNotYetMadeIsAskedAtItsNearestAncestor) {
    testing::TempDir dir("space");
    const std::uint64_t here = available_bytes(dir.path());
    EXPECT_GT(here, 0u);
    EXPECT_LT(here, std::numeric_limits<std::uint64_t>::max());
    const std::uint64_t below = available_bytes(dir.path() / "not" / "made" / "yet");
    // The same file system, asked a moment later: within a few MB of each other.
    EXPECT_NEAR(static_cast<double>(below), static_cast<double>(here), 64.0 * 1024 * 1024);
}

TEST(FreeSpace, AWriteThatCannotFitIsRefusedWithBothSizes) {
    testing::TempDir dir("space");
    EXPECT_NO_THROW(require_free_space(dir.path(), 0, "nothing"));
    EXPECT_NO_THROW(require_free_space(dir.path() / "sub", 4096, "a small file"));
    try {
        require_free_space(dir.path(), std::numeric_limits<std::uint64_t>::max() - 1, "the pack");
        FAIL() << "an impossible size was accepted";
    } catch (const NoSpaceError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Not enough free space in"), std::string::npos) << text;
        EXPECT_NE(text.find("the pack needs 18446744.1 TB"), std::string::npos) << text;
        // Other processes write beside the test, so the free space read again may differ a little.
        const auto now = available_bytes(dir.path());
        const auto gap = e.available() > now ? e.available() - now : now - e.available();
        EXPECT_LT(gap, std::uint64_t{1} << 30) << e.available() << " vs " << now;
    }
}

TEST(FreeSpace, SizesReadInDecimalUnits) {
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},         {999, "999 bytes"},          {1000, "1.0 kB"},
        {3'400'000, "3.4 MB"},  {1'260'000'000, "1.3 GB"},   {999'999, "1.0 MB"},
        {18'446'744'073'709'551'615ull, "18446744.1 TB"},
    };
    for (const auto& [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

}  // namespace
}  // namespace wrenfold::paths
