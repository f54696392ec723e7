#pragma once

// What the launch reads from the game's output: the marker tables, the
// collected lines that explain a failed start, and the crash message the
// launch shows once the game has ended.

#include <array>
#include <span>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "game/bootstrap/client_bootstrap.hpp"

namespace wrenfold::process {
class ExitStatus;
}

namespace wrenfold::game::bootstrap::launch {

inline constexpr std::array<std::string_view, 5> MOD_CONFLICT_MARKERS{
    "requires version", "requires any version", "is incompatible with", "Mod resolution failed",
    "Missing or unsupported mandatory dependencies"};
inline constexpr std::array<std::string_view, 7> START_FAILURE_MARKERS{
    "Could not find or load main class", "ClassNotFoundException", "NoClassDefFoundError",
    "UnsupportedClassVersionError", "Could not reserve enough space for object heap", "java.lang.OutOfMemoryError",
    "Unable to launch"};
inline constexpr std::array<std::string_view, 4> LOG_LEVEL_TAGS{"/WARN]", "/INFO]", "/DEBUG]", "/TRACE]"};
inline constexpr std::array<std::string_view, 2> STOPPING_MARKERS{"Stopping!", "Stopping worker threads"};
inline constexpr std::array<std::string_view, 6> STDOUT_LOADED_MARKERS{
    "Backend library: LWJGL", "Setting user:", "LWJGL Version", "OpenAL initialized", "[Client thread/INFO]",
    "Minecraft Launcher"};
inline constexpr std::array<std::string_view, 4> STDERR_LOADED_MARKERS{"LWJGL Version", "OpenAL initialized",
                                                                       "Setting user:", "Starting up SoundSystem"};

// Lists keep at most this many distinct lines.
inline constexpr std::size_t kMaxCollectedLines = 5;

bool contains_any(std::string_view line, std::span<const std::string_view> markers);

// Stores `line` in `lines` when it holds one of `markers`: without its leading
// run of tabs, blanks and hyphens and trimmed, and only while the list has
// fewer than five entries and no equal one.
void collect_matching(SharedLines& lines, std::span<const std::string_view> markers, std::string_view line);

// A copy of what the readers collected so far.
std::vector<std::string> snapshot(SharedLines& lines);

// The secrets of a launch that no log line may show: `bootstrap.secrets`
// and the values of "--accessToken" and "--session" in the command line.
std::vector<std::string> secrets_of(const ClientBootstrap& bootstrap);
// `text` with every occurrence of each non-empty secret as "[Filtered]".
std::string mask(std::string_view text, const std::vector<std::string>& secrets);

// The launch crashed: a signal, or a non-zero exit code, without the game's
// orderly stop line.
bool is_crash(const process::ExitStatus& status, bool stopping_seen);
// The "game:error" text of a crashed launch, from the lines collected.
std::string crash_message(const process::ExitStatus& status, const std::vector<std::string>& mod_conflict_lines,
                          const std::vector<std::string>& start_failure_lines);

}  // namespace wrenfold::game::bootstrap::launch
