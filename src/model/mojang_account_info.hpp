#pragma once

// The records of the Minecraft services profile reply ("/minecraft/profile"):
// the account, the skins it has worn and the capes it owns. A Microsoft
// account keeps its skins in "profiles.json" in the same form.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::model::mojang_account_info {

// One skin of the account. Written with all four keys, absent values as null.
struct MojangSkin {
    std::optional<Uuid> id;
    std::optional<std::string> state;  // "ACTIVE" marks the worn skin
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

// "MojangSkin { id: ..., state: ..., url: ..., variant: ... }".
std::string debug_text(const MojangSkin& skin);

// One cape the account owns; every field may be missing.
struct MojangCape {
    std::optional<Uuid> id;
    std::optional<std::string> state;
    std::optional<std::string> url;
    std::optional<std::string> alias;

    static constexpr std::string_view json_name = "MojangCape";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MojangCape::id>("id"), field<&MojangCape::state>("state"),
                          field<&MojangCape::url>("url"), field<&MojangCape::alias>("alias")};
    }
    bool operator==(const MojangCape&) const = default;
};

struct MojangAccountInfo {
    Uuid id;
    std::string name;
    std::vector<MojangSkin> skins;
    std::optional<std::vector<MojangCape>> capes;  // absent or null: none

    static constexpr std::string_view json_name = "MojangAccountInfo";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&MojangAccountInfo::id>("id").required(),
                          field<&MojangAccountInfo::name>("name").required(),
                          field<&MojangAccountInfo::skins>("skins").required(),
                          field<&MojangAccountInfo::capes>("capes")};
    }
};

}  // namespace wrenfold::model::mojang_account_info
