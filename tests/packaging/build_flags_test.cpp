// The flags each object is compiled with, read from the compile commands of
// the folders scripts/setup.sh configures (not compiled): the tests' own code
// may be built quicker, but the library the tests check keeps -O2, the
// players' build keeps its optimisation and full debug information, warnings
// stay errors, and every test file is compiled, alone or in a unit.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/desktop/desktop.hpp"
#include "support/temp_dir.hpp"
#include "test_paths.hpp"

namespace wrenfold::packaging {
namespace {

namespace fs = std::filesystem;
namespace desktop = wrenfold::testing::desktop;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;

// A configure is passed on to CMake itself; the build is not run.
constexpr const char* kConfigureOnly = R"(#!/bin/sh
case "$1" in -S) exec "$REAL_CMAKE" "$@" ;; esac
)";
constexpr const char* kInstalledPackage = "#!/bin/sh\nprintf 'install ok installed'\n";
constexpr const char* kNoOp = "#!/bin/sh\nexit 0\n";

struct Compile {
    std::string file;
    std::string output;
    std::vector<std::string> words;
};

// The last option of the command that starts with `prefix` ("-O", "-g"), as
// the compiler takes the last one given.
std::string last_with(const Compile& compile, const std::string& prefix) {
    std::string last;
    for (const std::string& word : compile.words)
        if (word.starts_with(prefix) && (prefix != "-g" || word == "-g" || std::isdigit(static_cast<unsigned char>(word.back())))) last = word;
    return last;
}

bool has_word(const Compile& compile, const std::string& word) {
    for (const std::string& w : compile.words)
        if (w == word) return true;
    return false;
}

// The folder scripts/setup.sh configures with these variables set.
std::vector<Compile> configure_with_setup(const fs::path& scratch, const std::vector<std::string>& variables) {
    const fs::path bin = scratch / "bin";
    const std::pair<const char*, const char*> stand_ins[] = {
        {"cmake", kConfigureOnly}, {"dpkg-query", kInstalledPackage}, {"node", kNoOp}, {"npm", kNoOp}};
    for (const auto& [name, script] : stand_ins) {
        write_file(bin / name, script);
        fs::permissions(bin / name, fs::perms(0755));
    }
    const fs::path source = fs::path(wrenfold::testing::test_dir()).parent_path();
    const fs::path build = scratch / "build";
    std::vector<std::string> env = {"PATH=" + bin.string() + ":/usr/bin:/bin", "HOME=" + scratch.string(),
                                    "REAL_CMAKE=" + desktop::which("cmake"), "WRENFOLD_BUILD_DIR=" + build.string()};
    env.insert(env.end(), variables.begin(), variables.end());
    const fs::path log = scratch / "setup.log";
    desktop::Child child = desktop::spawn({desktop::which("bash"), (source / "scripts/setup.sh").string()}, env, log);
    EXPECT_TRUE(child.exited());
    EXPECT_EQ(child.exit_code(), 0) << read_file(log);

    std::vector<Compile> compiles;
    for (const auto& entry : nlohmann::json::parse(read_file(build / "compile_commands.json"))) {
        Compile compile{entry.at("file").get<std::string>(), {}, {}};
        std::istringstream words(entry.at("command").get<std::string>());
        for (std::string word; words >> word;) {
            if (!compile.words.empty() && compile.words.back() == "-o") compile.output = word;
            compile.words.push_back(word);
        }
        compiles.push_back(std::move(compile));
    }
    return compiles;
}

