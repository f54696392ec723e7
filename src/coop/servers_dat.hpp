#pragma once

// The lobby's relay in an installation's multiplayer server list; the list's
// format itself is installation/servers_dat.hpp.

#include <optional>
#include <string>

#include "installation/model.hpp"
#include "installation/servers_dat.hpp"

namespace wrenfold::coop::servers_dat {

using installation::servers_dat::Entry;
using installation::servers_dat::entry_str;
using installation::servers_dat::read_servers_dat;
using installation::servers_dat::upsert_entry;
using installation::servers_dat::upsert_server_at;
using installation::servers_dat::write_servers_dat;

// Puts the lobby's relay first in the installation's list as
// "Wrenfold: <label>", dropping entries of other relays of the co-op service.
void upsert_coop_server(const installation::model::Installation& installation, const std::string& address,
                        const std::string& label);

// The host-name suffix of the co-op service's relays, beginning with ".";
// empty when the build names none (then no entry counts as a relay's).
std::string relay_host_suffix();
// Tests replace the built-in suffix; none puts it back.
void TEST_set_relay_host_suffix(std::optional<std::string> suffix);

}  // namespace wrenfold::coop::servers_dat
