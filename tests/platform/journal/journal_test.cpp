#include "platform/journal/journal.hpp"

#include <gtest/gtest.h>

#include "support/small_disk.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::journal {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

struct Step {
    std::string name;
    int done = 0;

    static constexpr std::string_view json_name = "Step";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&Step::name>("name").required(), json::field<&Step::done>("done"));
    }
    friend bool operator==(const Step&, const Step&) = default;
};

TEST(Journal, ARecordLivesFromBeginToFinishAndIsALeftoverOnlyOnceItsOwnerIsGone) {
    testing::TempDir tmp("journal");
    const fs::path root = tmp / "records";
    fs::path left;
    {
        Entry entry = Entry::begin(root, "restore", Step{"a", 0});
        EXPECT_TRUE(fs::is_regular_file(entry.path()));
        EXPECT_EQ(entry.path().filename().string().rfind("restore-", 0), 0u);
        // Held by this process: nothing recovers it under its feet.
        EXPECT_TRUE(leftovers(root, "restore").empty());
        entry.update(Step{"a", 2});
        left = entry.path();
        // Dropped without finish(), as a kill would leave it.
    }
    EXPECT_EQ(leftovers(root, "restore"), std::vector<fs::path>{left});
    EXPECT_TRUE(leftovers(root, "import").empty());
    EXPECT_EQ(read<Step>(left), (Step{"a", 2}));
    remove_record(left);
    EXPECT_FALSE(fs::exists(left));

    Entry done = Entry::begin(root, "restore", Step{"b", 1});
    done.finish();
    EXPECT_FALSE(fs::exists(done.path()));
}

TEST(Journal, UnreadableRecordsReadAsNone) {
    testing::TempDir tmp("journal");
    const fs::path root = tmp.path();
    write_file(root / "restore-big.json", std::string(kMaxRecordBytes + 1, ' '));
    write_file(root / "restore-bad.json", "{\"name\": 3}");
    fs::create_directories(root / "restore-dir.json");
    for (const char* name : {"restore-big.json", "restore-bad.json", "restore-dir.json", "restore-none.json"})
        EXPECT_FALSE(read<Step>(root / name)) << name;
    EXPECT_EQ(leftovers(root, "restore").size(), 3u);
}

TEST(Journal, ARecordTheDiskCannotHoldFailsItsBeginAndLeavesNothing) {
    testing::SmallDisk disk(1);
    if (!disk.mounted()) GTEST_SKIP() << disk.skip_reason();
    const fs::path root = disk / "records";
    fs::create_directories(root);
    disk.fill();
    EXPECT_THROW((void)Entry::begin(root, "import", Step{std::string(8192, 'x'), 0}), Error);
    EXPECT_TRUE(fs::is_empty(root));
}

}  // namespace
}  // namespace wrenfold::journal
