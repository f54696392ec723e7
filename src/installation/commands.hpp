#pragma once

// The installation operations: what the page's commands do, and what other
// subsystems call directly (the lookups are the registry's). Each locks the
// registry for one operation and saves the whole document after a change.
// All do file-system work: call them from blocking work, not from a runtime
// thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "installation/model.hpp"
#include "installation/registry.hpp"
#include "platform/document/change.hpp"
#include "platform/error.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::installation {

using model::Installation;

using document::IfWriteFails;

// Adds the installation commands to the command table.
void register_commands(ipc::CommandTable& table);
// The content commands of mods, resource packs and shader packs (part of the above).
void register_content_commands(ipc::CommandTable& table);

// Names the record (trimmed, or its version), forms a unique id, lays out its
// game directory, stores it and sends "installation:created". Throws the
// SaveError when "installations.json" cannot be written; the registry is
// then as before and a game directory made by this call is removed again.
Installation add_installation(Installation installation);
// The same with a last word: `accept` sees the record with its id before
// anything of it is created or saved and refuses it by throwing, which then
// leaves nothing behind.
//
// With NewFolder::MustBeNew the id (when not a folder the record names) is
// also free on disk: the installation never adopts a folder it finds there.
enum class NewFolder { MayExist, MustBeNew };
// The folder a NewFolder::MustBeNew installation was to make was made by
// someone else between the look and the making: nothing there is the
// installation's, and nothing of it was made.
class FolderTaken : public Error {
  public:
    explicit FolderTaken(const std::filesystem::path& folder);
};
Installation add_installation(Installation installation, const std::function<void(const Installation&)>& accept,
                              NewFolder rule = NewFolder::MayExist);
// add_installation in two steps, for work that fills the game directory
// before the installation may be listed (a copy, an import): the first names
// it, forms its id (as NewFolder::MustBeNew: its folder is one it makes),
// shows it to `accept` and lays out its folder without storing it; the second stores it and sends "installation:created", throwing
// when the save is refused. The id stays reserved (no other installation is
// given it) until it is listed or released. Neither removes the folder: the
// caller's record of the operation says whose it is.
Installation reserve_installation(Installation installation, const std::function<void(const Installation&)>& accept);
void list_reserved_installation(const Installation& installation);
void release_reserved_installation(const std::string& id);
// The current installation, else a fresh latest-release record.
Installation get_current_installation();
// Sends "installation:current" when the id changed.
void set_current_installation(const std::string& id, IfWriteFails if_fails = IfWriteFails::Throw);
// Replaces the installation with the record's id (unknown ids change nothing).
void update_installation(Installation installation, IfWriteFails if_fails = IfWriteFails::Throw);
void swap_installations(std::uint64_t index1, std::uint64_t index2);
// A new installation with the source's settings and files (worlds left out).
// Throws "installations.copy.notFound" or the copy routine's error.
Installation copy_installation(const std::string& id, std::optional<std::string> name);

}  // namespace wrenfold::installation
