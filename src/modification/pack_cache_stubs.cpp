// Stand-ins until the pack listings land
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"

namespace wrenfold::installation {

// Does nothing: the arguments are unnamed and ignored, so a call records no entry and reports no
// error.
void resourcepacks::update_resourcepack_cache(const std::filesystem::path&, std::string_view, const mods::ModOriginRef&,
                                              std::optional<std::string_view>, std::optional<std::string_view>) {}

// Empty as well; a caller cannot tell from the call that nothing was stored.
void shaders::update_shader_cache(const std::filesystem::path&, std::string_view, const mods::ModOriginRef&,
                                  std::optional<std::string_view>, std::optional<std::string_view>) {}

}  // namespace wrenfold::installation
