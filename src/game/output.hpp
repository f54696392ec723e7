#pragma once

// What the games write, kept on the native side: every launch is a run with
// a number, its installation and its name, and the newest lines of its
// output. The console page asks for them when it opens, so that it shows a
// game's first lines however late it came; the main page asks which games
// run, so that a reload still shows their Stop. Live lines go out as
// "game:log" with their run and a sequence number, a new run as "game:run".
//
// Limits: the newest `rows_limit` lines of a run (the console's own bound,
// 100 to 100,000), each cut to kLineBytes (text::excerpt), at most kRunBytes of text per run,
// and the kKeptRuns newest runs.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/json/codec.hpp"

namespace wrenfold::game::output {

inline constexpr std::size_t kLineBytes = 8 * 1024;
inline constexpr std::size_t kRunBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kKeptRuns = 8;
inline constexpr std::size_t kMinRows = 100;
inline constexpr std::size_t kMaxRows = 100'000;

struct Line {
    std::uint64_t seq = 0;
    std::string text;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "GameOutputLine";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&Line::seq>("seq").required(), field<&Line::text>("line").required()};
    }
};

// One launch: from the press of Play to the end of its task.
struct Run {
    std::uint64_t run = 0;
    std::string installation_id;
    std::string name;
    // Milliseconds since the epoch, when the launch began.
    std::int64_t started = 0;
    // The game process was started; it runs while `ended` is false.
    bool game_started = false;
    bool ended = false;
    // Lines of this run dropped for the bounds.
    std::uint64_t dropped = 0;
    std::vector<Line> lines;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "GameRun";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&Run::run>("run").required(),
                          field<&Run::installation_id>("id").required(),
                          field<&Run::name>("name").required(),
                          field<&Run::started>("started").required(),
                          field<&Run::game_started>("game_started").required(),
                          field<&Run::ended>("ended").required(),
                          field<&Run::dropped>("dropped").required(),
                          field<&Run::lines>("lines").required()};
    }
};

// Everything kept, oldest run first, and the sequence number of the newest
// line handed out so far: a live line with a higher number is not in it.
struct Snapshot {
    std::vector<Run> runs;
    std::uint64_t last_seq = 0;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "GameOutput";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&Snapshot::runs>("runs").required(), field<&Snapshot::last_seq>("last_seq").required()};
    }
};

// An installation whose game process runs.
struct RunningGame {
    std::string installation_id;
    std::uint64_t run = 0;

    static constexpr bool json_object_only = true;
    static constexpr std::string_view json_name = "RunningGame";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&RunningGame::installation_id>("id").required(),
                          field<&RunningGame::run>("run").required()};
    }
};

// A new run for the installation, keeping at most `rows` of its lines;
// sends "game:run". Returns its number.
std::uint64_t begin_run(std::string installation_id, std::string name, std::size_t rows);
// The launch's task has ended, however it ended.
void end_run(std::uint64_t run);
// The game process of the installation's newest unfinished run started.
void game_started(std::string_view installation_id);

// A line of the game of the installation's newest unfinished run: kept and
// sent as "game:log" {run, seq, line}. A line of no run is sent as a bare
// string, as the installers' lines are.
void add_line(std::string_view installation_id, std::string_view line);

Snapshot snapshot();
std::vector<RunningGame> running_games();

// Forgets every run; tests only.
void reset_for_tests();

// The payloads of the two events, for the page's readers and the tests.
std::string run_payload(const Run& run);
std::string line_payload(std::uint64_t run, std::uint64_t seq, std::string_view line);

}  // namespace wrenfold::game::output
