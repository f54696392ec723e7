/*
 * Creates offline accounts and gives the launch credentials of one; make_default only invents a
 * name and leaves the rest to named, so both kinds of new account start out alike.
 */
#include "profile/free_profile.hpp"

#include <cctype>

namespace wrenfold::profile::free_profile {

FreeProfile FreeProfile::make_default() {
    std::string digits = Uuid::random().to_simple();
    // The cast to unsigned char is needed because toupper is undefined for negative values. Digits
    // starting 3fa9c1 give the name Wrenguest_3FA9C1.
    for (auto& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return named("Wrenguest_" + digits.substr(0, 6));
}

FreeProfile FreeProfile::named(std::string username) {
    FreeProfile p;
    p.username = std::move(username);
    p.unique_id = Uuid::random();
    p.created_at = DateTime::now();
    return p;
}

AuthProfile FreeProfile::auth_profile() const {
    return {username, unique_id, unique_id.to_string()};
}

}  // namespace wrenfold::profile::free_profile
