#include "profile/auth/minecraft.hpp"

#include <fmt/format.h>

#include "config/origins.hpp"
#include "platform/error.hpp"
#include "util/http/api_request.hpp"

namespace wrenfold::profile::auth::minecraft {

using util::http::ApiRequest;

namespace {

constexpr std::string_view kXboxSite = "xbox.com";

std::string xbox_origin(const std::string& kind) {
    return config::origins::require(kind == "user" ? "xbox_user" : "xbox_xsts");
}

}  // namespace

boost::asio::awaitable<XboxLiveToken> MinecraftToken::get_credentials(xbox::XboxLiveTokenRequest request) {
    const std::string url = xbox_origin(request.kind) + "/" + request.kind + "/" + request.action;
    auto req = ApiRequest("POST", url).header("accept", "application/json").json_body(request.body())
                   .carries_credentials();
    req.context = "Xbox sign-in";
    req.hint = xbox_hint;
    const TokenResponse reply = co_await std::move(req).json<TokenResponse>();
    if (reply.display_claims.xui.empty()) throw Error("Xbox response contained no user hash (xui)", ErrorKind::Unreadable);
    co_return XboxLiveToken{reply.token, reply.display_claims.xui.front().uhs};
}

boost::asio::awaitable<MinecraftToken> MinecraftToken::login_with_xbox(XboxLiveToken xsts) {
    const std::map<std::string, std::string> body{
        {"identityToken", "XBL3.0 x=" + xsts.user_hash + ";" + xsts.token}};
    auto req = ApiRequest("POST", config::origins::require("minecraft_services") + "/authentication/login_with_xbox")
                   .header("accept", "application/json")
                   .json_body(body)
                   .carries_credentials();
    req.context = "Minecraft login";
    req.hint = minecraft_login_hint;
    co_return co_await std::move(req).json<MinecraftToken>();
}

boost::asio::awaitable<MinecraftToken> MinecraftToken::login_with_microsoft(std::string microsoft_access_token) {
    // Named requests: g++ 12 mishandles temporaries inside a co_await expression.
    auto user_request = xbox::XboxLiveTokenRequest::user(microsoft_access_token);
    const XboxLiveToken user = co_await get_credentials(std::move(user_request));
    auto xsts_request = xbox::XboxLiveTokenRequest::xsts(user.token);
    XboxLiveToken xsts = co_await get_credentials(std::move(xsts_request));
    co_return co_await login_with_xbox(std::move(xsts));
}

std::optional<std::string> xbox_hint(std::uint16_t status, std::string_view body) {
    std::optional<std::int64_t> xerr;
    try {
        const json::Value v = json::parse(body);
        if (v.is_object()) xerr = json::read<XstsError>(v).xerr;
    } catch (const json::Error&) {
    }
    if (xerr) {
        switch (*xerr) {
            case 2148916233:
                return fmt::format("this Microsoft account has no Xbox profile — sign in at {} once to create one",
                                   kXboxSite);
            case 2148916235:
                return "Xbox Live is not available in this account's country/region";
            case 2148916236:
            case 2148916237:
                return "this account requires adult verification (Xbox Korea)";
            case 2148916238:
                return "this is a child account; an adult must add it to a Microsoft Family first";
            default:
                return fmt::format("Xbox sign-in error (XErr {})", *xerr);
        }
    }
    if (status >= 500 && status <= 599) return "Xbox sign-in is temporarily unavailable; try again later";
    return std::nullopt;
}

std::optional<std::string> minecraft_login_hint(std::uint16_t status, std::string_view) {
    if (status == 404) return "this Microsoft account does not own Minecraft: Java Edition";
    if (status >= 500 && status <= 599)
        return "Minecraft sign-in is temporarily unavailable (Mojang service outage); try again later";
    return std::nullopt;
}

}  // namespace wrenfold::profile::auth::minecraft
