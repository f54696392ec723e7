/*
 * Embeds this source file in the test binary and compares the bytes with the file on disk.
 */
#include "platform/incbin.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

// This very file, linked in by the assembler.
WRENFOLD_INCBIN(wrenfold_incbin_test_self, __FILE__)

namespace wrenfold {
namespace {

TEST(Incbin, BytesAreTheFileAsItIs) {
    const auto bytes = WRENFOLD_INCBIN_BYTES(wrenfold_incbin_test_self);
    const std::string on_disk = testing::read_file(__FILE__);
    // Two empty strings would compare equal and prove nothing.
    ASSERT_FALSE(on_disk.empty());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), on_disk);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % 16, 0u);
}

}  // namespace
}  // namespace wrenfold
