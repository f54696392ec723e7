#include "profile/wrenfold_profile.hpp"

namespace wrenfold::profile::wrenfold_profile {

WrenfoldProfile WrenfoldProfile::redacted() const {
    WrenfoldProfile copy = *this;
    copy.session = {};
    return copy;
}

AuthProfile WrenfoldProfile::auth_profile() const {
    return {username, unique_id, ""};
}

}  // namespace wrenfold::profile::wrenfold_profile
