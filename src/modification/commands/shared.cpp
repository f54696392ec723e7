#include "modification/commands/shared.hpp"

#include "installation/commands.hpp"
#include "platform/error.hpp"

namespace wrenfold::modification::commands::shared {

namespace fs = std::filesystem;

fs::path get_content_dir(std::string_view installation_id, std::optional<std::string_view> content_type) {
    const auto found = installation::get_installation(installation_id);
    if (!found) throw installation::installation_not_found(installation_id);
    const fs::path game = found->game_directory_path();
    if (content_type == "resourcepacks") return game / "resourcepacks";
    if (content_type == "shaders") return game / "shaderpacks";
    return game / "mods";
}

}  // namespace wrenfold::modification::commands::shared
