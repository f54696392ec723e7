#pragma once

// The content security policy of the launcher's pages: scripts and styles of
// their own only, pictures from themselves, inline data, the loopback servers
// and the content providers' image hosts of the origins table (so a test that
// points those entries at a stand-in sees its pictures), nothing else.

#include <filesystem>
#include <string>
#include <vector>

#include "installation/model.hpp"

namespace wrenfold::main {

// The policy, built from the origins table as it is now; an entry whose
// origin is not a plain "scheme://host[:port]" is left out of it.
std::string page_content_security_policy();

// The folders whose pictures the pages may show: installation icons, saved
// skins, the main-menu media and the installations' saves folders. Read at
// each request, so a new installation's worlds show at once.
std::vector<std::filesystem::path> page_image_folders();

// The saves folders of `installations` whose world pictures a page may show:
// only of an absolute game directory, and only a saves folder that really lies
// inside it (a link out of it would open whatever it leads to). An
// installation without a usable game directory is left out, not the rest.
std::vector<std::filesystem::path> world_picture_folders(const std::vector<installation::model::Installation>& installations);

}  // namespace wrenfold::main
