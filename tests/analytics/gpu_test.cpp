/*
 * Checks how the graphics adapter to report is found, using a made-up sysfs tree in a temporary
 * directory so that the real hardware has no influence. Vendor and device ids are read from each
 * card's files, names are looked up in pci.ids text, and one adapter is picked from the result.
 * The tests take these steps one by one and then together through detect, including its
 * placeholder when no card can be read.
 */
#include "analytics/gpu.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::analytics::gpu {
namespace {

using testing::TempDir;
using testing::write_file;

// A card under <root>/sys/class/drm with the given device files.
void card(const TempDir& root, const std::string& name, const std::string& vendor, const std::string& device = {},
          const std::string& vram = {}) {
    // An empty argument leaves its file out, so a test can tell a missing file from one with bad
    // content.
    const auto dir = root / "sys/class/drm" / name / "device";
    std::filesystem::create_directories(dir);
    if (!vendor.empty()) write_file(dir / "vendor", vendor);
    if (!device.empty()) write_file(dir / "device", device);
    if (!vram.empty()) write_file(dir / "mem_info_vram_total", vram);
}

// The indentation carries the meaning: no tab starts a vendor, one tab a device, two tabs a
// subsystem. The comment inside the NVIDIA section must not end it, and the spaces and carriage
// return after the RTX 3070 name must be trimmed.
constexpr const char* kPciIds =
    "# pci.ids excerpt\n"
    "1002  Advanced Micro Devices, Inc. [AMD/ATI]\n"
    "\t73bf  Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]\n"
    "10de  NVIDIA Corporation\n"
    "# a comment inside the section\n"
    "\t2484  GA104 [GeForce RTX 3070]  \r\n"
    "\t\t1043 87b9  a subsystem line\n"
    "8086  Intel Corporation\n"
    "\t0042  only an Intel device\n";

TEST(GpuPick, MostMemoryThenNotIntelThenTheLaterOne) {
    const Adapter intel{"Intel", 0, GpuKind::INTEL};
    const Adapter amd8{"AMD", 8192, GpuKind::AMD};
    const Adapter nvidia0{"NVIDIA", 0, GpuKind::NVIDIA};
    const Adapter other0{"Other", 0, GpuKind::OTHER};
    struct Case {
        std::vector<Adapter> adapters;
        Adapter expected;
    };
    // Most pairs appear in both orders, so that a win by memory or vendor cannot be mistaken for a
    // win by position.
    const Case cases[] = {
        {{intel, amd8}, amd8},
        {{amd8, intel}, amd8},
        {{intel, nvidia0}, nvidia0},
        {{nvidia0, intel}, nvidia0},
        {{nvidia0, other0}, other0},  // a full tie: the later one
        {{other0, nvidia0}, nvidia0},
        {{intel}, intel},
    };
    for (const auto& c : cases) EXPECT_EQ(pick(c.adapters), c.expected) << c.expected.name;
    EXPECT_EQ(pick({}), std::nullopt);
}

TEST(GpuSysfs, HexIdsAsTheKernelWritesThem) {
    TempDir dir("gpu");
    // Blanks around the number are ignored and the "0x" prefix is optional, but only in lower
    // case. A plus sign is accepted after the prefix and refused before it. 0xffffffff is the
    // largest value that fits 32 bits; one more gives nothing.
    const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
        {"0x10de\n", 0x10de},  {"  0x1AF4 ", 0x1af4}, {"10de", 0x10de},     {"+0x8086", std::nullopt},
        {"0x+8086", 0x8086},   {"0X10de", std::nullopt}, {"zz", std::nullopt}, {"", std::nullopt},
        {"0x", std::nullopt},  {"0xffffffff", 0xffffffffu}, {"0x100000000", std::nullopt}, {"0x-1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        write_file(dir / "id", text);
        EXPECT_EQ(linux_sysfs::read_hex_id(dir / "id"), expected) << '"' << text << '"';
    }
    EXPECT_EQ(linux_sysfs::read_hex_id(dir / "missing"), std::nullopt);
}

TEST(GpuSysfs, NamesFromPciIdsElseKindAndDeviceId) {
    TempDir root("gpu");
    // Memory is given in bytes and reported in MiB: 8589934592 / 1048576 = 8192.
    card(root, "card0", "0x10de\n", "0x2484\n", "8589934592\n");
    card(root, "card1", "0x10de\n", "0x0042\n");
    card(root, "card2", "0x1af4\n");
    card(root, "card3", "0x0000\n", "0x1\n", "junk");
    const auto dev = [&](const char* n) { return root / "sys/class/drm" / n / "device"; };

    const std::optional<std::string> pci = std::string(kPciIds);
    EXPECT_EQ(linux_sysfs::read_adapter(dev("card0"), pci), (Adapter{"GA104 [GeForce RTX 3070]", 8192, GpuKind::NVIDIA}));
    // 0042 stands only under Intel's section: NVIDIA's search stops at the next vendor line.
    EXPECT_EQ(linux_sysfs::read_adapter(dev("card1"), pci), (Adapter{"NVIDIA 0x0042", 0, GpuKind::NVIDIA}));
    // Without any pci.ids text the name is made of the kind and the device id.
    EXPECT_EQ(linux_sysfs::read_adapter(dev("card0"), std::nullopt), (Adapter{"NVIDIA 0x2484", 8192, GpuKind::NVIDIA}));
    // This card has no device file, so the kind alone is its name.
    EXPECT_EQ(linux_sysfs::read_adapter(dev("card2"), pci), (Adapter{"OTHER", 0, GpuKind::OTHER}));
    // The device id is padded to four hex digits, and unreadable memory text counts as 0.
    EXPECT_EQ(linux_sysfs::read_adapter(dev("card3"), pci), (Adapter{"UNKNOWN 0x0001", 0, GpuKind::UNKNOWN}));
    EXPECT_EQ(pci_ids_name(kPciIds, 0x8086, 0x0042), "only an Intel device");
    EXPECT_EQ(pci_ids_name(kPciIds, 0x1234, 0x0042), std::nullopt);
}

TEST(GpuSysfs, OnlyCardDirectoriesAreReadAndTheBiggestIsReported) {
    TempDir root("gpu");
    card(root, "card0", "0x8086\n", "0x46a6\n");
    card(root, "card1", "0x1002\n", "0x73bf\n", "17163091968\n");
    // The connector, the render node and the bare "card" claim far more memory than the real
    // cards, so reading any of them by mistake would change the winner.
    card(root, "card0-HDMI-A-1", "0x10de\n", "0x2484\n", "99999999999999\n");
    card(root, "renderD128", "0x10de\n", "0x2484\n", "99999999999999\n");
    card(root, "card", "0x10de\n", "0x2484\n", "99999999999999\n");
    card(root, "card12", "zz");  // no readable vendor: left out
    write_file(root / "usr/share/misc/pci.ids", kPciIds);

    // Only card0 and card1 remain, as card12 has no usable vendor id.
    EXPECT_EQ(linux_sysfs::enumerate(root.path()).size(), 2u);
    // 17163091968 bytes / 1048576 = 16368 MiB, which beats the Intel card with no memory file.
    EXPECT_EQ(detect(root.path()), (Adapter{"Navi 21 [Radeon RX 6800/6800 XT / 6900 XT]", 16368, GpuKind::AMD}));

    // hwdata's copy wins over misc's.
    write_file(root / "usr/share/hwdata/pci.ids", "1002  AMD\n\t73bf  From hwdata\n");
    // The name changes between two calls on the same root, so detect must look the file up afresh
    // each time.
    EXPECT_EQ(detect(root.path()).name, "From hwdata");
}

TEST(GpuSysfs, NoReadableCardGivesThePlaceholderWithOneWarning) {
    TempDir root("gpu");
    testing::LogCapture logs;
    // The drm directory does not exist at all here; below it exists, but its one card has an
    // unreadable vendor. Both must end in the placeholder.
    EXPECT_EQ(detect(root.path()), placeholder());
    card(root, "card0", "zz");
    EXPECT_EQ(detect(root.path()), (Adapter{"Unknown", 0, GpuKind::UNKNOWN}));
    const auto warned = logs.matching("analytics: no graphics adapters under /sys/class/drm");
    // Two detect calls, one warning each.
    ASSERT_EQ(warned.size(), 2u);
    EXPECT_EQ(warned[0].target, "analytics::gpu");
    EXPECT_EQ(warned[0].level, spdlog::level::warn);
}

}  // namespace
}  // namespace wrenfold::analytics::gpu
