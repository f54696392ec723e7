#include "installation/resource_store/removal.hpp"

#include <algorithm>

#include "platform/text.hpp"

namespace wrenfold::installation::resource_store {

std::string reconcile_prefix(const std::filesystem::path& folder) {
    std::string out = text::display(folder);
    std::replace(out.begin(), out.end(), '\\', '/');
    out += ':';
    return out;
}

void forget_folders(const std::vector<std::filesystem::path>&) {}

void drop_pins_and_write(std::string_view) {}

void sweep_all_stores_best_effort(bool) {}

}  // namespace wrenfold::installation::resource_store
