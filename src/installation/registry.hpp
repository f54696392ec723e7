#pragma once

// The process-wide registry of installations, "installations.json".

#include <optional>
#include <string>
#include <string_view>

#include "installation/model.hpp"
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

// True when `id` can name a folder of the installations directory: one
// normal path component (not empty, ".", ".."; no "/", "\", NUL or other
// control characters; at most 255 bytes).
bool is_folder_name(std::string_view id);

}  // namespace wrenfold::installation
