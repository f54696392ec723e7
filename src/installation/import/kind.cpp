/*
 * Turns launcher names into kinds and back through one table.
 */
#include "installation/import/kind.hpp"

#include <fmt/format.h>

#include "platform/error.hpp"

namespace wrenfold::installation::import::kind {

LauncherKind LauncherKind::parse(std::string_view name) {
    // The index becomes the enum value, so kNames must keep the order of Value.
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == name) return LauncherKind{static_cast<Value>(i)};
    throw Error(fmt::format("Unknown launcher: {}", name), ErrorKind::Invalid);
}

std::string_view LauncherKind::name() const {
    return kNames[value];
}

}  // namespace wrenfold::installation::import::kind
