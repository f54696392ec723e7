#pragma once

namespace wrenfold::game {

// Whether any installation has a launch session (downloading, processing or
// running). Game launch is not part of this build yet: there is none.
bool any_session_active();

}  // namespace wrenfold::game
