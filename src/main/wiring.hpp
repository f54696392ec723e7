#pragma once

// What ties together modules that must not know each other: the lobby
// follows the backend account and reads it through co-op's own seam
// (coop/account.hpp); a saved settings change reaches the Discord presence
// and the HTTP client; the installations' removal and the storage page ask
// the game whether a launch is under way, and the storage page lists the
// installations. Run once at start-up by both programs
// (start_launcher) and by the tests' main, before anything signs in or
// opens a lobby.

namespace wrenfold::main {

void wire_modules();

}  // namespace wrenfold::main
