/*
 * Gives both start-up entries empty bodies, so calling them changes nothing.
 */
#include "installation/startup.hpp"

namespace wrenfold::installation {
void initialize_registry() {}
void load_icons() {}
}  // namespace wrenfold::installation
