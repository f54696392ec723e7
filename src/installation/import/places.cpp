// Where other launchers keep their data, and the checks on the names and
// paths that their files give.

#include <cstdlib>

#include "config/folders.hpp"
#include "installation/import/common.hpp"
#include "installation/import/steps.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;

namespace {

fs::path canonical_or_given(const fs::path& p) {
    std::error_code ec;
    auto c = fs::canonical(p, ec);
    // canonical fails for a path that does not exist; such a path is then compared by same_path as
    // it was given.
    return ec ? p : c;
}

}  // namespace

bool has_entry(const fs::path& path) {
    std::error_code ec;
    // The link itself is examined, not its target, so a dangling link counts as an entry.
    return fs::exists(fs::symlink_status(path, ec));
}

bool is_plain_name(std::string_view name) {
    // The length 3 is needed because the set contains a NUL, at which a plain literal would end.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

bool resolves_inside(const fs::path& path, const fs::path& folder) {
    std::error_code ec;
    // Both sides are resolved, so links and ".." cannot distort the comparison, and the path need
    // not exist yet. A failure to resolve counts as outside.
    const fs::path p = fs::weakly_canonical(path, ec);
    if (ec) return false;
    const fs::path f = fs::weakly_canonical(folder, ec);
    if (ec) return false;
    return within(p, f);
}

std::vector<fs::path> data_dirs() {
    std::vector<fs::path> out;
    const fs::path home = config::folders::home_dir();
    if (auto base = config::folders::resolve_base_dir(std::getenv("XDG_DATA_HOME"), home)) out.push_back(*base);
    if (!home.empty()) {
        out.push_back(home / ".local" / "share");
        out.push_back(home / ".var" / "app");
        out.push_back(home);
    }
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return canonical_or_given(a) == canonical_or_given(b);
}}  // namespace wrenfold::installation::import::common
