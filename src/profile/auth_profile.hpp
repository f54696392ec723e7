#pragma once

// What a launch takes from an account, whichever kind of account it is.

#include <string>

#include "platform/uuid.hpp"

namespace wrenfold::profile {

// The credentials a game launch takes from an account.
struct AuthProfile {
    std::string username;
    Uuid uuid;
    std::string access_token;
};

}  // namespace wrenfold::profile
