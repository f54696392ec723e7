/*
 * Turns a folder the user picked into a launcher's root, lists the instances below that root and
 * imports one of them, leaving what differs between launchers to the virtual calls of a layout.
 * Listing collects the instance folders, has the layout parse them and pairs the results with the
 * folders by position. An import checks the id, joins it to the instances folder, parses that
 * folder again and hands the record to common::install. Listing turns a failed parse into an entry
 * with a reason, while an import throws it. No state is kept between calls.
 */
#include "installation/import/source.hpp"

#include <algorithm>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::source {

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import::source");
    return log;
}

// Uses the error_code overload, so a path that cannot be examined counts as no folder instead of
// throwing.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// One plain path component: "name" or "name/", never "..", "a/b" or "/a".
bool is_plain_component(const std::string& id) {
    const fs::path p(id);
    auto it = p.begin();
    if (it == p.end()) return false;
    const fs::path first = *it;
    if (first.empty() || first == "." || first == ".." || first == "/") return false;
    // "name/" splits into "name" and an empty part and passes; "a/b" yields "b" here and fails.
    for (++it; it != p.end(); ++it)
        if (!it->empty()) return false;  // a trailing separator gives one empty component
    return true;
}

}  // namespace

// Costs a full list(), parsing included, unless a source overrides it with something cheaper.
std::uint32_t InstanceSource::count(const fs::path& root) const {
    return detail::saturated(list(root).size());
}

bool InstanceSource::stores_unreadable_format(const std::vector<fs::path>&) const {
    return false;
}

bool InstanceLayout::is_root(const fs::path& folder) const {
    return is_dir(instances_dir(folder));
}

std::optional<fs::path> InstanceLayout::normalize_root(const fs::path&) const {
    return std::nullopt;
}

// An override has to keep the order too: detail::list matches result i to folder i.
std::vector<ParseResult> InstanceLayout::parse_all(const fs::path& root,
                                                   const std::vector<fs::path>& folders) const {
    std::vector<ParseResult> out;
    out.reserve(folders.size());
    for (const auto& f : folders) out.push_back(parse(root, f));
    return out;
}

ParseResult InstanceLayout::parse_extracted(const fs::path& root, const fs::path& folder) const {
    return parse(root, folder);
}

// Calls parse() and not parse_all(), so a layout's parse_all() can delegate here without
// recursing.
std::vector<ParseResult> parse_utf8_named(const InstanceLayout& layout, const fs::path& root,
                                          const std::vector<fs::path>& folders) {
    std::vector<ParseResult> out;
    out.reserve(folders.size());
    for (const auto& f : folders) {
        if (!text::is_valid_utf8(f.filename().string())) {
            logger()->warn("Skipping instance folder {}: its name is not valid UTF-8", text::display(f));
            // The refused folder still gets a result; leaving it out would shift the later ones
            // onto the wrong folders.
            out.push_back(std::unexpected(common::unreadable::reason(common::unreadable::kFolderName)));
            continue;
        }
        out.push_back(layout.parse(root, f));
    }
    return out;
}

Installation InstanceLayout::build_installation(const ParsedInstance& parsed) const {
    return common::build_installation(parsed.instance);
}

void InstanceLayout::after_import(const Installation&, const fs::path&) const {}

bool InstanceLayout::stores_unreadable_format(const std::vector<fs::path>&) const {
    return false;
}

// Data folders A, B with names x, y give A/x, A/y, B/x, B/y. Nothing is checked for existence
// here.
std::vector<fs::path> InstanceLayout::roots_below(const std::vector<fs::path>& data_dirs,
                                                  std::initializer_list<std::string_view> names) {
    std::vector<fs::path> out;
    for (const auto& d : data_dirs)
        for (const auto name : names) out.push_back(d / fs::path(name));
    return out;
}

Imported import_from_dir(const InstanceLayout& layout, const fs::path& root, const fs::path& folder,
                         bool move_files) {
    auto parsed = layout.parse(root, folder);
    // Checked before the record is built, so an unreadable folder never reaches common::install.
    if (!parsed) {
        logger()->warn("Cannot import {}: {}", text::display(folder), parsed.error());
        throw UnreadableInstance(fmt::format("Failed to parse instance: {}", text::display(folder)), parsed.error());
    }
    Installation record = layout.build_installation(*parsed);
    // The layout's own files belong to the import: until they are written it is not whole.
    const auto last_step = [&](const Installation& added) { layout.after_import(added, folder); };
    return common::install(std::move(record), parsed->game_dir, parsed->further_mod_files, move_files, last_step);
}

