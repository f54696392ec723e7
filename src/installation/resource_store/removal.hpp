#pragma once

// What removing an installation asks of the resource stores. The stores are
// not part of this build yet: no store is known, so these find nothing to do.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace wrenfold::installation::resource_store {

// The prefix of a folder's keys in a store index's "snapshots" map: the path
// as UTF-8 (invalid sequences replaced), backslashes as slashes, then ":".
std::string reconcile_prefix(const std::filesystem::path& folder);

// Drops from every opened store's index the linked-file records of these
// folders, marking changed stores dirty; writes nothing.
void forget_folders(const std::vector<std::filesystem::path>& folders);

// Drops from every opened store's index the pins whose key begins with
// `pin_prefix`, and writes every store's index through.
void drop_pins_and_write(std::string_view pin_prefix);

// Sweeps every known store; while `operation_in_flight`, each is skipped
// with a warning.
void sweep_all_stores_best_effort(bool operation_in_flight);

}  // namespace wrenfold::installation::resource_store
