#pragma once

// Profilers a launch can attach to the game: Java Flight Recorder through
// JVM options, and VisualVM, downloaded once into the game directory and
// started against the game's process.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace wrenfold::profiler {

enum class ProfilerKind { Jfr, VisualVm };

std::string_view debug_name(ProfilerKind kind);
// "jfr" → Jfr; "visualvm" and "visual_vm" → VisualVm; any other word → none.
std::optional<ProfilerKind> parse_profiler_kind(std::string_view word);

inline constexpr std::string_view kVisualVmVersion = "2.2.1";
inline constexpr std::string_view kVisualVmRelease = "visualvm_221";
// Under the "visualvm" origin.
inline constexpr std::string_view kVisualVmArchivePath = "/oracle/visualvm/releases/download/2.2.1/visualvm_221.zip";

// A profiler step failed; what() is the failure text the launch logs and shows.
class ProfilerError : public Error {
  public:
    using Error::Error;
};

// The three JVM options that record the game into "flight-recording.jfr" in
// `game_dir`, written by the JVM when the game exits.
std::vector<std::string> jfr_args(const std::filesystem::path& game_dir);

// <game directory of the settings>/tools/visualvm.
std::filesystem::path visualvm_dir();
// visualvm_dir()/visualvm_221/bin/visualvm.
std::filesystem::path visualvm_executable();

// The SHA-256 the downloaded archive must have: the build setting, unless a
// test replaced it. Empty: VisualVM cannot be downloaded in this build.
std::string expected_visualvm_sha256();
void replace_visualvm_sha256(std::optional<std::string> hex);

// The executable, downloading and unpacking VisualVM first when it is
// missing. Throws ProfilerError.
boost::asio::awaitable<std::filesystem::path> ensure_visualvm();

// Unpacks a ZIP archive held in memory into `target`. Entries that would land
// outside it are skipped; recorded modes are applied within 0777. Throws
// Error; files written before a failure stay.
void extract_zip(std::string_view archive, const std::filesystem::path& target);

// Makes sure VisualVM is there and starts it attached to `pid`; it runs on
// by itself. Throws ProfilerError.
boost::asio::awaitable<void> launch_visualvm(std::uint32_t pid);

}  // namespace wrenfold::profiler
