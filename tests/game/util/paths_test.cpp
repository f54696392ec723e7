/*
 * Checks the path helpers and the reading of an executable's machine type. Where the file system
 * or PATH decides the result, a temporary folder and a scoped environment are set up first. The
 * machine type is read from hand-made 64-byte ELF headers and from /bin/sh, which must agree with
 * the system's own architecture.
 */
#include "game/util/paths.hpp"

#include <gtest/gtest.h>

#include "game/util/arch.hpp"
#include "platform/runtime/task.hpp"
#include "support/http/environment.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::game::util {
namespace {

namespace fs = std::filesystem;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

TEST(LaunchPaths, RuntimeBinAndFullPath) {
    EXPECT_EQ(runtime_bin("B", "java-runtime-gamma", false),
              fs::path("B/runtime/java-runtime-gamma/linux/java-runtime-gamma/bin/java"));
    EXPECT_EQ(runtime_bin("/g", "jre-legacy", true).filename(), "javac");
    EXPECT_EQ(get_full_path("/a/./b/../c"), "/a/c");
    // A relative path is taken from the current folder, and "x/.." cancels out.
    EXPECT_EQ(get_full_path("x/../y"), (fs::current_path() / "y").string());
}

TEST(LaunchPaths, LocatePathSearchesThePathForARegularFile) {
    TempDir dir("locate");
    fs::create_directories(dir / "first" / "java");  // a folder of that name is passed over
    write_file(dir / "second" / "java", "#!/bin/sh\n");
    wrenfold::testing::http::ScopedEnv env;
    env.set("PATH", (dir / "none").string() + ":" + (dir / "first").string() + ":" + (dir / "second").string());
    EXPECT_EQ(locate_path("java"), dir / "second" / "java");
    // A program found in no folder comes back as it was given, not as an error or an empty path.
    // The same holds below when PATH is unset.
    EXPECT_EQ(locate_path("missing-program"), fs::path("missing-program"));
    EXPECT_EQ(locate_path(dir / "second" / "java"), dir / "second" / "java");
    env.unset("PATH");
    EXPECT_EQ(locate_path("java"), fs::path("java"));
}

TEST(ExecArch, ReadsTheMachineOfAnElfHeader) {
    TempDir dir("arch");
    const auto elf = [&](std::uint16_t type, std::uint16_t machine) {
        // Just the magic, the type at offset 16 and the little-endian machine at 18 are filled in.
        // Machine 183 is stored as the bytes 0xB7 0x00.
        std::string h(64, '\0');
        h.replace(0, 4, "\x7f" "ELF");
        h[16] = static_cast<char>(type & 0xff);
        h[18] = static_cast<char>(machine & 0xff);
        h[19] = static_cast<char>(machine >> 8);
        const fs::path p = dir / fmt::format("elf-{}-{}", type, machine);
        write_file(p, h);
        return p;
    };
    EXPECT_EQ(read_exec_arch("/bin/sh"), get_system_arch());
    EXPECT_EQ(read_exec_arch(elf(3, 183)), Arch::Aarch64);
    EXPECT_EQ(read_exec_arch(elf(2, 3)), Arch::X86);
    write_file(dir / "text", "just some text here, long enough");
    const auto message = [](const fs::path& p) {
        try {
            read_exec_arch(p);
        } catch (const ExecArchError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(message(dir / "text"), kNotElf);
    // Type 1 is a relocatable object, so it is refused although its magic is right. Types 2 and 3
    // were accepted above.
    EXPECT_EQ(message(elf(1, 62)), kNotElf);
    EXPECT_EQ(message(elf(2, 40)), kUnknownMachine);
    EXPECT_NE(message(dir / "absent"), "no error");
    EXPECT_EQ(runtime::spawn(get_exec_arch("/bin/sh")).wait(), get_system_arch());
}

}  // namespace
}  // namespace wrenfold::game::util
