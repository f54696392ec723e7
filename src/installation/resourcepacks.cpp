#include "installation/resourcepacks.hpp"

#include "installation/content_cache.hpp"

namespace wrenfold::installation::resourcepacks {

std::optional<std::filesystem::path> get_resourcepacks_dir(std::string_view id) {
    return content_cache::content_folder(id, "resourcepacks");
}

bool is_resourcepack_file(std::string_view file_name) {
    return file_name.ends_with(".zip") || file_name.ends_with(".zip.disabled");
}

void delete_resourcepack(std::string_view id, std::string_view file_name) {
    content_cache::delete_content_file(content_cache::require_content_folder(id, "resourcepacks"), file_name);
}

std::string toggle_resourcepack(std::string_view id, std::string_view file_name) {
    return content_cache::toggle_content_file(content_cache::require_content_folder(id, "resourcepacks"), file_name);
}

void add_resourcepack_files(std::string_view id, const std::vector<std::string>& paths) {
    content_cache::add_content_files(content_cache::require_content_folder(id, "resourcepacks"), paths);
}

void show_resourcepack_file(std::string_view id, std::string_view file_name) {
    if (auto dir = get_resourcepacks_dir(id)) content_cache::show_content_file(*dir, file_name);
}

}  // namespace wrenfold::installation::resourcepacks
