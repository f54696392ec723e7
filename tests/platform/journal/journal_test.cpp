#include "platform/journal/journal.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/record_holder.hpp"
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

// The other process of RecordHolder: writes its record, then waits to be killed.
TEST(JournalChild, DISABLED_HoldsARecordUntilKilled) {
    const char* root = std::getenv(testing::kRecordRootVariable);
    const char* kind = std::getenv(testing::kRecordKindVariable);
    const char* text = std::getenv(testing::kRecordTextVariable);
    if (!root || !kind || !text) GTEST_SKIP() << "run by RecordHolder only";
    const Entry entry = Entry::begin_text(root, kind, text);
    for (;;) ::pause();
}

// The state in /proc/<pid>/stat, or 0 when the process is gone.
char state_of(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return 0;
    return line[line.rfind(')') + 2];
}

// A record another launcher writes while it runs (on a file system that
// takes no launcher lock, both run at once) is no leftover: only once its
// process is gone, dead or a zombie, is its operation one cut short. A name
// that says another boot or a process started at another time is of a
// process that is gone too.
TEST(Journal, ARecordOfAnotherProcessIsALeftoverOnlyOnceThatProcessIsGone) {
    testing::TempDir tmp("journal");
    const fs::path root = tmp / "records";
    fs::create_directories(root);
    testing::RecordHolder other(root, "run", R"({"name":"other","done":1})", tmp.path());
    ASSERT_GT(other.pid(), 0);
    fs::path written;
    ASSERT_TRUE(testing::eventually([&] {
        for (const auto& e : fs::directory_iterator(root))
            if (e.path().filename().string().starts_with("run-") && e.path().extension() == ".json")
                written = e.path();
        return !written.empty();
    }));
    EXPECT_EQ(read<Step>(written), (Step{"other", 1}));
    // "run-<random>.<boot>-<pid>-<start>.json"
    const std::string name = written.filename().string();
    const std::string owner = name.substr(name.find('.') + 1, name.size() - name.find('.') - 1 - 5);
    const std::string boot = owner.substr(0, owner.find('-'));
    const std::string pid = std::to_string(other.pid());
    ASSERT_EQ(owner.substr(0, owner.rfind('-')), boot + "-" + pid) << name;
    const std::string start = owner.substr(owner.rfind('-') + 1);
    const std::string other_boot(boot.size(), boot.front() == 'f' ? 'e' : 'f');
    const fs::path before_a_reboot = root / ("run-1." + other_boot + "-" + pid + "-" + start + ".json");
    const fs::path of_an_earlier_process = root / ("run-2." + boot + "-" + pid + "-" + start + "1.json");
    write_file(before_a_reboot, "{}");
    write_file(of_an_earlier_process, "{}");
    const std::vector<fs::path> gone = {before_a_reboot, of_an_earlier_process};

    EXPECT_EQ(leftovers(root, "run"), gone) << "the running process's record was taken";
    other.kill();
    ASSERT_TRUE(testing::eventually([&] { return state_of(other.pid()) == 'Z'; }));
    std::vector<fs::path> all = gone;
    all.push_back(written);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(leftovers(root, "run"), all);
    other.reap();
    EXPECT_EQ(leftovers(root, "run"), all);
}

}  // namespace
}  // namespace wrenfold::journal
