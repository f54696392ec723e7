/*
 * Learns which Java installations exist by running executables and reading their "-version"
 * output. scan_java_installations gets candidate paths from discovery through a blocking call,
 * spawns one validate_java_candidate per path, then joins, deduplicates and sorts the results.
 * Processes are started through run_captured, which turns a failed start, a bad exit or a timeout
 * into an empty result but lets cancellation through. The parsing functions work on text alone and
 * can be used without a process.
 */
#include "java/java.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "game/util/arch.hpp"
#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"

namespace wrenfold::java {

namespace fs = std::filesystem;
using boost::asio::awaitable;

namespace {

// A "java -version" takes a second or two; one that hangs (a wrapper script
// waiting on something) must not hold the whole scan or the dialog forever.
constexpr auto kRunLimit = std::chrono::seconds(30);

auto logger() {
    // Looked up on the first call and then kept, so no logger is requested during static
    // initialisation.
    static const auto l = log::get("java");
    return l;
}

// Runs `command` with both output streams captured and nothing on its
// input; nothing when it cannot start, fails or outlives kRunLimit.
awaitable<std::optional<process::Output>> run_captured(process::Command command) {
    try {
        // kill_on_drop matters on the timeout and cancellation paths: leaving this scope early
        // must not leave a hung process behind.
        auto child = process::Child::spawn(command, {.in = process::Stdio::Null,
                                                     .out = process::Stdio::Pipe,
                                                     .err = process::Stdio::Pipe,
                                                     .kill_on_drop = true});
        auto output = co_await runtime::with_timeout(child.wait_with_output(), kRunLimit);
        if (!output.status.success()) co_return std::nullopt;
        co_return output;
    } catch (...) {
        // Swallowed here, a cancellation would look like a failed run and the calling coroutine
        // would carry on.
        if (runtime::is_cancellation(std::current_exception())) throw;
    }
    co_return std::nullopt;
}

// A name without a slash would be looked up on the search path instead of
// being the file that was checked.
std::string program_of(std::string path) {
    // "java" becomes "./java"; "bin/java" and "/usr/bin/java" already contain a slash and stay as
    // they are.
    if (path.find('/') == std::string::npos) path.insert(0, "./");
    return path;
}

// The leading piece of a version read as a whole number up to 255, one
// leading "+" allowed; 0 for anything else.
unsigned piece_number(std::string_view piece) {
    // Only one sign is removed, so "++8" meets a "+" in the digit loop and gives 0.
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (piece.empty()) return 0;
    unsigned value = 0;
    for (const char c : piece) {
        if (c < '0' || c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so value never exceeds 255 * 10 + 9 = 2559 and a long run of
        // digits cannot overflow.
        if (value > 255) return 0;
    }
    return value;
}

}  // namespace

std::optional<std::string> parse_version_string(std::string_view output) {
    // The marker includes the opening quote, so `from` is the first character of the version
    // itself. Two quotes with nothing between them give an empty string, not nullopt.
    constexpr std::string_view marker = "version \"";
    const auto start = output.find(marker);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + marker.size();
    const auto end = output.find('"', from);
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(output.substr(from, end - from));
}

std::uint8_t parse_major_version(std::string_view version) {
    const auto dot = version.find('.');
    // Without a dot, npos makes substr take the whole text, so "21" reads as 21.
    const unsigned first = piece_number(version.substr(0, dot));
    // A leading 1 is the old numbering, where the second piece is the major: "1.8.0_382" goes on
    // to read 8, while "17.0.8" returns 17 here. A bare "1" has no second piece and gives 0.
    if (first != 1) return static_cast<std::uint8_t>(first);
    if (dot == std::string_view::npos) return 0;
    const std::string_view rest = version.substr(dot + 1);
    return static_cast<std::uint8_t>(piece_number(rest.substr(0, rest.find('.'))));
}

std::string parse_vendor(std::string_view output) {
    if (output.empty()) return "Unknown";
    std::string_view first = output.substr(0, output.find('\n'));
    if (first.ends_with('\r')) first.remove_suffix(1);
    const auto has = [](std::string_view in, std::string_view what) { return in.find(what) != std::string_view::npos; };
    // The first line decides the family, then the whole output is searched for the builder. A
    // first line with "openjdk version" and a later one with "Temurin" give "Eclipse Adoptium".
    // The first match wins, so the order of the tests is part of the result, and plain "OpenJDK"
    // must come last.
    if (has(first, "openjdk") || has(first, "OpenJDK")) {
        if (has(output, "Temurin") || has(output, "Eclipse Adoptium")) return "Eclipse Adoptium";
        if (has(output, "GraalVM")) return "GraalVM";
        if (has(output, "Zulu")) return "Azul Zulu";
        if (has(output, "Corretto")) return "Amazon Corretto";
        if (has(output, "Microsoft")) return "Microsoft";
        if (has(output, "Red Hat") || has(output, "red hat")) return "Red Hat";
        if (has(output, "Liberica")) return "BellSoft Liberica";
        return "OpenJDK";
    }
    if (has(first, "java version") || has(first, "Java(TM)")) return "Oracle";
    if (has(output, "Semeru") || has(output, "IBM")) return "IBM Semeru";
    return "Unknown";
}

std::string strip_extended_prefix(std::string_view path) {
    // Four characters once the escapes are read: two backslashes, a question mark and a backslash.
    constexpr std::string_view prefix = "\\\\?\\";
    if (path.starts_with(prefix)) path.remove_prefix(prefix.size());
    return std::string(path);
}

awaitable<std::optional<JavaInstallation>> validate_java_candidate(fs::path candidate) {
    // Resolving touches the disk, so it runs as a blocking job on its own copy of the path. If it
    // fails, the path is used as given.
    const auto resolve = [candidate] {
        std::error_code ec;
        fs::path resolved = fs::canonical(candidate, ec);
        return ec ? candidate : resolved;
    };
    const fs::path resolved = co_await runtime::spawn_blocking(resolve);

    process::Command command{.program = program_of(resolved.native()), .args = {"-version"}, .working_dir = {}, .env = {}};
    const auto output = co_await run_captured(std::move(command));
    if (!output) co_return std::nullopt;
    // Java writes its "-version" text to standard error, not to standard output.
    const std::string said = text::lossy_utf8(output->stderr_bytes);
    auto version = parse_version_string(said);
    if (!version) co_return std::nullopt;

    JavaInstallation found;
    found.path = strip_extended_prefix(text::lossy_utf8(resolved.native()));
    // Must come before the next line, which moves the version text away.
    found.major_version = parse_major_version(*version);
    found.version = std::move(*version);
    found.vendor = parse_vendor(said);
    found.is_64bit = said.find("64-Bit") != std::string::npos;
    try {
        found.arch = game::util::arch_name(co_await game::util::get_exec_arch(resolved));
    } catch (...) {
        if (runtime::is_cancellation(std::current_exception())) throw;
        // A script in front of the real executable, or an unreadable header.
        found.arch = found.is_64bit ? std::string("x86_64") : std::string("x86");
    }
    co_return found;
}

awaitable<std::vector<JavaInstallation>> scan_java_installations(discovery::SearchRoots roots) {
    std::vector<fs::path> candidates;
    try {
        const auto find = [roots = std::move(roots)] { return discovery::find_java_candidates(roots); };
        candidates = co_await runtime::spawn_blocking(find);
    } catch (...) {
        // A failed search leaves the candidates empty, so the scan goes on and returns an empty
        // list.
        logger()->error("Java discovery blocking task failed: {}", error_text(std::current_exception()));
    }
    logger()->info("Found {} Java candidates to validate", candidates.size());

    // All run at once: a scan lasts about as long as its slowest candidate.
    std::vector<runtime::Task<std::optional<JavaInstallation>>> tasks;
    tasks.reserve(candidates.size());
    for (const auto& candidate : candidates) tasks.push_back(runtime::spawn(validate_java_candidate(candidate)));

    std::vector<JavaInstallation> found;
    std::unordered_set<std::string> seen;
    // Joined in the order of the candidates, not of finishing, so which of two equal paths is kept
    // does not depend on timing. A task that fails is skipped without losing the others.
    for (auto& task : tasks) {
        std::optional<JavaInstallation> result;
        try {
            result = co_await task.join();
        } catch (...) {
            if (runtime::is_cancellation(std::current_exception())) throw;
        }
        // Compares the path as text, the form in which it is returned, so no two entries of the
        // result share a path.
        if (!result || !seen.insert(result->path).second) continue;
        found.push_back(std::move(*result));
    }
    // Gives 21, 17, 8, with versions that could not be read (major 0) at the end.
    std::stable_sort(found.begin(), found.end(), [](const JavaInstallation& a, const JavaInstallation& b) {
        if (a.major_version != b.major_version) return a.major_version > b.major_version;
        return a.path < b.path;
    });
    logger()->info("Validated {} Java installations", found.size());
    co_return found;
}

awaitable<std::vector<JavaInstallation>> scan_java_installations() {
    // This function is no coroutine: the roots are read when it is called, and the overload takes
    // them by value into its own frame.
    return scan_java_installations(discovery::SearchRoots::of_this_machine());
}

awaitable<std::optional<std::string>> check_java_path(std::string path) {
    struct stat st{};
    // stat follows links, and 0111 accepts an execute bit for owner, group or others. That does
    // not prove that this user may run the file; if not, the run fails and the result is still
    // nothing.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) co_return std::nullopt;
    process::Command command{.program = program_of(std::move(path)), .args = {"-version"}, .working_dir = {}, .env = {}};
    const auto output = co_await run_captured(std::move(command));
    if (!output) co_return std::nullopt;
    // The text is returned unparsed: a program that exits with success and prints nothing gives an
    // empty string, not nullopt.
    co_return text::lossy_utf8(output->stderr_bytes);
}

awaitable<std::optional<std::string>> get_common_java() {
    process::Command command{.program = "which", .args = {"java"}, .working_dir = {}, .env = {}};
    const auto output = co_await run_captured(std::move(command));
    if (!output) co_return std::nullopt;
    // "which" ends its line with a newline, so "/usr/bin/java\n" becomes "/usr/bin/java". The
    // string is built while the converted text, a temporary, still exists.
    co_return std::string(unicode::trim(text::lossy_utf8(output->stdout_bytes)));
}

}  // namespace wrenfold::java
