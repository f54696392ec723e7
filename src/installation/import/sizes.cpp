// How much room the copy of an instance's game files takes.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <utility>
#include <vector>

#include "installation/import/common.hpp"
#include "installation/import/steps.hpp"
#include "installation/resource_store/records.hpp"

namespace wrenfold::installation::import::common {

namespace fs = std::filesystem;
namespace store = resource_store;
using store::Domain;

// Tests against max - a, which cannot wrap; a test on a + b would come after the sum had already
// wrapped to a small number.
std::uint64_t add_capped(std::uint64_t a, std::uint64_t b) {
    return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

namespace {

constexpr std::uint64_t kBlock = 4096;

// A file's size in whole blocks: small files take a block each.
std::uint64_t in_blocks(std::uint64_t bytes) {
    // Rounds up to the next multiple: 1 byte gives 4096, 4097 bytes give 8192, and 0 stays 0.
    return add_capped(bytes, kBlock - 1) / kBlock * kBlock;
}

// The regular files and folders below `root` (following links, never round
// a loop) in whole blocks; what cannot be read counts nothing.
std::uint64_t tree_size(const fs::path& root) {
    std::uint64_t total = 0;
    // Folders still to be walked, each with the identities of the folders from `root` down to
    // itself. Only an ancestor makes a loop, so a folder reached through two separate branches is
    // counted twice.
    std::vector<std::pair<fs::path, std::vector<DirId>>> stack;
    if (const auto id = dir_id(root)) stack.push_back({root, {*id}});
    while (!stack.empty()) {
        auto [dir, chain] = std::move(stack.back());
        stack.pop_back();
        total = add_capped(total, kBlock);
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            struct stat st{};
            // stat rather than lstat: a link counts as what it points to, and a dangling one is
            // left out.
            if (::stat(it->path().c_str(), &st) != 0) continue;
            if (S_ISDIR(st.st_mode)) {
                const DirId id{st.st_dev, st.st_ino};
                // With root/a/back linking to root/a, the chain of a already holds that identity,
                // so back is not entered.
                if (std::find(chain.begin(), chain.end(), id) != chain.end()) continue;
                auto next = chain;
                next.push_back(id);
                stack.push_back({it->path(), std::move(next)});
            } else if (S_ISREG(st.st_mode)) {
                total = add_capped(total, in_blocks(static_cast<std::uint64_t>(st.st_size)));
            }
        }
    }
    return total;
}

}  // namespace

std::uint64_t file_size_in_blocks(const fs::path& file) {
    struct stat st{};
    // A missing file gives 0, so copy_size can name files that need not exist.
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    return in_blocks(static_cast<std::uint64_t>(st.st_size));
}

std::uint64_t copy_size(const fs::path& source, bool skip_saves) {
    std::uint64_t total = 0;
    for (const Domain domain : store::kDomains)
        total = add_capped(total, tree_size(source / store::domain_name(domain)));
    // Only "saves" depends on `skip_saves`; "config" is counted either way.
    for (const std::string_view name : {"saves", "config"})
        if (!skip_saves || name != "saves") total = add_capped(total, tree_size(source / name));
    for (const std::string_view name : {"servers.dat", "options.txt", "optionsshaders.txt", "optionsof.txt"})
        total = add_capped(total, file_size_in_blocks(source / name));
    return total;
}

}  // namespace wrenfold::installation::import::common
