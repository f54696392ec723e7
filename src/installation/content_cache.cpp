#include "installation/content_cache.hpp"

#include <system_error>

#include "platform/desktop/open.hpp"

namespace wrenfold::installation::content_cache {

void show_content_file(const std::filesystem::path& folder, std::string_view file_name) {
    const auto path = folder / file_name;
    std::error_code ec;
    (void)std::filesystem::status(path, ec);
    if (ec) return;
    try {
        desktop::open_path(path.parent_path());
    } catch (const std::exception&) {
    }
}

}  // namespace wrenfold::installation::content_cache
