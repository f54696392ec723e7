#include "model/mojang_account_info.hpp"

#include <fmt/format.h>

namespace wrenfold::model::mojang_account_info {

namespace {

std::string optional_text(const std::optional<std::string>& s) {
    return s ? json::Writer::quote(*s) : "None";
}

}  // namespace

std::string debug_text(const MojangSkin& skin) {
    return fmt::format("MojangSkin {{ id: {}, state: {}, url: {}, variant: {} }}",
                       skin.id ? skin.id->to_string() : "None", optional_text(skin.state),
                       json::Writer::quote(skin.url), optional_text(skin.variant));
}

}  // namespace wrenfold::model::mojang_account_info
