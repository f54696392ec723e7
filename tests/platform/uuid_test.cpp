/*
 * Checks which spellings Uuid::parse accepts, that they are written back in one lower-case
 * hyphenated form, and that random values carry the version 4 marks.
 */
#include <gtest/gtest.h>

#include "platform/uuid.hpp"

namespace wrenfold {
namespace {

TEST(Uuid, ReadsEveryAcceptedFormAndWritesOne) {
    const std::string canonical = "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10";
    for (const char* text : {"5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10", "5F1C9A3E-2B7D-4E61-9C08-7A3D2E4F6B10",
                             "5f1c9a3e2b7d4e619c087a3d2e4f6b10", "{5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10}",
                             "{5f1c9a3e2b7d4e619c087a3d2e4f6b10}", "urn:uuid:5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10",
                             "URN:UUID:5f1c9a3e2b7d4e619c087a3d2e4f6b10"}) {
        const auto u = Uuid::parse(text);
        ASSERT_TRUE(u) << text;
        EXPECT_EQ(u->to_string(), canonical);
    }
}

TEST(Uuid, RefusesOtherText) {
    // Among these are lengths one digit off, hyphens in some places only, an unclosed brace, a
    // letter that is no hex digit, and the urn prefix combined with braces.
    for (const char* text : {"", "{}", "urn:uuid:", "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b1",
                             "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b100", "5f1c9a3e2b7d-4e61-9c08-7a3d2e4f6b10",
                             "{5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10", "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b1g",
                             "urn:uuid:{5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10}", " 5f1c9a3e2b7d4e619c087a3d2e4f6b10"})
        EXPECT_FALSE(Uuid::parse(text)) << text;
}

TEST(Uuid, RandomIsVersionFour) {
    const Uuid u = Uuid::random();
    // The version is the high half of byte 6; the variant is the top two bits of byte 8, binary
    // 10.
    EXPECT_EQ(u.bytes[6] >> 4, 4);
    EXPECT_EQ(u.bytes[8] >> 6, 2);
    EXPECT_NE(u, Uuid::random());
}

}  // namespace
}  // namespace wrenfold
