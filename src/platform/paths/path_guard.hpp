#pragma once

// The check every relative path from outside passes before it touches the
// disk, so that no document or archive can name a file outside its folder.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace wrenfold::paths {

// Relative paths from version documents, loader profiles and component
// documents are outside input. Every one is checked here before it is joined
// to a folder, so that no entry can name a file outside that folder.

// Why `relative` is refused, or an empty text when it is a plain relative path:
// not empty, no leading "/", no backslash or NUL, and no empty, "." or ".."
// component.
std::string refusal_reason(std::string_view relative);

// `base` / `relative` when `relative` is safe and the joined path stays under
// `base`; otherwise the reason, for the caller's log line (the caller skips the
// item, the document itself still loads).
std::expected<std::filesystem::path, std::string> safe_join(const std::filesystem::path& base,
                                                            std::string_view relative);

}  // namespace wrenfold::paths
