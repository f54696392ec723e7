// How many processors the process may use: its affinity mask, lowered by a
// cgroup v2 CPU quota on its group or one above it.
#include <gtest/gtest.h>

#include <sched.h>

#include <map>
#include <optional>
#include <string>

#include "platform/sysinfo/processors.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::sysinfo {
namespace {

using testing::TempDir;
using testing::write_file;

// The expected count is the smaller of the mask and the quota divided by its period, rounded up:
// 250000 / 100000 is 2.5 and gives 3. A cpu.max that does not parse as two positive numbers counts
// as no limit, and the result is at least 1 even for a mask of none.
TEST(SysinfoUsableProcessors, TightestQuotaOfTheGroupAndThoseAboveLowersTheMask) {
    // Far more digits than an integer type holds; the case that uses it expects the quota to be
    // ignored, not wrapped to a small number.
    const std::string big(5000, '1');
    const struct {
        const char* name;
        std::optional<std::string> cgroup;  // /proc/self/cgroup; nothing: no such file
        // The cgroup.controllers entry makes the directory look like a v2 mount. Two cases lack
        // it: in one the v2 tree sits under unified and its quota counts, in the other a cpu.max
        // in the older tree is ignored.
        std::map<std::string, std::string> files;  // under sys/fs/cgroup
        unsigned allowed;
        unsigned usable;
    } cases[] = {
        {"no cgroup file", std::nullopt, {{"cgroup.controllers", ""}}, 6, 6},
        {"no cpu.max", "0::/app\n", {{"cgroup.controllers", ""}}, 6, 6},
        {"unlimited", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "max 100000\n"}}, 6, 6},
        {"two processors", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "200000 100000\n"}}, 6, 2},
        {"half of one", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "50000 100000\n"}}, 6, 1},
        {"a part rounds up", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "250000 100000\n"}}, 6, 3},
        {"no newline", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "150000 100000"}}, 6, 2},
        {"junk", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "junk\n"}}, 6, 6},
        {"empty", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", ""}}, 6, 6},
        {"no period", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "200000\n"}}, 6, 6},
        {"a third field", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "100000 100000 7\n"}}, 6, 6},
        {"negative", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "-100000 100000\n"}}, 6, 6},
        {"a zero period", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "100000 0\n"}}, 6, 6},
        {"a zero quota", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "0 100000\n"}}, 6, 6},
        {"letters in it", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "100000x 100000\n"}}, 6, 6},
        {"more than the mask", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", "800000 100000\n"}}, 6, 6},
        {"a parent's quota",
         "0::/box/app\n",
         {{"cgroup.controllers", ""}, {"box/cpu.max", "300000 100000\n"}, {"box/app/cpu.max", "max 100000\n"}},
         6,
         3},
        {"the tightest",
         "0::/box/app\n",
         {{"cgroup.controllers", ""}, {"box/cpu.max", "200000 100000\n"}, {"box/app/cpu.max", "400000 100000\n"}},
         6,
         2},
        {"a namespace's top", "0::/\n", {{"cgroup.controllers", ""}, {"cpu.max", "100000 100000\n"}}, 6, 1},
        {"the older layout beside", "12:cpu,cpuacct:/app\n0::/app\n", {{"unified/app/cpu.max", "200000 100000\n"}}, 6, 2},
        {"a name leading out", "0::/../../x\n", {{"cgroup.controllers", ""}, {"cpu.max", "100000 100000\n"}}, 6, 6},
        {"only the older layout", "4:cpu:/app\n", {{"app/cpu.max", "100000 100000\n"}}, 6, 6},
        {"an oversized file", "0::/app\n", {{"cgroup.controllers", ""}, {"app/cpu.max", big + " 100000\n"}}, 6, 6},
        {"a mask of none", "0::/app\n", {{"cgroup.controllers", ""}}, 0, 1},
    };
    for (const auto& c : cases) {
        // A new directory for each case, so that no quota file is left over from the one before.
        TempDir root("cpus");
        if (c.cgroup) write_file(root / "proc/self/cgroup", *c.cgroup);
        for (const auto& [name, text] : c.files) write_file(root / "sys/fs/cgroup" / name, text);
        // The size of the mask is passed in, which keeps the table independent of the machine that
        // runs it.
        EXPECT_EQ(usable_processors(c.allowed, root.path()), c.usable) << c.name;
    }
}

// The mask is this thread's: held to one processor, it may use one, whatever
// the machine has.
TEST(SysinfoUsableProcessors, FollowTheAffinityMask) {
    cpu_set_t before;
    ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
    // Looks for a processor that is in the mask already, since number 0 may not be among those
    // this thread is allowed.
    int first = 0;
    while (!CPU_ISSET(first, &before)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // Taken while the mask is narrow but checked after it is restored, so that the tests that
    // follow do not stay on one processor.
    const unsigned held = usable_processors();
    ASSERT_EQ(sched_setaffinity(0, sizeof before, &before), 0);
    EXPECT_EQ(held, 1u);
    // At most, not equal: a CPU quota on the machine itself may lower the count further.
    EXPECT_LE(usable_processors(), static_cast<unsigned>(CPU_COUNT(&before)));
}

}  // namespace
}  // namespace wrenfold::sysinfo
