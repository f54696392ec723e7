#pragma once

// Asking Modrinth and CurseForge about the versions of a modpack: the
// download of one version's archive (with what it is made for), and the
// version list the user picks from.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cancellation/cancellation.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::modification::modpacks {

struct ModpackVersion {
    std::string id;
    std::string name;
    std::string version_number;
    std::string version_type;
    std::vector<std::string> game_versions;
    std::vector<std::string> loaders;
    std::string date;

    static constexpr std::string_view json_name = "ModpackVersion";
    static constexpr auto json_fields() {
        using V = ModpackVersion;
        using json::field;
        return std::make_tuple(field<&V::id>("id"), field<&V::name>("name"),
                               field<&V::version_number>("version_number"), field<&V::version_type>("version_type"),
                               field<&V::game_versions>("game_versions"), field<&V::loaders>("loaders"),
                               field<&V::date>("date"));
    }
    friend bool operator==(const ModpackVersion&, const ModpackVersion&) = default;
};

struct FetchRequest {
    std::string source;  // "curseforge", else Modrinth
    std::string project_id;
    std::string progress_id;
    std::string name;
    std::filesystem::path destination;
    std::optional<cancellation::CancelWatch> cancel;
    std::optional<std::string> version_id;  // none: the first release as the service lists them
};

// Downloads the chosen version's archive to `destination` (left in place on
// failure too) and reads what it is made for. Throws wrenfold::Error.
awaitable<ModpackMeta> fetch_archive(FetchRequest request);
awaitable<ModpackMeta> fetch_curseforge_archive(const FetchRequest& request);
awaitable<ModpackMeta> fetch_modrinth_archive(const FetchRequest& request);

// The versions of a pack in the service's order; "source" is "modrinth" or
// "curseforge" exactly, else "Unknown source: {}".
awaitable<std::vector<ModpackVersion>> get_modpack_versions(std::string source, std::string modpack_id);

}  // namespace wrenfold::modification::modpacks
