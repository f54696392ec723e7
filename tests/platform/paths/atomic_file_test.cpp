#include "platform/paths/atomic_file.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "support/temp_dir.hpp"

namespace wrenfold::paths {
namespace {

namespace fs = std::filesystem;

// A document made piece by piece replaces the old one only when every piece
// went out; otherwise the old one stays and no temporary file is left.
TEST(WriteAtomicallyWith, ReplacesOnlyAfterEveryPiece) {
    testing::TempDir dir("atomic-pieces");
    const fs::path doc = dir / "doc.json";
    const fs::path temp = temp_beside(doc);
    testing::write_file(doc, "old");

    EXPECT_EQ(write_atomically_with(
                  doc,
                  [](const AppendPiece& append) {
                      for (const char* piece : {"{\"a\":", "1", "}"})
                          if (const int rc = append(piece); rc != 0) return rc;
                      return 0;
                  },
                  temp),
              0);
    EXPECT_EQ(testing::read_file(doc), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(temp));

    // The producer's own failure, given as an errno or thrown.
    EXPECT_EQ(write_atomically_with(
                  doc,
                  [](const AppendPiece& append) {
                      (void)append("half");
                      return ENOSPC;
                  },
                  temp),
              ENOSPC);
    EXPECT_THROW(write_atomically_with(
                     doc,
                     [](const AppendPiece& append) -> int {
                         (void)append("half");
                         throw std::runtime_error("cannot encode");
                     },
                     temp),
                 std::runtime_error);
    EXPECT_EQ(testing::read_file(doc), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(temp));
}

}  // namespace
}  // namespace wrenfold::paths
