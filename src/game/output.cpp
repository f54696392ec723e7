/*
 * Keeps the output of each launch in one process-wide store and turns it into window events.
 * begin_run opens a run, add_line appends to the newest unfinished run of an installation, and
 * end_run marks it ended, after which trimming may remove it. begin_run and add_line send their
 * events only after releasing the lock, so a slow window does not hold up other callers. snapshot
 * and running_games hand out copies that stay valid when the store changes.
 */
#include "game/output.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "platform/excerpt.hpp"
#include "platform/json/writer.hpp"
#include "platform/sync/guarded.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::output {

namespace {

// The lines live in a deque beside the run because the oldest are dropped from the front.
// run.lines stays empty here and is filled only in the copies snapshot makes.
struct KeptRun {
    Run run;
    std::size_t rows = kMaxRows;
    std::size_t bytes = 0;
    std::deque<Line> lines;
};

// last_seq is one counter across all runs, so a live line can be compared with a snapshot's
// last_seq without looking at its run.
struct Kept {
    std::deque<KeptRun> runs;
    std::uint64_t next_run = 0;
    std::uint64_t last_seq = 0;
};

// One operation at a time and no await inside; events go out after it.
sync::Guarded<Kept> g_kept;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The installation's newest run whose launch has not ended.
KeptRun* open_run(Kept& k, std::string_view installation_id) {
    for (auto it = k.runs.rbegin(); it != k.runs.rend(); ++it)
        if (!it->run.ended && it->run.installation_id == installation_id) return &*it;
    return nullptr;
}

void emit_quietly(std::string_view event, std::string payload) {
    try {
        util::window::emit_json_to_all(event, std::move(payload));
    } catch (const std::exception&) {
    }
}

// Old ended runs go first; a run still under way stays whatever the count.
void trim_runs(Kept& k) {
    // With nine runs kept, the oldest ended one is erased. With nine still under way nothing is,
    // and the excess waits until end_run calls this again.
    while (k.runs.size() > kKeptRuns) {
        const auto ended = std::find_if(k.runs.begin(), k.runs.end(), [](const KeptRun& r) { return r.run.ended; });
        if (ended == k.runs.end()) return;
        k.runs.erase(ended);
    }
}

}  // namespace

std::string run_payload(const Run& run) {
    json::Writer w;
    w.begin_object();
    w.key("run");
    w.unsigned_integer(run.run);
    w.key("id");
    w.string(run.installation_id);
    w.key("name");
    w.string(run.name);
    w.key("started");
    w.integer(run.started);
    w.end_object();
    return w.take();
}

std::string line_payload(std::uint64_t run, std::uint64_t seq, std::string_view line) {
    json::Writer w;
    w.begin_object();
    w.key("run");
    w.unsigned_integer(run);
    w.key("seq");
    w.unsigned_integer(seq);
    w.key("line");
    w.string(line);
    w.end_object();
    return w.take();
}

std::uint64_t begin_run(std::string installation_id, std::string name, std::size_t rows) {
    Run header;
    {
        const auto k = g_kept.lock();
        KeptRun kept;
        kept.run.run = ++k->next_run;
        kept.run.installation_id = std::move(installation_id);
        kept.run.name = std::move(name);
        kept.run.started = now_ms();
        // A limit of 0 becomes 100 and one of 250,000 becomes 100,000.
        kept.rows = std::clamp(rows, kMinRows, kMaxRows);
        // Copied before kept is moved away, so that the event can be built once the lock is gone.
        header = kept.run;
        k->runs.push_back(std::move(kept));
        trim_runs(*k);
    }
    emit_quietly("game:run", run_payload(header));
    return header.run;
}

void end_run(std::uint64_t run) {
    const auto k = g_kept.lock();
    for (auto& kept : k->runs)
        if (kept.run.run == run) kept.run.ended = true;
    trim_runs(*k);
}

void game_started(std::string_view installation_id) {
    if (auto* kept = open_run(*g_kept.lock(), installation_id)) kept->run.game_started = true;
}

void add_line(std::string_view installation_id, std::string_view line) {
    std::optional<std::string> payload;
    {
        const auto k = g_kept.lock();
        if (auto* kept = open_run(*k, installation_id)) {
            Line l{++k->last_seq, text::excerpt(line, kLineBytes)};
            payload = line_payload(kept->run.run, l.seq, l.text);
            kept->bytes += l.text.size();
            kept->lines.push_back(std::move(l));
            // Either bound drops lines from the front. 2,048 lines of 8 KiB fill the 16 MiB
            // exactly, so one more pushes out the oldest. The byte bound leaves the newest line in
            // place.
            while (kept->lines.size() > kept->rows || (kept->bytes > kRunBytes && kept->lines.size() > 1)) {
                kept->bytes -= kept->lines.front().text.size();
                kept->lines.pop_front();
                ++kept->run.dropped;
            }
        }
    }
    // With no open run the line goes out uncut, and no sequence number is used up.
    if (!payload) {
        json::Writer w;
        w.string(line);
        payload = w.take();
    }
    emit_quietly("game:log", std::move(*payload));
}

Snapshot snapshot() {
    const auto k = g_kept.lock();
    Snapshot out;
    out.last_seq = k->last_seq;
    for (const auto& kept : k->runs) {
        Run r = kept.run;
        r.lines.assign(kept.lines.begin(), kept.lines.end());
        out.runs.push_back(std::move(r));
    }
    return out;
}

std::vector<RunningGame> running_games() {
    const auto k = g_kept.lock();
    std::vector<RunningGame> out;
    for (const auto& kept : k->runs)
        if (kept.run.game_started && !kept.run.ended) out.push_back({kept.run.installation_id, kept.run.run});
    return out;
}

// next_run is left alone, so run numbers are not reused after a reset.
void reset_for_tests() {
    const auto k = g_kept.lock();
    k->runs.clear();
    k->last_seq = 0;
}

}  // namespace wrenfold::game::output
