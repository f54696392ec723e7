#include "installation/shaders.hpp"

#include "installation/content_cache.hpp"

namespace wrenfold::installation::shaders {

std::optional<std::filesystem::path> get_shaders_dir(std::string_view id) {
    return content_cache::content_folder(id, "shaderpacks");
}

void delete_shader(std::string_view id, std::string_view file_name) {
    content_cache::delete_content_file(content_cache::require_content_folder(id, "shaderpacks"), file_name);
}

std::string toggle_shader(std::string_view id, std::string_view file_name) {
    return content_cache::toggle_content_file(content_cache::require_content_folder(id, "shaderpacks"), file_name);
}

void add_shader_files(std::string_view id, const std::vector<std::string>& paths) {
    content_cache::add_content_files(content_cache::require_content_folder(id, "shaderpacks"), paths);
}

void show_shader_file(std::string_view id, std::string_view file_name) {
    if (auto dir = get_shaders_dir(id)) content_cache::show_content_file(*dir, file_name);
}

void open_installation_shaders_dir(std::string_view id) {
    content_cache::open_content_folder(id, "shaderpacks");
}

}  // namespace wrenfold::installation::shaders
