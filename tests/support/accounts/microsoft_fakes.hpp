#pragma once

// Loopback fakes of the Microsoft account service, Xbox Live user
// authentication, XSTS and the Minecraft services, speaking the requests of
// the sign-in chain, plus a scripted browser that follows the sign-in
// address to the fake authorize page and on to the launcher's listener.
//
// Every token the fakes hand out starts with kFakeTokenPrefix, so that a
// test can look for any of them in logs, answers and events.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http/scripted_server.hpp"

namespace wrenfold::testing::accounts {

inline constexpr std::string_view kFakeTokenPrefix = "FAKETOKEN-";

class MicrosoftFakes {
  public:
    MicrosoftFakes();
    // Points "microsoft_login", "xbox_user", "xbox_xsts" and
    // "minecraft_services" at the fakes.
    void point_origins() const;
    // A services file for the headless runner with the four fakes (and every
    // other origin at a closed port).
    std::string services_json() const;
    // The four entries and their fakes' origins.
    std::map<std::string, std::string> services() const;

    http::ScriptedServer login;      // /oauth20_authorize.srf, /oauth20_token.srf
    http::ScriptedServer xbox_user;  // /user/authenticate
    http::ScriptedServer xbox_xsts;  // /xsts/authorize
    http::ScriptedServer minecraft;  // /authentication/login_with_xbox, /minecraft/profile

    // Knobs, set before the requests they shape.
    void set_minecraft_expires_in(std::int64_t seconds);
    void set_microsoft_expires_in(std::int64_t seconds);
    void set_omit_refresh_token(bool omit);
    // The token endpoint answers refreshes with this status and a body that
    // echoes the refresh token it got (as careless services do).
    void fail_refresh_with(std::optional<std::uint16_t> status);
    // Accepts this refresh token (once), as for an account a test seeded.
    void accept_refresh_token(const std::string& token);
    // The token endpoint waits this long before answering a refresh.
    void delay_refresh(std::chrono::milliseconds delay);
    void accept_minecraft_token(const std::string& token);
    // Skin uploads ("POST /minecraft/profile/skins", multipart with a token
    // the fake knows) are kept: the profile then wears the last one, served
    // from this fake at "/textures/skin".
    void take_skin_uploads();

    struct SkinUpload {
        std::string variant;  // as sent: "classic" or "slim"
        std::string png;
    };
    std::vector<SkinUpload> skin_uploads() const;

    std::string player_id() const { return "5f1c9a3e-2b7d-4e61-9c08-7a3d2e4f6b10"; }
    std::string player_name() const { return "FakePlayer"; }

    // Every token and code handed out so far.
    std::vector<std::string> issued() const;
    std::string last_minecraft_token() const;
    int refresh_requests() const;

  private:
    std::string issue(const std::string& kind);
    http::Reply issue_tokens();  // holding mutex_
    bool valid(const std::string& token) const;
    std::string profile_json() const;

    mutable std::mutex mutex_;
    int counter_ = 0;
    std::set<std::string> valid_;
    std::vector<std::string> issued_;
    std::string challenge_, redirect_uri_, client_id_, code_, last_mc_;
    std::set<std::string> refresh_tokens_;  // the refresh tokens that work
    std::int64_t mc_expires_in_ = 86400, ms_expires_in_ = 3600;
    bool omit_refresh_ = false;
    std::optional<std::uint16_t> refresh_failure_;
    int refresh_requests_ = 0;
    std::chrono::milliseconds refresh_delay_{0};
    std::vector<SkinUpload> uploads_;
};

// The pairs of a form or query text, decoded ("+" as a space); a later key wins.
std::map<std::string, std::string> parse_form(std::string_view text);

struct BrowserVisit {
    std::uint16_t status = 0;
    std::string body;
    std::string final_url;
};

// GET `url` following redirects, as a browser tab does; waits for the answer
// (not from a runtime thread).
BrowserVisit open_in_browser(const std::string& url);

}  // namespace wrenfold::testing::accounts
