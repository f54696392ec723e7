#pragma once

// Every outside origin (scheme, host and port) the launcher talks to, in one
// table. Callers append their paths to an entry's origin, so a test that
// points an entry at a loopback fake keeps every path as it is.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace wrenfold::config::origins {

// A feature whose service has no configured origin in this build.
class NotConfigured : public Error {
  public:
    explicit NotConfigured(std::string_view name);
};

// The origin of an entry, or nothing when it is not configured (the backend
// hosts of a build that names none). Unknown names are a programming error.
std::optional<std::string> get(std::string_view name);

// The origin of an entry; throws NotConfigured when there is none.
std::string require(std::string_view name);

// origin + path, or nothing when the entry is not configured.
std::optional<std::string> join(std::string_view name, std::string_view path);

// Points an entry elsewhere (tests: a loopback fake); nothing, or an empty
// origin, leaves it unconfigured.
void replace(std::string_view name, std::optional<std::string> origin);

// Points the entries a JSON object {"name": "origin", ...} names elsewhere
// (a program's --services option for tests and diagnosis). Throws Error with
// the file's name when it cannot be read or names an unknown entry; nothing
// is replaced then.
void replace_from_file(const std::filesystem::path& file);

// Puts every entry back to its built-in origin.
void reset();

std::vector<std::string> names();

}  // namespace wrenfold::config::origins
