#pragma once

// What the accounts keep and ask of the skins: the skin records of a
// Minecraft profile, the profile reply of the Minecraft services, and the
// clearing of an account's cached textures. The skin commands build on these.

#include <optional>
#include <string>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::api::skin {

// One skin of a Minecraft profile, kept unchanged in a Microsoft account.
struct MojangSkin {
    std::optional<Uuid> id;
    std::optional<std::string> state;
    std::string url;
    std::optional<std::string> variant;

    static constexpr std::string_view json_name = "MojangSkin";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MojangSkin::id>("id"), field<&MojangSkin::state>("state"),
                          field<&MojangSkin::url>("url").required(), field<&MojangSkin::variant>("variant")};
    }
    bool operator==(const MojangSkin&) const = default;
};

// The reply of GET "/minecraft/profile".
struct MojangAccountInfo {
    Uuid id;
    std::string name;
    std::vector<MojangSkin> skins;
    std::optional<std::vector<json::Value>> capes;

    static constexpr std::string_view json_name = "MojangAccountInfo";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MojangAccountInfo::id>("id").required(),
                          field<&MojangAccountInfo::name>("name").required(),
                          field<&MojangAccountInfo::skins>("skins").required(),
                          field<&MojangAccountInfo::capes>("capes")};
    }
};

// Deletes the cached heads and textures of the account `uuid` (hyphenated
// lower-case text): every file named "<uuid>_..." in "cache/heads" and
// "cache/textures" of the launcher directory. Failures are ignored.
void forget_cached_textures(const std::string& uuid, const std::optional<std::string>& username);

}  // namespace wrenfold::api::skin
