/*
 * Runs the fake game's jar through the shell's `java` and checks its exit code and that it printed
 * the library path and arguments it was given.
 */
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "support/fake_game/fake_game.hpp"

namespace {

TEST(FakeGame, RunsUnderTheRealJavaAndPrintsWhatItWasGiven) {
    // Standard error joins the pipe, so Java's own complaints show up in the failure messages.
    const std::string cmd = "java -Djava.library.path=/nat -cp '" + wrenfold::testing::fake_game::jar().string() +
                            "' FakeGame --username Steve 2>&1";
    FILE* pipe = ::popen(cmd.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buf[4096];
    while (const std::size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("library_path=/nat\n"), std::string::npos) << out;
    EXPECT_NE(out.find("arg=--username\narg=Steve\n"), std::string::npos) << out;
}

}  // namespace
