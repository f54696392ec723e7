#pragma once

// The operating-system text of the start event: "<name> <version>", the
// kernel release standing in for a missing OS version, "Unknown" for a
// missing name.

#include <filesystem>
#include <optional>
#include <string>

namespace wrenfold::analytics::os {

// A value that is missing or blank counts as absent; present values are
// used as they are.
std::string describe(const std::optional<std::string>& name, const std::optional<std::string>& version,
                     const std::optional<std::string>& kernel);

// describe() of the machine of system_source().
std::string describe();

}  // namespace wrenfold::analytics::os
