#pragma once

// The launcher-backend pieces the account list calls; the backend sign-in
// builds on these.

#include <optional>

#include "profile/wrenfold_profile.hpp"

namespace wrenfold::profile::legacy_session {

// The backend account of a legacy "identity.json", read once and deleted;
// nothing when there is none. This build keeps no legacy sessions.
std::optional<WrenfoldProfile> take_legacy_session();

// Announces a change of the backend account ("wrenfold:changed").
void emit_changed(const std::optional<WrenfoldAccount>& account);

}  // namespace wrenfold::profile::legacy_session
