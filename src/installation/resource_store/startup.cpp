/*
 * Both entries have empty bodies, so calling them does nothing.
 */
#include "installation/resource_store/startup.hpp"

namespace wrenfold::installation::resource_store {
void migrate_legacy_store() {}
void flush_all_stores() {}
}  // namespace wrenfold::installation::resource_store
