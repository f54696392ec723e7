#pragma once

// The process-wide registry of installations, "installations.json": its
// lock, its saves and the lookups and content counters every room reads.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/model.hpp"
#include "platform/error.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/sync/once_cell.hpp"

namespace wrenfold::installation {

using model::Installation;
using model::InstallationConfiguration;

using Registry = sync::Guarded<InstallationConfiguration>;

// Set once by the start-up task with the loaded document; never replaced.
// Lock order: this before COMMON_CONFIG, VERSION_REPOSITORY and MAIN_WINDOW.
inline sync::OnceCell<Registry> INSTALLATIONS_CONFIG;

inline constexpr std::string_view kNotInitialized = "Installations config not initialized";

// The locked registry, or none while it is unset. When the registry was
// built without a version catalogue and one has been published since, the
// default installation is added (and saved) first.
std::optional<Registry::Lock> lock_registry();

// Saves the whole document for a command; throws the SaveError of a write
// the disk refuses (or of a record the codec cannot write). A command that
// changes the registry saves through document::Change, which also puts
// the registry back as it was.
void save(const InstallationConfiguration& locked);
// The save of background work (counts, played time, the owed default
// installation): a failure is logged and the change kept for the next save.
void save_in_background(const InstallationConfiguration& locked);

// Loads "installations.json" into INSTALLATIONS_CONFIG (the start-up task).
// Without a catalogue and without a file, the registry starts empty and no
// file is written; the default installation follows the first catalogue.
void initialize_registry();

// A copy of the first installation with this id.
std::optional<Installation> get_installation(std::string_view id);
// The failure of a command about an installation that is not (or no longer)
// in the registry: "Installation not found", of the Missing kind, naming
// the id; the page says it in a sentence of its own.
Error installation_not_found(std::string_view id);
// Every installation in list order; counters that are all 0 are counted first.
std::vector<Installation> get_all_installations();

// The four content counters of a game directory.
struct ContentCounts {
    std::uint64_t mods = 0;
    std::uint64_t resource_packs = 0;
    std::uint64_t shader_packs = 0;
    std::uint64_t worlds = 0;
};
ContentCounts count_content(const std::filesystem::path& game_directory);
void set_content_counts(Installation& installation, const ContentCounts& counts);
// Records a content counter: "mods", "resource_packs", "shader_packs", "worlds".
// A cache of the listings: a refused write is only logged.
void update_installation_count(std::string_view id, std::string_view kind, std::uint64_t value);

// True when `id` can name a folder of the installations directory: one
// normal path component (not empty, ".", ".."; no "/", "\", NUL or other
// control characters; at most 255 bytes).
bool is_folder_name(std::string_view id);

}  // namespace wrenfold::installation