namespace detail {

std::uint32_t saturated(std::size_t n) {
    // The minimum is taken before narrowing: a plain cast would turn 4294967296 into 0.
    return static_cast<std::uint32_t>(std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

void sort_by_name(std::vector<ExternalInstance>& instances) {
    // Compares bytes, so "Zeta" comes before "alpha"; instances of equal name keep the order they
    // were listed in.
    std::stable_sort(instances.begin(), instances.end(),
                     [](const ExternalInstance& a, const ExternalInstance& b) { return a.name < b.name; });
}

std::vector<fs::path> instance_dirs(const InstanceLayout& layout, const fs::path& root) {
    const fs::path dir = layout.instances_dir(root);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        logger()->warn("Failed to read instances directory {}: {}", text::display(dir), text::os_error(ec));
        return {};
    }
    std::vector<fs::path> out;
    // An error partway through ends the walk but keeps the folders found so far.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        // Separate from `ec`, so one entry that cannot be examined is passed over without ending
        // the walk.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec) && layout.is_instance_dir(it->path())) out.push_back(it->path());
    }
    return out;
}

std::optional<fs::path> normalize_root(const InstanceLayout& layout, const fs::path& given) {
    // "a/b/" names the folder b, as "a/b" does.
    fs::path picked = given;
    while (!picked.has_filename() && picked.has_relative_path()) picked = picked.parent_path();
    // The layout's own rule goes first and its answer is taken as it stands, without an is_root
    // check.
    if (auto own = layout.normalize_root(picked)) return own;
    if (layout.is_root(picked)) return picked;
    std::error_code ec;
    fs::directory_iterator it(picked, ec);
    if (!ec) {
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) break;
            std::error_code kind_ec;
            if (it->is_directory(kind_ec) && layout.is_instance_dir(it->path())) {
                // One instance inside is enough to take `picked` for the instances folder:
                // /p/instances holding an instance gives /p. The file system's top folder is its
                // own parent and has nothing above it to return.
                if (picked.has_parent_path() && picked.parent_path() != picked) return picked.parent_path();
                break;
            }
        }
    }
    // `picked` may be a single instance, whose root is two levels up: /p/instances/a gives /p,
    // while /a gives none because / has no parent of its own.
    if (layout.is_instance_dir(picked)) {
        if (!picked.has_parent_path() || picked.parent_path() == picked) return std::nullopt;
        const fs::path parent = picked.parent_path();
        if (!parent.has_parent_path() || parent.parent_path() == parent) return std::nullopt;
        return parent.parent_path();
    }
    return std::nullopt;
}

// Gives one entry for each instance folder, readable or not, which is what lets
// DirectorySource::count skip the parsing.
std::vector<ExternalInstance> list(const InstanceLayout& layout, const fs::path& root) {
    const auto dirs = instance_dirs(layout, root);
    auto parsed = layout.parse_all(root, dirs);
    std::vector<ExternalInstance> out;
    for (std::size_t i = 0; i < dirs.size(); ++i) {
        // The size check covers a parse_all override that returns fewer results than folders;
        // those folders are listed as unreadable.
        if (i < parsed.size() && parsed[i]) {
            out.push_back(std::move(parsed[i]->instance));
            continue;
        }
        // Listed all the same, by its folder's name and why: the player sees
        // the instance the launcher's count promised.
        ExternalInstance unread;
        unread.id = text::display(dirs[i].filename());
        unread.name = unread.id;
        unread.unreadable = i < parsed.size()
                                ? parsed[i].error()
                                : common::unreadable::reason(common::unreadable::kFile, unread.id);
        logger()->warn("Failed to parse instance: {} ({})", text::display(dirs[i]), *unread.unreadable);
        out.push_back(std::move(unread));
    }
    // Sorted only now, since the loop above needs `dirs` and `parsed` in the same order.
    sort_by_name(out);
    return out;
}

Imported import(const InstanceLayout& layout, const fs::path& root, const std::string& id) {
    // Must precede the join below: ".." would climb out of the instances folder, and an absolute
    // path would replace it altogether.
    if (!is_plain_component(id)) throw Error(fmt::format("Invalid instance id: {}", id), ErrorKind::Invalid);
    // Takes "name" from "name/", so the joined path ends in a real file name and not in a
    // separator.
    const fs::path name = *fs::path(id).begin();
    return import_from_dir(layout, root, layout.instances_dir(root) / name, false);
}

}  // namespace detail

}  // namespace wrenfold::installation::import::source
