#pragma once

// A Maven coordinate read strictly, as the downloaders and the version
// documents name libraries by it, and the jar path it gives.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::model::package {

// One Maven coordinate: group:artifact:version[:classifier].
struct PackageName {
    std::vector<std::string> group;  // the group id split at every ".", empty parts kept
    std::string artifact;
    std::string version;                    // may be empty
    std::optional<std::string> classifier;  // present but empty for a trailing ":"

    // base/group/parts/artifact/version/artifact-version[-classifier].jar. An
    // empty base gives a path that starts with "/". Nothing is checked here:
    // callers join the result to a folder only through the safe join.
    std::string to_maven_jar_path(std::string_view base) const;

    bool operator==(const PackageName&) const = default;
};

// A coordinate that does not parse; `remainder` is the text from where parsing
// stopped.
struct PackageNameError {
    std::string remainder;
};

// Fails when the text holds fewer than two ":", or when the classifier holds
// "/", "\" or NUL: a classifier is a file-name suffix and must not add folders.
// Nothing is trimmed.
std::expected<PackageName, PackageNameError> parse_package_name(std::string_view text);

}  // namespace wrenfold::model::package
