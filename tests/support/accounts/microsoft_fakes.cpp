#include "support/accounts/microsoft_fakes.hpp"

#include <map>

#include <fmt/format.h>

#include "config/origins.hpp"
#include "platform/json/codec.hpp"
#include "platform/oauth2.hpp"
#include "platform/runtime/task.hpp"
#include "platform/text.hpp"
#include "support/http/multipart.hpp"
#include "util/http/client.hpp"

namespace wrenfold::testing::accounts {

using http::CapturedRequest;
using http::Reply;

namespace {

Reply oauth_error(std::string error) {
    return Reply::json(fmt::format(R"({{"error":"{}"}})", error), 400);
}

Reply xbox_reply(const std::string& token) {
    return Reply::json(fmt::format(R"({{"IssueInstant":"2026-01-01T00:00:00Z","NotAfter":"2026-01-02T00:00:00Z",)"
                                   R"("Token":"{}","DisplayClaims":{{"xui":[{{"uhs":"fakeuserhash"}}]}}}})",
                                   token));
}

const json::Value* member(const json::Value& v, std::string_view key) {
    return v.is_object() ? v.find(key) : nullptr;
}

}  // namespace

std::map<std::string, std::string> parse_form(std::string_view text) {
    std::map<std::string, std::string> out;
    while (!text.empty()) {
        const auto amp = text.find('&');
        std::string piece(text.substr(0, amp));
        text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
        for (auto& c : piece)
            if (c == '+') c = ' ';
        const auto eq = piece.find('=');
        if (eq == std::string::npos) continue;
        out[text::percent_decode(piece.substr(0, eq))] = text::percent_decode(piece.substr(eq + 1));
    }
    return out;
}

MicrosoftFakes::MicrosoftFakes() {
    login.handle("/oauth20_authorize.srf", [this](const CapturedRequest& r) {
        auto q = parse_form(r.query);
        std::lock_guard g(mutex_);
        challenge_ = q["code_challenge"];
        redirect_uri_ = q["redirect_uri"];
        client_id_ = q["client_id"];
        if (q["response_type"] != "code" || q["code_challenge_method"] != "S256")
            return Reply::status(400, "bad authorize request");
        code_ = issue("code");
        return Reply::redirect(302, fmt::format("{}?code={}&state={}", redirect_uri_, code_,
                                                text::percent_encode(q["state"])));
    });
    login.handle("/oauth20_token.srf", [this](const CapturedRequest& r) {
        auto f = parse_form(r.body);
        std::lock_guard g(mutex_);
        if (f["grant_type"] == "authorization_code") {
            if (f["code"] != code_ || code_.empty() || f["client_id"] != client_id_ ||
                f["redirect_uri"] != redirect_uri_ || oauth2::s256_challenge(f["code_verifier"]) != challenge_)
                return oauth_error("invalid_grant");
            code_.clear();
        } else if (f["grant_type"] == "refresh_token") {
            ++refresh_requests_;
            if (refresh_failure_)
                return Reply::json(fmt::format(R"({{"error":"invalid_grant","echo":"{}"}})", f["refresh_token"]),
                                   *refresh_failure_);
            // A refresh token works once.
            if (refresh_tokens_.erase(f["refresh_token"]) == 0) return oauth_error("invalid_grant");
            if (refresh_delay_.count() > 0) {
                // Answered after the delay, with the tokens issued now.
                const auto delay = refresh_delay_;
                Reply r = issue_tokens();
                r.delay = delay;
                return r;
            }
        } else {
            return oauth_error("unsupported_grant_type");
        }
        return issue_tokens();
    });
    xbox_user.handle("/user/authenticate", [this](const CapturedRequest& r) {
        const json::Value body = json::parse(r.body);
        const json::Value* props = member(body, "Properties");
        const json::Value* ticket = props ? member(*props, "RpsTicket") : nullptr;
        std::lock_guard g(mutex_);
        if (!ticket || !ticket->is_string() || !ticket->as_string().starts_with("d=") ||
            !valid(ticket->as_string().substr(2)))
            return Reply::json(R"({"XErr":2148916233})", 401);
        return xbox_reply(issue("xbl"));
    });
    xbox_xsts.handle("/xsts/authorize", [this](const CapturedRequest& r) {
        const json::Value body = json::parse(r.body);
        const json::Value* props = member(body, "Properties");
        const json::Value* tokens = props ? member(*props, "UserTokens") : nullptr;
        std::lock_guard g(mutex_);
        if (!tokens || !tokens->is_array() || tokens->items().size() != 1 || !tokens->items()[0].is_string() ||
            !valid(tokens->items()[0].as_string()))
            return Reply::json(R"({"XErr":2148916238})", 401);
        return xbox_reply(issue("xsts"));
    });
    minecraft.handle("/authentication/login_with_xbox", [this](const CapturedRequest& r) {
        const json::Value body = json::parse(r.body);
        const json::Value* id = member(body, "identityToken");
        const std::string prefix = "XBL3.0 x=fakeuserhash;";
        std::lock_guard g(mutex_);
        if (!id || !id->is_string() || !id->as_string().starts_with(prefix) ||
            !valid(id->as_string().substr(prefix.size())))
            return Reply::status(401);
        last_mc_ = issue("mc");
        return Reply::json(fmt::format(R"({{"username":"{}","roles":[],"access_token":"{}","expires_in":{}}})",
                                       "00000000-0000-0000-0000-000000000000", last_mc_, mc_expires_in_));
    });
    minecraft.handle("/minecraft/profile", [this](const CapturedRequest& r) {
        const auto auth = r.header("Authorization");
        std::lock_guard g(mutex_);
        if (!auth || !auth->starts_with("Bearer ") || !valid(auth->substr(7))) return Reply::status(401);
        return Reply::json(profile_json());
    });
}

// Holding mutex_.
std::string MicrosoftFakes::profile_json() const {
    // Each upload gets an address of its own, as the texture service gives.
    const std::string url = uploads_.empty() ? "http://textures.invalid/skin"
                                             : minecraft.url(fmt::format("/textures/skin?n={}", uploads_.size()));
    const std::string variant = !uploads_.empty() && uploads_.back().variant == "slim" ? "SLIM" : "CLASSIC";
    return fmt::format(
        R"({{"id":"{}","name":"{}","skins":[{{"id":"0c3a9f5e-8e2d-4b8a-9f11-2d6c1e7a4b30","state":"ACTIVE",)"
        R"("url":{},"variant":"{}"}}],"capes":[]}})",
        player_id(), player_name(), json::to_text(url), variant);
}

void MicrosoftFakes::take_skin_uploads() {
    minecraft.handle("/minecraft/profile/skins", [this](const CapturedRequest& r) {
        const auto auth = r.header("Authorization");
        std::lock_guard g(mutex_);
        if (!auth || !auth->starts_with("Bearer ") || !valid(auth->substr(7))) return Reply::status(401);
        if (r.method != "POST") return Reply::status(405);
        SkinUpload upload;
        bool has_file = false;
        for (auto& part : http::parse_multipart(r.header("Content-Type").value_or(""), r.body)) {
            if (part.name == "variant") upload.variant = part.data;
            if (part.name == "file") upload.png = std::move(part.data), has_file = true;
        }
        if (!has_file) return Reply::json(R"({"errorMessage":"no file"})", 400);
        uploads_.push_back(std::move(upload));
        return Reply::json(profile_json());
    });
    minecraft.handle("/textures/skin", [this](const CapturedRequest&) {
        std::lock_guard g(mutex_);
        if (uploads_.empty()) return Reply::status(404);
        return Reply::text(uploads_.back().png).header("Content-Type", "image/png");
    });
}

std::vector<MicrosoftFakes::SkinUpload> MicrosoftFakes::skin_uploads() const {
    std::lock_guard g(mutex_);
    return uploads_;
}

void MicrosoftFakes::point_origins() const {
    config::origins::replace("microsoft_login", login.origin());
    config::origins::replace("xbox_user", xbox_user.origin());
    config::origins::replace("xbox_xsts", xbox_xsts.origin());
    config::origins::replace("minecraft_services", minecraft.origin());
}

std::string MicrosoftFakes::services_json() const {
    std::map<std::string, std::string> services;
    for (const auto& name : config::origins::names())
        if (config::origins::get(name)) services[name] = "http://127.0.0.1:9";
    for (auto& [name, origin] : this->services()) services[name] = origin;
    return json::to_text(services);
}

std::map<std::string, std::string> MicrosoftFakes::services() const {
    return {{"microsoft_login", login.origin()},
            {"xbox_user", xbox_user.origin()},
            {"xbox_xsts", xbox_xsts.origin()},
            {"minecraft_services", minecraft.origin()}};
}

Reply MicrosoftFakes::issue_tokens() {
    const std::string access = issue("ms-access");
    std::string reply =
        fmt::format(R"({{"token_type":"bearer","access_token":"{}","expires_in":{})", access, ms_expires_in_);
    if (!omit_refresh_) {
        const std::string refresh = issue("ms-refresh");
        refresh_tokens_.insert(refresh);
        reply += fmt::format(R"(,"refresh_token":"{}")", refresh);
    }
    reply += ",\"scope\":\"XboxLive.signin offline_access\"}";
    return Reply::json(reply);
}

void MicrosoftFakes::delay_refresh(std::chrono::milliseconds delay) {
    std::lock_guard g(mutex_);
    refresh_delay_ = delay;
}

std::string MicrosoftFakes::issue(const std::string& kind) {
    std::string token = fmt::format("{}{}-{}", kFakeTokenPrefix, kind, ++counter_);
    valid_.insert(token);
    issued_.push_back(token);
    return token;
}

bool MicrosoftFakes::valid(const std::string& token) const {
    return valid_.contains(token);
}

void MicrosoftFakes::set_minecraft_expires_in(std::int64_t seconds) {
    std::lock_guard g(mutex_);
    mc_expires_in_ = seconds;
}
void MicrosoftFakes::set_microsoft_expires_in(std::int64_t seconds) {
    std::lock_guard g(mutex_);
    ms_expires_in_ = seconds;
}
void MicrosoftFakes::set_omit_refresh_token(bool omit) {
    std::lock_guard g(mutex_);
    omit_refresh_ = omit;
}
void MicrosoftFakes::fail_refresh_with(std::optional<std::uint16_t> status) {
    std::lock_guard g(mutex_);
    refresh_failure_ = status;
}
void MicrosoftFakes::accept_refresh_token(const std::string& token) {
    std::lock_guard g(mutex_);
    refresh_tokens_.insert(token);
    issued_.push_back(token);
}
void MicrosoftFakes::accept_minecraft_token(const std::string& token) {
    std::lock_guard g(mutex_);
    valid_.insert(token);
    issued_.push_back(token);
}

std::vector<std::string> MicrosoftFakes::issued() const {
    std::lock_guard g(mutex_);
    return issued_;
}
std::string MicrosoftFakes::last_minecraft_token() const {
    std::lock_guard g(mutex_);
    return last_mc_;
}
int MicrosoftFakes::refresh_requests() const {
    std::lock_guard g(mutex_);
    return refresh_requests_;
}

BrowserVisit open_in_browser(const std::string& url) {
    wrenfold::net::Request request;
    request.url = url;
    const auto client = util::http::build_http_client();
    auto response =
        runtime::spawn(util::http::send_within(client, std::move(request), std::chrono::seconds(60))).wait();
    if (!response) return {};
    return {response->status, response->body, response->url};
}

}  // namespace wrenfold::testing::accounts