// The test files each compile of the test program takes in: itself, or the
// files a unit includes.
std::map<std::string, int> test_files_compiled(const std::vector<Compile>& compiles) {
    const fs::path tests = fs::path(wrenfold::testing::test_dir());
    std::map<std::string, int> seen;
    for (const Compile& compile : compiles) {
        if (compile.output.find("wrenfold_tests.dir/") == std::string::npos || compile.output.ends_with(".gch")) continue;
        if (compile.file.find("/Unity/") == std::string::npos) {
            ++seen[fs::relative(compile.file, tests).string()];
            continue;
        }
        std::ifstream unit(compile.file);
        for (std::string line; std::getline(unit, line);) {
            const auto open = line.find("#include \"");
            if (open == std::string::npos) continue;
            const std::string included = line.substr(open + 10, line.rfind('"') - open - 10);
            ++seen[fs::relative(included, tests).string()];
        }
    }
    return seen;
}

bool in_target(const Compile& compile, const char* target) {
    return compile.output.find(std::string(target) + ".dir/") != std::string::npos;
}

TEST(BuildFlags, TheTestsCodeIsBuiltQuickerAndWhatTheyCheckAndWhatShipsKeepTheirFlags) {
    TempDir dir{"build-flags"};
    const std::vector<Compile> tree = configure_with_setup(dir.path() / "setup", {});
    // As scripts/package.sh asks for the players' build.
    const std::vector<Compile> player = configure_with_setup(
        dir.path() / "player",
        {"WRENFOLD_BUILD_TYPE=Release", "WRENFOLD_WERROR=OFF", "WRENFOLD_CMAKE_ARGS=-DWRENFOLD_PLAYER_BUILD=ON"});
    ASSERT_FALSE(tree.empty());
    ASSERT_FALSE(player.empty());

    struct Row {
        const char* what;
        const std::vector<Compile>& compiles;
        const char* target;
        std::vector<std::string> optimisation;  // the last -O may be any of these
        const char* debug;                      // the last -g, or nullptr: any
        std::optional<bool> warnings_are_errors;
    };
    const Row rows[] = {
        {"the library the tests check", tree, "wrenfold_core", {"-O2"}, nullptr, true},
        {"the window program", tree, "wrenfold", {"-O2"}, nullptr, true},
        {"the runner", tree, "wrenfold-headless", {"-O2"}, nullptr, true},
        {"the test program", tree, "wrenfold_tests", {"-Og"}, "-g1", true},
        {"the fakes", tree, "wrenfold_test_support", {"-Og"}, "-g1", true},
        {"the players' library", player, "wrenfold_core", {"-O2", "-O3"}, "-g", std::nullopt},
        {"the players' window program", player, "wrenfold", {"-O2", "-O3"}, "-g", std::nullopt},
        {"the players' runner", player, "wrenfold-headless", {"-O2", "-O3"}, "-g", std::nullopt},
    };
    for (const Row& row : rows) {
        int objects = 0;
        for (const Compile& compile : row.compiles) {
            if (!in_target(compile, row.target)) continue;
            ++objects;
            const std::string optimisation = last_with(compile, "-O");
            EXPECT_NE(std::find(row.optimisation.begin(), row.optimisation.end(), optimisation), row.optimisation.end())
                << row.what << ": " << compile.file << " is compiled with " << optimisation;
            if (row.debug) {
                EXPECT_EQ(last_with(compile, "-g"), row.debug) << row.what << ": " << compile.file;
            }
            if (row.warnings_are_errors) {
                EXPECT_EQ(has_word(compile, "-Werror"), *row.warnings_are_errors) << row.what << ": " << compile.file;
            }
        }
        EXPECT_GT(objects, 0) << row.what;
    }

    // Every test file once, and nothing else of tests/ but the test program's main and paths.
    std::map<std::string, int> expected;
    for (const auto& entry : fs::recursive_directory_iterator(wrenfold::testing::test_dir())) {
        const fs::path relative = fs::relative(entry.path(), wrenfold::testing::test_dir());
        if (entry.path().extension() == ".cpp" && !relative.string().starts_with("support/"))
            expected[relative.string()] = 1;
    }
    EXPECT_EQ(test_files_compiled(tree), expected);
}

}  // namespace
}  // namespace wrenfold::packaging
