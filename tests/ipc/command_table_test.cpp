/*
 * Compares the commands registered in the program with the list the page is written against, in
 * both directions. Each side is turned into a map from the command's name to one line of text,
 * built by the same helper, so a difference in mode, key, type or optionality shows up as two
 * unequal strings.
 */
#include "test_paths.hpp"
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>
#include <vector>

#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "ipc/command.hpp"

namespace wrenfold::ipc {
namespace {

// One command as the contract writes it: "mode<TAB>key:type[?];..." ("-" for no keys).
using Contract = std::map<std::string, std::string>;

// Both sides go through here, so the spelling of a row cannot differ between them.
std::string row(std::string_view mode, std::string_view params) { return fmt::format("{}\t{}", mode, params); }

// The page's contract: every command it may call, with its mode and keys.
Contract contract(std::vector<std::string>& repeated) {
    std::ifstream in(std::filesystem::path(::wrenfold::testing::test_dir()) / "ipc" / "command_table.tsv");
    Contract out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, mode, params;
        std::getline(fields, name, '\t');
        std::getline(fields, mode, '\t');
        std::getline(fields, params, '\t');
        // The first row of a name wins and the repeat is reported through the parameter, since a
        // map alone would hide it.
        if (!out.emplace(name, row(mode, params)).second) repeated.push_back(name);
    }
    return out;
}

// Keys keep the order in which they were registered, so the contract must list them in that order
// too. A command without keys comes out as its mode, a tab and "-".
std::string describe(const Command& c) {
    std::string out;
    for (const auto& p : c.params) {
        if (p.key.empty()) continue;  // the calling window takes no key
        if (!out.empty()) out += ';';
        out += fmt::format("{}:{}{}", p.key, p.type, p.optional ? "?" : "");
    }
    return row(c.mode == Mode::MainThread ? "main" : "task", out.empty() ? "-" : out);
}

TEST(IpcCommandTable, TheRegisteredCommandsAreExactlyThePageContract) {
    std::vector<std::string> repeated;
    const auto expected = contract(repeated);
    EXPECT_TRUE(repeated.empty()) << "repeated in the contract: " << fmt::format("{}", fmt::join(repeated, ", "));
    // Also catches a contract that could not be opened, which reads as an empty map. Adding or
    // removing a command means changing this number along with the table.
    ASSERT_EQ(expected.size(), 215u);

    Contract registered;
    for (const auto& c : command_table().commands()) {
        EXPECT_TRUE(registered.emplace(std::string(c.name), describe(c)).second) << "registered twice: " << c.name;
    }
    for (const auto& [name, want] : expected) {
        SCOPED_TRACE(name);
        const auto it = registered.find(name);
        if (it == registered.end()) {
            ADD_FAILURE() << "not registered";
            // There is no row to compare, but the loop goes on so that one run names each missing
            // command.
            continue;
        }
        EXPECT_EQ(it->second, want);
    }
    for (const auto& [name, got] : registered) {
        EXPECT_TRUE(expected.contains(name)) << "registered but not a command of the page: " << name;
    }
}

}  // namespace
}  // namespace wrenfold::ipc
