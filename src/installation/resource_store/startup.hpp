#pragma once

#include <boost/asio/awaitable.hpp>

// Start-up and shutdown entries of the resource store, which is not part of this build yet.
namespace wrenfold::installation::resource_store {

// Moves or ingests the legacy resource store.
void migrate_legacy_store();

// Writes the opened stores' indexes to disk (at shutdown).
void flush_all_stores();

}  // namespace wrenfold::installation::resource_store
