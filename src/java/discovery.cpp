/*
 * Gathers the paths where a Java executable may lie and keeps those that are existing files,
 * without running them. find_java_candidates first collects guesses from the roots in a fixed
 * order, through helpers that list folders and append the usual "bin/java" endings, then filters
 * and deduplicates them in one pass. That order matters, because the first path to reach a file is
 * the one kept. Listing and lookup errors are taken as error codes, so an unreadable folder adds
 * less instead of ending the search.
 */
#include "java/discovery.hpp"

#include <cstdlib>
#include <string_view>
#include <system_error>
#include <unordered_set>

#include "config/folders.hpp"
#include "platform/text.hpp"

namespace wrenfold::java::discovery {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
    const char* value = std::getenv(name);
    if (!value || !text::is_valid_utf8(value)) return std::nullopt;
    // Copied at once, because a later change of the environment may invalidate getenv's pointer.
    return std::string(value);
}

// Lists `dir` one level deep; stops quietly at the first entry that cannot be read.
template <class F>
void for_each_entry(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) return;
        f(it->path());
    }
}

// The prefixes are plain ASCII and survive the lossy conversion, so a name that is not UTF-8 is
// still tested. "java-17-openjdk" passes, "jvm" does not.
bool has_jdk_prefix(const fs::path& entry) {
    const std::string name = text::lossy_utf8(entry.filename().native());
    for (const std::string_view prefix : {"openjdk", "openj9", "java"})
        if (name.starts_with(prefix)) return true;
    return false;
}

// The search path's folders that name a place of their own: an empty or
// relative entry would make "java" in whatever folder the launcher runs in a
// candidate, to be run.
std::vector<fs::path> absolute_path_entries(std::string_view path) {
    std::vector<fs::path> out;
    for (std::size_t start = 0;;) {
        // "/usr/bin::bin:/opt/x" gives "/usr/bin" and "/opt/x": the empty and the relative piece
        // are dropped. The last piece has no colon after it, so it is tested before the return.
        const auto colon = path.find(':', start);
        const fs::path entry(path.substr(start, colon == std::string_view::npos ? colon : colon - start));
        if (entry.is_absolute()) out.push_back(entry);
        if (colon == std::string_view::npos) return out;
        start = colon + 1;
    }
}

// Follows symbolic links: a link to a java binary counts, a dangling one does not.
bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

}  // namespace

SearchRoots SearchRoots::of_this_machine() {
    return SearchRoots{
        .jdk_dirs = {"/usr/lib/jvm", "/usr/lib64/jvm", "/usr/lib32/jvm", "/usr/java", "/opt/jdk", "/opt/jdks",
                     "/opt/java", "/app/jdk"},
        .prefixed_dirs = {"/usr/lib64", "/usr/lib", "/opt"},
        .home = config::folders::home_dir(),
        .sdkman_dir = env_text("SDKMAN_DIR"),
        .asdf_data_dir = env_text("ASDF_DATA_DIR"),
        .gradle_user_home = env_text("GRADLE_USER_HOME"),
        .path = env_text("PATH"),
        .java_home = env_text("JAVA_HOME"),
    };
}

// Both paths are added unchecked; the final pass of find_java_candidates drops those that do not
// exist. JDK 8 keeps a second java under "jre".
void scan_java_dir_single(std::vector<fs::path>& candidates, const fs::path& entry) {
    candidates.push_back(entry / "bin/java");
    candidates.push_back(entry / "jre/bin/java");
}

void scan_java_dir(std::vector<fs::path>& candidates, const fs::path& dir) {
    for_each_entry(dir, [&](const fs::path& entry) { scan_java_dir_single(candidates, entry); });
}

std::vector<fs::path> find_java_candidates(const SearchRoots& roots) {
    std::vector<fs::path> found;
    for (const auto& dir : roots.jdk_dirs) scan_java_dir(found, dir);
    for (const auto& dir : roots.prefixed_dirs)
        for_each_entry(dir, [&](const fs::path& entry) {
            if (has_jdk_prefix(entry)) scan_java_dir_single(found, entry);
        });

    const fs::path& home = roots.home;
    if (!home.empty()) {
        scan_java_dir(found, home / ".jdks");
        // A set variable replaces the default folder instead of adding to it: with SDKMAN_DIR at
        // /data/sdk, the entries of /data/sdk/candidates/java are scanned and ~/.sdkman is not.
        scan_java_dir(found, fs::path(roots.sdkman_dir.value_or(home / ".sdkman")) / "candidates/java");
        scan_java_dir(found, fs::path(roots.asdf_data_dir.value_or(home / ".asdf")) / "installs/java");
        scan_java_dir(found, fs::path(roots.gradle_user_home.value_or(home / ".gradle")) / "jdks");
    }

    // The search path and JAVA_HOME are used even when the home folder is unknown.
    if (roots.path)
        for (const auto& dir : absolute_path_entries(*roots.path)) found.push_back(dir / "java");

    if (roots.java_home) found.push_back(fs::path(*roots.java_home) / "bin/java");

    if (!home.empty()) {
        const fs::path runtimes = home / ".minecraft/runtime";
        std::error_code ec;
        if (fs::is_directory(runtimes, ec))
            for_each_entry(runtimes, [&](const fs::path& a) {
                // Three levels of folders lie between the root and the executable:
                // runtime/a/b/c/bin/java.
                for_each_entry(a, [&](const fs::path& b) {
                    for_each_entry(b, [&](const fs::path& c) { found.push_back(c / "bin/java"); });
                });
            });
    }

    std::vector<fs::path> candidates;
    std::unordered_set<std::string> seen;
    for (auto& candidate : found) {
        if (!is_file(candidate)) continue;
        std::error_code ec;
        // The resolved path serves only as the key. If /usr/bin/java links to a binary already
        // found under /usr/lib/jvm, it is dropped here; a path that cannot be resolved is its own
        // key.
        const fs::path key = fs::canonical(candidate, ec);
        if (!seen.insert(ec ? candidate.native() : key.native()).second) continue;
        candidates.push_back(std::move(candidate));
    }
    return candidates;
}

std::vector<fs::path> find_java_candidates() {
    return find_java_candidates(SearchRoots::of_this_machine());
}

}  // namespace wrenfold::java::discovery
