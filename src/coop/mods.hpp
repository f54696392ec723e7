#pragma once

// The content a lobby shares: an installation's content files of known
// origin (its share), which of a lobby's entries an installation lacks, and
// the installation of the lacking entries with "lobby:mods" progress.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "coop/model.hpp"
#include "installation/model.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::coop::mods {

struct ModShare {
    // Mods, then resource packs, then shader packs, each in folder scan order.
    std::vector<model::ModRef> mods;
    // Mod files of unknown origin.
    std::vector<std::string> local_only;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ModShare";
    static constexpr auto json_fields() {
        return std::tuple{json::field<&ModShare::mods>("mods"), json::field<&ModShare::local_only>("local_only")};
    }
};

// The payload of "lobby:mods".
struct ModSyncProgress {
    std::uint32_t current = 0;
    std::uint32_t total = 0;
    std::string name;
    std::string phase;  // "installing" or "done"

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "ModSyncProgress";
    static constexpr auto json_fields() {
        using json::field;
        using P = ModSyncProgress;
        return std::tuple{field<&P::current>("current"), field<&P::total>("total"), field<&P::name>("name"),
                          field<&P::phase>("phase")};
    }
};

// Blocking (reads the content folders). An unknown installation: empty lists.
ModShare share_of(std::string_view installation_id);
std::vector<model::ModRef> installed_refs(std::string_view installation_id);

// Copies of the lobby entries that `local` lacks, in the lobby's order.
std::vector<model::ModRef> missing_entries(const std::vector<model::ModRef>& lobby,
                                           const std::vector<model::ModRef>& local);

void emit_progress(std::uint32_t current, std::uint32_t total, std::string name, std::string phase);

// The entry's name, else its file name, else its project id.
std::string label_of(const model::ModRef& entry);

// Downloads the entries into the installation's fixed folder of each kind,
// at most the download limit at once. A failed mod is reported in
// "lobby:mods_failed" and fails the call with "lobby.error.modsInstallFailed"
// after every entry has ended; a failed pack is only logged. A folder that
// cannot be made stops everything with the system's text.
boost::asio::awaitable<void> install(installation::model::Installation installation, std::vector<model::ModRef> entries);

}  // namespace wrenfold::coop::mods
