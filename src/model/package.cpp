#include "model/package.hpp"

#include <fmt/format.h>

namespace wrenfold::model::package {

namespace {

std::vector<std::string> split_group(std::string_view text) {
    std::vector<std::string> parts;
    while (true) {
        const auto dot = text.find('.');
        parts.emplace_back(text.substr(0, dot));
        if (dot == std::string_view::npos) return parts;
        text.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string PackageName::to_maven_jar_path(std::string_view base) const {
    const std::string suffix = classifier ? "-" + *classifier : std::string();
    return fmt::format("{}/{}/{}/{}/{}-{}{}.jar", base, fmt::join(group, "/"), artifact, version, artifact,
                       version, suffix);
}

std::expected<PackageName, PackageNameError> parse_package_name(std::string_view text) {
    const auto fail = [](std::string_view rest) {
        return std::unexpected(PackageNameError{std::string(rest)});
    };
    const auto first = text.find(':');
    if (first == std::string_view::npos) return fail({});
    PackageName out;
    out.group = split_group(text.substr(0, first));
    std::string_view rest = text.substr(first + 1);
    const auto second = rest.find(':');
    if (second == std::string_view::npos) return fail(rest);
    out.artifact = rest.substr(0, second);
    rest.remove_prefix(second + 1);
    const auto third = rest.find(':');
    out.version = rest.substr(0, third);
    if (third != std::string_view::npos) {
        const std::string_view classifier = rest.substr(third + 1);
        if (classifier.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
            return fail(classifier);
        out.classifier = std::string(classifier);
    }
    return out;
}

}  // namespace wrenfold::model::package
