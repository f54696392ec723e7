#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "ipc/command.hpp"

namespace wrenfold::ipc {
namespace {

struct Expected {
    std::string mode;
    std::string params;  // key:type[?] joined by ";", or "-"
};

// The page's contract: every command it may call, with its mode and keys.
std::map<std::string, Expected> contract() {
    std::ifstream in(std::filesystem::path(WRENFOLD_TEST_DIR) / "ipc" / "command_table.tsv");
    std::map<std::string, Expected> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string name, mode, params;
        std::getline(fields, name, '\t');
        std::getline(fields, mode, '\t');
        std::getline(fields, params, '\t');
        out[name] = {mode, params};
    }
    return out;
}

std::string describe(const Command& c) {
    std::string out;
    for (const auto& p : c.params) {
        if (p.key.empty()) continue;  // the calling window takes no key
        if (!out.empty()) out += ';';
        out += fmt::format("{}:{}{}", p.key, p.type, p.optional ? "?" : "");
    }
    return out.empty() ? "-" : out;
}

TEST(IpcCommandTable, EveryRegisteredCommandMatchesThePageContract) {
    const auto expected = contract();
    ASSERT_EQ(expected.size(), 209u);
    ASSERT_FALSE(command_table().commands().empty());
    for (const auto& c : command_table().commands()) {
        SCOPED_TRACE(std::string(c.name));
        const auto it = expected.find(std::string(c.name));
        ASSERT_NE(it, expected.end()) << "not a command of the page";
        EXPECT_EQ(c.mode == Mode::MainThread ? "main" : "task", it->second.mode);
        EXPECT_EQ(describe(c), it->second.params);
    }
}

}  // namespace
}  // namespace wrenfold::ipc
