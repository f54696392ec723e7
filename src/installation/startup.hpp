#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up entries of the installation registry, which is not part of this build yet.
namespace wrenfold::installation {

// Loads "installations.json" into the process-wide registry.
void initialize_registry();

// Writes the built-in installation icons into the icons folder.
void load_icons();

}  // namespace wrenfold::installation
