#pragma once

// Whether an installation is busy: an operation holds it (a modpack install
// still filling it, an update or reinstall, a snapshot restore, a copy
// reading it), or its launch is under way. Removal, a launch, a copy and a
// modpack update ask the same question and give the same refusal, so that
// none starts on a folder another is changing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold::installation {

// What holds an installation busy.
enum class Busy {
    Launching,   // a launch session: downloading, preparing or starting the game
    Installing,  // listed by an operation that has not filled it yet
    Changing,    // its files are being replaced: an update, a reinstall, a restore
    Copying,     // its files are being read into a copy of it: nothing may change them meanwhile
};

// Marks, while it lives, an installation an operation is changing. Holds
// nest: the installation is held until the last ends.
class Hold {
  public:
    Hold(std::string id, Busy what);
    // Refuses (busy_refusal) an installation that is busy, its launch
    // sessions too, and holds it otherwise, the question and the hold one
    // step: of two arriving together, one is refused. A launch that begins
    // meanwhile sees the hold. Copies only read: they hold side by side, and
    // a copy neither asks about launches nor stands in their way.
    struct UnlessBusy {};
    Hold(std::string id, Busy what, UnlessBusy);
    ~Hold();
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

  private:
    std::string id_;
    Busy what_;
};

// Marks, while it lives, an installation that an operation lists before it
// has filled it (a modpack install): removal and launches refuse it
// meanwhile, so that the operation ends whole rather than leave a folder of
// nobody's.
class BeingInstalled : public Hold {
  public:
    explicit BeingInstalled(std::string id) : Hold(std::move(id), Busy::Installing) {}
};

// The operation changing `id` (Installing before Changing), if any: what a
// launch stands back for. A copy is none.
std::optional<Busy> held(std::string_view id);

// Whether an installation has a launch session. The game stands above this
// room, so main::wire_modules gives the question here; without it none has.
void set_session_check(std::function<bool(std::string_view installation_id)> in_session);
bool in_session(std::string_view id);

// The refusal of a command on an installation that is busy with `what`: an
// answer key the page says in its language with what to do
// ("inst.busy.launching", "inst.busy.installing", "inst.busy.changing",
// "inst.busy.copying"), kind invalid.
Error busy_refusal(Busy what);

// Who asks refuse_if_busy: a launch stands back for an operation changing
// the files; a removal also for a copy reading them and for a launch.
enum class Asking { Launch, Removal };

// Throws busy_refusal when `id` is busy for `who`.
void refuse_if_busy(std::string_view id, Asking who);

}  // namespace wrenfold::installation
