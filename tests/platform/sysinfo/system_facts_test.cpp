/*
 * Checks the readers of processor, disk, operating system and memory facts, giving them literal
 * file text or a temporary directory in place of the root. The fake tree grows within a test, so
 * later expectations depend on the files written earlier. A few calls ask the real machine
 * instead.
 */
#include <gtest/gtest.h>

#include "platform/sysinfo/disks.hpp"
#include "platform/sysinfo/memory.hpp"
#include "platform/sysinfo/os.hpp"
#include "platform/sysinfo/processors.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::sysinfo {
namespace {

using testing::TempDir;
using testing::write_file;

TEST(SysinfoProcessors, OneEntryPerProcessorWithVendorBrandAndWholeMegahertz) {
    const auto cpus = parse_cpuinfo(
        "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7  \ncpu MHz\t\t: 2893.871\n\n"
        "processor\t: 1\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7  \ncpu MHz\t\t: 800.000\n\n");
    ASSERT_EQ(cpus.size(), 2u);
    EXPECT_EQ(cpus[0].vendor_id, "GenuineIntel");
    EXPECT_EQ(cpus[0].brand, "Intel(R) Core(TM) i7  ");  // trimming is the caller's
    // The fraction is cut off, not rounded: 2893.871 gives 2893.
    EXPECT_EQ(cpus[0].frequency_mhz, 2893u);
    EXPECT_EQ(cpus[1].frequency_mhz, 800u);
    EXPECT_TRUE(parse_cpuinfo("").empty());
    EXPECT_FALSE(processors().empty());  // the real machine
}

TEST(SysinfoDisks, BlockDeviceMountsOnceEachWithEscapesUndone) {
    // Of the six lines two remain. sysfs and tmpfs are not block devices, the second mount of
    // nvme0n1p2 loses to the first, and the last line stops before its mount point. The \040 is an
    // octal escape for a space.
    const auto mounts = parse_block_mounts(
        "sysfs /sys sysfs rw 0 0\n"
        "/dev/nvme0n1p2 / ext4 rw 0 0\n"
        "tmpfs /tmp tmpfs rw 0 0\n"
        "/dev/sda1 /media/My\\040Disk vfat rw 0 0\n"
        "/dev/nvme0n1p2 /home/u/bind ext4 rw 0 0\n"
        "/dev/sda1");
    ASSERT_EQ(mounts.size(), 2u);
    EXPECT_EQ(mounts[0].device, "/dev/nvme0n1p2");
    EXPECT_EQ(mounts[0].mount_point, "/");
    EXPECT_EQ(mounts[1].mount_point, "/media/My Disk");
}

TEST(SysinfoDisks, SpaceComesFromTheProbeAndFailedProbesAreLeftOut) {
    TempDir root("sysinfo");
    write_file(root / "proc/self/mounts", "/dev/a / ext4 rw 0 0\n/dev/b /data ext4 rw 0 0\n/dev/c /gone ext4 rw 0 0\n");
    // The probe receives the mount point as the mounts file spells it, without the temporary root
    // in front, so it can compare with "/gone".
    const auto found = disks(root.path(), [](const std::filesystem::path& p) -> std::optional<Space> {
        if (p == "/gone") return std::nullopt;
        return Space{p == "/" ? 100u : 200u, 7};
    });
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[1].device, "/dev/b");
    EXPECT_EQ(found[1].space.total_bytes, 200u);
    const auto real = file_system_space("/");
    ASSERT_TRUE(real);
    EXPECT_GT(real->total_bytes, 0u);
}

TEST(SysinfoOs, FakeTreeGivesReleaseKernelMachineIdAndMemory) {
    TempDir root("sysinfo");
    EXPECT_EQ(machine_id(root.path()), std::nullopt);
    EXPECT_EQ(kernel_version(root.path()), std::nullopt);  // a fake root never falls back to uname
    // A missing meminfo gives 0, where the two readers above give nullopt.
    EXPECT_EQ(total_memory_bytes(root.path()), 0u);
    write_file(root / "var/lib/dbus/machine-id", "0123abcd\n");
    EXPECT_EQ(machine_id(root.path()), "0123abcd");
    write_file(root / "etc/machine-id", "  \n");  // blank: the next file answers
    EXPECT_EQ(machine_id(root.path()), "0123abcd");
    write_file(root / "etc/machine-id", "ffee\n");
    // Once it holds text, the file under etc wins, although the dbus one is still there.
    EXPECT_EQ(machine_id(root.path()), "ffee");

    write_file(root / "usr/lib/os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n");
    EXPECT_EQ(read_os_release(root.path()).name, "Debian GNU/Linux");
    write_file(root / "etc/os-release", "NAME=Arch\n");
    EXPECT_EQ(read_os_release(root.path()).name, "Arch");
    // The file under etc replaces the other as a whole: the "12" from usr/lib does not fill the
    // gap.
    EXPECT_EQ(read_os_release(root.path()).version, "");

    write_file(root / "proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");
    EXPECT_EQ(kernel_version(root.path()), "6.1.0-18-amd64");
    EXPECT_TRUE(kernel_version());

    write_file(root / "proc/meminfo", "MemTotal:       16777216 kB\nMemFree: 1 kB\n");
    // 16777216 kB is 2^24 times 1024 bytes, which is 2^34 or 16 times 2^30.
    EXPECT_EQ(total_memory_bytes(root.path()), 16ull << 30);
}

}  // namespace
}  // namespace wrenfold::sysinfo
