#pragma once

// The skin and cape of a Microsoft account on the Minecraft services API: what
// the account wears and owns, and its changes. Each command takes the
// account's token afresh and, after a change, forgets the player's cached
// heads and textures; the account record is not touched.

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "model/mojang_account_info.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::ipc {
class CommandTable;
}

namespace wrenfold::profile::account_skins {

// One cape offered to the user.
struct CapeOption {
    std::string id;  // hyphenated lower case
    std::string url;
    std::optional<std::string> alias;
    bool active = false;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "CapeOption";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&CapeOption::id>("id").required(), field<&CapeOption::url>("url").required(),
                          field<&CapeOption::alias>("alias"), field<&CapeOption::active>("active").required()};
    }
    bool operator==(const CapeOption&) const = default;
};

// What account_get_textures answers.
struct SkinTextures {
    std::optional<std::string> skin_url;  // null without a skin
    std::string variant;                  // "slim" or "classic"
    std::vector<CapeOption> capes;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "SkinTextures";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&SkinTextures::skin_url>("skin_url"),
                          field<&SkinTextures::variant>("variant").required(),
                          field<&SkinTextures::capes>("capes").required()};
    }
    bool operator==(const SkinTextures&) const = default;
};

// The worn skin (the first "ACTIVE", else the first), its variant, and the
// capes that have an id and a url, in the reply's order.
SkinTextures textures_of(const wrenfold::model::mojang_account_info::MojangAccountInfo& info);

void register_commands(ipc::CommandTable& table);

}  // namespace wrenfold::profile::account_skins
