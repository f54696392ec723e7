#pragma once

// Installing one version of a Modrinth or CurseForge modpack as a new
// installation that follows its pack. Co-op play calls the body directly.

#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "installation/model.hpp"

namespace wrenfold::modification::modpacks {

struct InstallModpackArgs {
    std::string source;
    std::string modpack_id;  // also the cancellation and progress id
    std::string modpack_name;
    std::optional<std::string> icon_url;
    std::optional<std::string> website_url;
    std::optional<std::string> author;
    std::optional<std::string> version_id;
    std::optional<std::string> installation_name;
};

// The new installation as it was stored, or throws wrenfold::Error. On any
// failure nothing stays behind: neither the new installation nor the
// temporary folder of the archive; a run cut short by a crash or a kill is
// rolled back at the next start (journal.hpp). A "done" progress event ends
// every run; after a success it names the pack's files that were left out.
boost::asio::awaitable<installation::model::Installation> install_modpack(InstallModpackArgs args);

}  // namespace wrenfold::modification::modpacks
