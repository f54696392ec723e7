#pragma once

// What removing an installation asks of the resource stores.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "installation/resource_store/records.hpp"
#include "installation/resource_store/sweep.hpp"

namespace wrenfold::installation::resource_store {

// Drops from every known store's index the linked-file records and the
// migration marks of these folders, marking changed stores dirty.
void forget_folders(const std::vector<std::filesystem::path>& folders);

// Drops from every known store's index the pins whose key begins with
// `pin_prefix`, and writes every store's index through.
void drop_pins_and_write(std::string_view pin_prefix);

}  // namespace wrenfold::installation::resource_store
