/*
 * Removes what the store indexes hold about folders or pins, in each known store whose root
 * exists, under that store's index lock.
 */
#include "installation/resource_store/removal.hpp"

#include "installation/resource_store/store.hpp"

namespace wrenfold::installation::resource_store {

void forget_folders(const std::vector<std::filesystem::path>& folders) {
    std::vector<std::string> prefixes;
    for (const auto& f : folders) prefixes.push_back(reconcile_prefix(f));
    for (const auto& store : existing_open_stores()) {
        const auto index = store->index.lock();
        bool erased = false;
        for (const auto& p : prefixes) {
            const auto [first, last] = records_of(index->snapshots, p);
            // Compared before the erase, which invalidates `first`. The mark's erase below stands
            // left of its || so that it runs even when `erased` is already true.
            erased = erased || first != last;
            index->snapshots.erase(first, last);
            // A folder made again at this path starts unmigrated.
            erased = index->migrated.erase(p) != 0 || erased;
        }
        if (erased) store->dirty.store(true);
    }
}

// Written even when no pin matched; write_through itself passes over a degraded store.
void drop_pins_and_write(std::string_view pin_prefix) {
    for (const auto& store : existing_open_stores()) {
        const auto index = store->index.lock();
        std::erase_if(index->pins, [&](const auto& entry) { return entry.first.starts_with(pin_prefix); });
        store->write_through(*index);
    }
}

}  // namespace wrenfold::installation::resource_store
