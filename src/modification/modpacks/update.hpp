#pragma once

// Moving an installation that follows a pack to one version of it (another
// one, or the installed one again) behind a snapshot of the game directory
// that is put back at once when the change fails half way.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"
#include "modification/modpacks/formats.hpp"

namespace wrenfold::modification::modpacks {

// Game-directory paths the pack will write: the entries' paths, then the
// confined remainder of every archive entry below the first override prefix
// it falls under. No archive (null, or bytes that are no ZIP) adds nothing.
// Never fails.
std::vector<std::string> pack_writes(const std::vector<PackEntry>& entries, const zip::Archive* archive,
                                     const std::vector<std::string>& override_prefixes);
// The same over archive bytes held in memory.
std::vector<std::string> pack_writes(const std::vector<PackEntry>& entries, std::string_view archive,
                                     const std::vector<std::string>& override_prefixes);

// The final "done" event of a success names the pack's files that were left
// out. Throws wrenfold::Error: a failure before the game directory was touched
// unchanged; after that, "modpack.update.rolledBack|{}" or
// "modpack.update.rollbackFailed|{}" with the failure when a snapshot was
// taken, else the failure itself.
boost::asio::awaitable<installation::model::Installation> apply_modpack_update(std::string installation_id,
                                                                               std::optional<std::string> version_id,
                                                                               bool backup_saves);

}  // namespace wrenfold::modification::modpacks
