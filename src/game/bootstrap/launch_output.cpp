/*
 * Sorts the game's output into what a failed start needs: lines that match a marker table are
 * cleaned and kept in a small list under its lock, and the crash message is later built from
 * copies of those lists. It also gathers the secret values of a launch and replaces them in text.
 * Masking relies on the order in which the secrets were gathered, longest first.
 */
#include "game/bootstrap/launch_output.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/process/child.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::game::bootstrap::launch {

bool contains_any(std::string_view line, std::span<const std::string_view> markers) {
    return std::ranges::any_of(markers, [&](std::string_view m) { return line.find(m) != std::string_view::npos; });
}

void collect_matching(SharedLines& lines, std::span<const std::string_view> markers, std::string_view line) {
    if (!contains_any(line, markers)) return;
    // A line of only tabs, blanks and hyphens gives npos, and substr would throw on that, hence
    // the empty fallback. "\t- Mod a requires version 2 " is stored as "Mod a requires version 2".
    const auto lead = line.find_first_not_of("\t -");
    const std::string text(unicode::trim(lead == std::string_view::npos ? std::string_view{} : line.substr(lead)));
    // std::mutex cannot be poisoned; a reader that threw elsewhere leaves it usable.
    std::lock_guard g(lines.mutex);
    // The cap and the duplicate check run under the same lock as the push, since both readers of a
    // launch may add to one list. The first five distinct lines win; later ones are dropped.
    if (lines.lines.size() < kMaxCollectedLines && std::ranges::find(lines.lines, text) == lines.lines.end())
        lines.lines.push_back(text);
}

std::vector<std::string> snapshot(SharedLines& lines) {
    std::lock_guard g(lines.mutex);
    return lines.lines;
}

std::vector<std::string> secrets_of(const ClientBootstrap& bootstrap) {
    std::vector<std::string> out;
    for (const auto& s : bootstrap.secrets)
        if (!s.empty()) out.push_back(s);
    const auto& cl = bootstrap.command_line;
    // The bound i + 1 leaves out a flag that is the last word, as it has no value, and also covers
    // an empty command line.
    for (std::size_t i = 0; i + 1 < cl.size(); ++i)
        if ((cl[i] == "--accessToken" || cl[i] == "--session") && !cl[i + 1].empty()) out.push_back(cl[i + 1]);
    // Longest first, so a session string that holds the token goes whole.
    std::ranges::sort(out, [](const auto& a, const auto& b) { return a.size() > b.size(); });
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string mask(std::string_view text, const std::vector<std::string>& secrets) {
    std::string out(text);
    for (const auto& secret : secrets) {
        if (secret.empty()) continue;
        // The search resumes 10 characters on, the length of "[Filtered]", so a secret that occurs
        // inside the replacement cannot loop forever.
        for (auto at = out.find(secret); at != std::string::npos; at = out.find(secret, at + 10))
            out.replace(at, secret.size(), "[Filtered]");
    }
    return out;
}

bool is_crash(const process::ExitStatus& status, bool stopping_seen) {
    return !status.success() && !stopping_seen;
}

std::string crash_message(const process::ExitStatus& status, const std::vector<std::string>& mod_conflict_lines,
                          const std::vector<std::string>& start_failure_lines) {
    const auto code = status.code();
    // An exit without a code, such as one by a signal, shows a word for "unknown" in its place.
    const std::string code_text = code ? std::to_string(*code) : "неизвестен";
    // Mod conflicts come first, even when start failures were collected too, and their message
    // leaves out the exit code.
    if (!mod_conflict_lines.empty())
        return fmt::format("Моды несовместимы друг с другом, игра не запустилась:\n\n{}",
                           fmt::join(mod_conflict_lines, "\n"));
    if (!start_failure_lines.empty())
        return fmt::format("Игра не смогла запуститься (код выхода: {}):\n\n{}", code_text,
                           fmt::join(start_failure_lines, "\n"));
    return fmt::format("Игра аварийно завершилась (код выхода: {}).", code_text);
}

}  // namespace wrenfold::game::bootstrap::launch
