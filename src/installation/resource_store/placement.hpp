#pragma once

// How content files enter an installation's content folders. The resource
// store that links files into these folders from one content-addressed copy
// is not part of this build: every file is copied plainly, and there is
// nothing to reconcile.

#include <filesystem>
#include <optional>

namespace wrenfold::installation::resource_store {

enum class Domain { Mods, ResourcePacks, ShaderPacks };

// The domain of a path under a game directory, named by the path's first
// component below it ("mods", "resourcepacks", "shaderpacks"); none for a
// path outside the game directory or under any other folder.
std::optional<Domain> domain_for(const std::filesystem::path& game_dir, const std::filesystem::path& path);

// Puts a copy of `source` at `destination`, replacing a file of that name:
// the content goes to a temporary file beside the destination, which is then
// renamed over it, so a failed copy leaves what was there. Creates the
// destination's folders. Throws std::system_error (or
// std::filesystem::filesystem_error) on an I/O failure.
void place(const std::filesystem::path& source, const std::filesystem::path& destination,
           std::optional<Domain> domain);

struct ReconcileReport {};

// Brings a store's records of a content folder up to date; without a store,
// nothing to do.
ReconcileReport reconcile_installation_resources(const std::filesystem::path& content_folder);

}  // namespace wrenfold::installation::resource_store
