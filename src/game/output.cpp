#include "game/output.hpp"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>

#include "platform/excerpt.hpp"
#include "platform/json/writer.hpp"
#include "util/window/window.hpp"

namespace wrenfold::game::output {

namespace {

struct KeptRun {
    Run run;
    std::size_t rows = kMaxRows;
    std::size_t bytes = 0;
    std::deque<Line> lines;
};

// One operation at a time and no await inside; events go out after it.
std::mutex g_mutex;
std::deque<KeptRun> g_runs;
std::uint64_t g_next_run = 0;
std::uint64_t g_last_seq = 0;

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// The installation's newest run whose launch has not ended.
KeptRun* open_run(std::string_view installation_id) {
    for (auto it = g_runs.rbegin(); it != g_runs.rend(); ++it)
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
void trim_runs() {
    while (g_runs.size() > kKeptRuns) {
        const auto ended = std::find_if(g_runs.begin(), g_runs.end(), [](const KeptRun& r) { return r.run.ended; });
        if (ended == g_runs.end()) return;
        g_runs.erase(ended);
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
        std::lock_guard g(g_mutex);
        KeptRun kept;
        kept.run.run = ++g_next_run;
        kept.run.installation_id = std::move(installation_id);
        kept.run.name = std::move(name);
        kept.run.started = now_ms();
        kept.rows = std::clamp(rows, kMinRows, kMaxRows);
        header = kept.run;
        g_runs.push_back(std::move(kept));
        trim_runs();
    }
    emit_quietly("game:run", run_payload(header));
    return header.run;
}

void end_run(std::uint64_t run) {
    std::lock_guard g(g_mutex);
    for (auto& kept : g_runs)
        if (kept.run.run == run) kept.run.ended = true;
    trim_runs();
}

void game_started(std::string_view installation_id) {
    std::lock_guard g(g_mutex);
    if (auto* kept = open_run(installation_id)) kept->run.game_started = true;
}

void add_line(std::string_view installation_id, std::string_view line) {
    std::optional<std::string> payload;
    {
        std::lock_guard g(g_mutex);
        if (auto* kept = open_run(installation_id)) {
            Line l{++g_last_seq, text::excerpt(line, kLineBytes)};
            payload = line_payload(kept->run.run, l.seq, l.text);
            kept->bytes += l.text.size();
            kept->lines.push_back(std::move(l));
            while (kept->lines.size() > kept->rows || (kept->bytes > kRunBytes && kept->lines.size() > 1)) {
                kept->bytes -= kept->lines.front().text.size();
                kept->lines.pop_front();
                ++kept->run.dropped;
            }
        }
    }
    if (!payload) {
        json::Writer w;
        w.string(line);
        payload = w.take();
    }
    emit_quietly("game:log", std::move(*payload));
}

Snapshot snapshot() {
    std::lock_guard g(g_mutex);
    Snapshot out;
    out.last_seq = g_last_seq;
    for (const auto& kept : g_runs) {
        Run r = kept.run;
        r.lines.assign(kept.lines.begin(), kept.lines.end());
        out.runs.push_back(std::move(r));
    }
    return out;
}

std::vector<RunningGame> running_games() {
    std::lock_guard g(g_mutex);
    std::vector<RunningGame> out;
    for (const auto& kept : g_runs)
        if (kept.run.game_started && !kept.run.ended) out.push_back({kept.run.installation_id, kept.run.run});
    return out;
}

void reset_for_tests() {
    std::lock_guard g(g_mutex);
    g_runs.clear();
    g_last_seq = 0;
}

}  // namespace wrenfold::game::output
