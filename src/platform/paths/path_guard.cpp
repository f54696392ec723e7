/*
 * Vets a relative path by its text alone and then joins it to a folder, comparing the normalised
 * forms as a second check; neither step looks at the disk, so symbolic links are not resolved
 * here.
 */
#include "platform/paths/path_guard.hpp"

#include <fmt/format.h>

#include "platform/text.hpp"

namespace wrenfold::paths {

std::string refusal_reason(std::string_view relative) {
    if (relative.empty()) return "empty path";
    if (relative.front() == '/') return "absolute path";
    if (relative.find('\\') != std::string_view::npos) return "backslash in path";
    if (relative.find('\0') != std::string_view::npos) return "NUL in path";
    std::string_view rest = relative;
    while (true) {
        const auto slash = rest.find('/');
        const auto part = rest.substr(0, slash);
        // Catches "a//b" and also a trailing slash: for "a/" nothing is left after the slash, so
        // the last part is empty.
        if (part.empty()) return "empty path component";
        if (part == "." || part == "..") return fmt::format("\"{}\" path component", part);
        if (slash == std::string_view::npos) return {};
        rest.remove_prefix(slash + 1);
    }
}

std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                            std::string_view relative) {
    if (auto reason = refusal_reason(relative); !reason.empty())
        return std::unexpected(fmt::format("{}: {}", reason, text::quoted(relative)));
    std::filesystem::path joined = base / std::filesystem::path(relative);
    // The component checks already rule out an escape; the lexical check
    // keeps that true should they ever be loosened.
    const auto inside = joined.lexically_normal().lexically_relative(base.lexically_normal());
    // With base "/d", a joined "/d/x" gives "x" and passes, while "/e" would give "../e"; an empty
    // result means no relative form exists.
    if (inside.empty() || inside == "." || *inside.begin() == "..")
        return std::unexpected(fmt::format("path leaves its folder: {}", text::quoted(relative)));
    return joined;
}

}  // namespace wrenfold::paths
