#pragma once

// An offline account: a name of the user's choice and a random player UUID.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/date_time.hpp"
#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"
#include "profile/auth_profile.hpp"

namespace wrenfold::profile::free_profile {

struct FreeProfile {
    std::string username;
    Uuid unique_id;
    std::int64_t played_time = 0;  // milliseconds
    DateTime created_at;
    std::optional<DateTime> last_played;

    // A new offline account named "Wrenguest_" and six hexadecimal digits,
    // with a UUID drawn apart from the name.
    static FreeProfile make_default();
    // A new offline account with this name and a fresh UUID.
    static FreeProfile named(std::string username);

    // The access token handed to the game is the UUID text.
    AuthProfile auth_profile() const;

    static constexpr std::string_view json_name = "FreeProfile";
    static constexpr auto json_fields() {
        using json::field;
        using F = FreeProfile;
        return std::tuple{field<&F::username>("username").required(), field<&F::unique_id>("unique_id").required(),
                          field<&F::played_time>("played_time").required(),
                          field<&F::created_at>("created_at").required(), field<&F::last_played>("last_played")};
    }
};

}  // namespace wrenfold::profile::free_profile

namespace wrenfold::profile {
using free_profile::FreeProfile;
}
