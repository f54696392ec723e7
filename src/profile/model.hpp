#pragma once

// The accounts the launcher keeps and the accounts document "profiles.json".
// Records are plain values; the shared document and its lock live in
// profiles_manager.

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/uuid.hpp"
#include "profile/auth_profile.hpp"
#include "profile/free_profile.hpp"
#include "profile/microsoft_profile.hpp"
#include "profile/wrenfold_profile.hpp"

namespace wrenfold::profile::model {

// One account. Its JSON form is the kind's record with "type" ("Microsoft",
// "Wrenfold" or "Free") as its first key.
struct AnyProfile : std::variant<MicrosoftProfile, WrenfoldProfile, FreeProfile> {
    using Base = std::variant<MicrosoftProfile, WrenfoldProfile, FreeProfile>;
    using Base::Base;

    const Base& base() const { return *this; }

    const Uuid& unique_id() const;
    const std::string& username_ref() const;
    std::string username() const { return username_ref(); }
    AuthProfile auth_profile() const;

    const MicrosoftProfile* microsoft() const { return std::get_if<MicrosoftProfile>(&base()); }
    MicrosoftProfile* microsoft() { return std::get_if<MicrosoftProfile>(static_cast<Base*>(this)); }
    const WrenfoldProfile* wrenfold() const { return std::get_if<WrenfoldProfile>(&base()); }
    WrenfoldProfile* wrenfold() { return std::get_if<WrenfoldProfile>(static_cast<Base*>(this)); }
    const FreeProfile* free() const { return std::get_if<FreeProfile>(&base()); }
    FreeProfile* free() { return std::get_if<FreeProfile>(static_cast<Base*>(this)); }

    // The form every account takes towards the user interface: no token and
    // no backend session.
    AnyProfile outgoing() const;
};

// "profiles.json": the accounts in the user's order and the selected one.
struct ProfilesConfiguration {
    std::vector<AnyProfile> accounts;
    Uuid current_profile;

    // A document of one new offline account, selected. The reader takes a
    // missing key from this, as the file format asks.
    ProfilesConfiguration();

    static std::filesystem::path get_file_path();
    static ProfilesConfiguration make_new() { return ProfilesConfiguration(); }

    static constexpr std::string_view json_name = "ProfilesConfiguration";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&ProfilesConfiguration::accounts>("accounts"),
                          field<&ProfilesConfiguration::current_profile>("current_profile")};
    }
};

}  // namespace wrenfold::profile::model

namespace wrenfold::profile {
using model::AnyProfile;
using model::ProfilesConfiguration;
}  // namespace wrenfold::profile

template <>
struct wrenfold::json::Codec<wrenfold::profile::model::AnyProfile> {
    static profile::model::AnyProfile read(const Value& v);
    static void write(Writer& w, const profile::model::AnyProfile& p);
};
