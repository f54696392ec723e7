#pragma once

// A process to start: what the launch, the user's commands and the loader
// installers hand to the child-process layer.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wrenfold::process {

struct Command {
    std::string program;
    std::vector<std::string> args;
    // Empty: the launcher's own working directory.
    std::filesystem::path working_dir;
    // Set on top of the inherited environment, in order.
    std::vector<std::pair<std::string, std::string>> env;
};

// A started process; dropping the last handle of a kill-on-drop child kills it.
class Child;

}  // namespace wrenfold::process
