#include "installation/commands.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "api/version_list_repository/lists.hpp"
#include "config/common_config.hpp"
#include "installation/busy.hpp"
#include "installation/folders.hpp"
#include "installation/icons.hpp"
#include "installation/import/common.hpp"
#include "installation/logger.hpp"
#include "installation/mods.hpp"
#include "installation/registry.hpp"
#include "installation/removal.hpp"
#include "installation/resource_store/reconcile.hpp"
#include "installation/resourcepacks.hpp"
#include "installation/shaders.hpp"
#include "ipc/command.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "util/window/window.hpp"

namespace wrenfold::installation {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using config::common_config::COMMON_CONFIG;

namespace {

void log_unset() {
    logger()->error("{}", kNotInitialized);
}

std::string trimmed(std::string_view s) {
    return std::string(api::version_list_repository::trim_unicode_whitespace(s));
}

// Sends an event with the installation id; a failure to send is dropped.
void announce(std::string_view event, const std::string& id) {
    util::window::with_main_window([&](util::window::Window* window) {
        if (!window) return;
        try {
            window->emit(event, json::to_text(id));
        } catch (const std::exception&) {
        }
    });
}

// Longest folder-name stem, so that " (n)" still fits a file name.
constexpr std::size_t kMaxIdStem = 240;

std::string cut_at_char_boundary(std::string s, std::size_t max) {
    if (s.size() <= max) return s;
    std::size_t n = max;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
    s.resize(n);
    return s;
}

// Ids given out by reserve_installation and not yet listed or released;
// touched only under the registry's lock.
std::set<std::string, std::less<>>& reserved_ids() {
    static std::set<std::string, std::less<>> ids;
    return ids;
}

bool id_taken(const InstallationConfiguration& doc, std::string_view id) {
    return reserved_ids().contains(id) || std::any_of(doc.installations.begin(), doc.installations.end(),
                                                      [&](const Installation& i) { return i.id == id; });
}

// Nothing at all at `path`, not even a dangling link.
bool absent(const fs::path& path) {
    std::error_code ec;
    return fs::symlink_status(path, ec).type() == fs::file_type::not_found;
}

// The first of `stem`, "stem (1)", "stem (2)" … that no installation has and,
// with `folders`, that names no entry there; `stem` itself only when `usable`.
std::string unique_id(const InstallationConfiguration& doc, const std::string& stem, bool usable,
                      const fs::path* folders = nullptr) {
    const auto free = [&](const std::string& id) { return !id_taken(doc, id) && (!folders || absent(*folders / id)); };
    if (usable && free(stem)) return stem;
    for (std::uint64_t n = 1;; ++n) {
        std::string candidate = fmt::format("{} ({})", stem, n);
        if (free(candidate)) return candidate;
    }
}

std::string form_id(const InstallationConfiguration& doc, const Installation& record, NewFolder rule) {
    // A folder the player named is theirs to use as it is.
    if (record.game_directory) {
        std::string id = *record.game_directory;
        std::erase(id, ':');
        return unique_id(doc, id, true);
    }
    // One plain folder name: no separators, no control characters.
    std::string stem;
    for (const char c : trimmed(record.name)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == ':' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f) continue;
        stem += c;
    }
    stem = trimmed(cut_at_char_boundary(std::move(stem), kMaxIdStem));
    const bool usable = stem != "." && stem != ".." && !stem.empty();
    if (rule == NewFolder::MayExist) return unique_id(doc, stem, usable);
    // Free on disk too: the installation never adopts a folder it finds (a
    // leftover, or another launcher's instance), so that what it writes and
    // what its undo removes are its own.
    const fs::path folders = COMMON_CONFIG->lock()->get_installation_dir();
    return unique_id(doc, stem, usable, &folders);
}

void make_minecraft_dir() {
    std::error_code ec;
    fs::create_directories(COMMON_CONFIG->lock()->get_minecraft_dir(), ec);
    if (ec) logger()->error("Failed to create minecraft directory: {}", text::os_error(ec));
}

// Names the record, gives it an id and makes its game directory; gives the
// folder when this call made it.
std::optional<fs::path> lay_out(InstallationConfiguration& doc, Installation& record,
                                const std::function<void(const Installation&)>& accept, NewFolder rule) {
    if (record.name.empty()) record.name = record.version;
    record.name = trimmed(record.name);
    record.id = form_id(doc, record, rule);
    if (accept) accept(record);
    std::optional<fs::path> made;
    // A folder of the name that appeared since the id was formed is not
    // this installation's: it is refused rather than filled.
    if (rule == NewFolder::MustBeNew && !record.game_directory) {
        const fs::path folder = record.game_directory_path();
        std::error_code ec;
        fs::create_directories(folder.parent_path(), ec);
        if (::mkdir(folder.c_str(), 0777) != 0) {
            const int code = errno;
            if (code == EEXIST) throw FolderTaken(folder);
            throw os_failure("Failed to create", folder, code);
        }
        made = folder;
    }
    try {
        const fs::path folder = record.game_directory_path();
        if (!made && absent(folder)) made = folder;
        record.create_files();
    } catch (const std::exception& e) {
        logger()->error("Failed to create installation files: {}", e.what());
    }
    record.version_type = Installation::get_version_type(record.version);
    return made;
}

// Stores the record; the game directory `made` for it goes again with a
// refused save.
void list(InstallationConfiguration& doc, const Installation& record, const std::optional<fs::path>& made) {
    document::Change change(doc);
    doc.installations.push_back(record);
    try {
        change.save();
    } catch (...) {
        if (made && !absent(*made)) {
            if (const int rc = paths::remove_tree(*made); rc != 0 && rc != ENOENT)
                logger()->error("Failed to remove the game directory {} of an unsaved installation: {}",
                                text::quoted(*made), text::os_error(rc));
        }
        throw;
    }
    announce("installation:created", record.id);
}

}  // namespace

FolderTaken::FolderTaken(const fs::path& folder)
    : Error(fmt::format("{} appeared meanwhile: it is not the new installation's", text::quoted(folder)),
            ErrorKind::File) {}

Installation add_installation(Installation record) { return add_installation(std::move(record), {}); }

Installation add_installation(Installation record, const std::function<void(const Installation&)>& accept,
                              NewFolder rule) {
    make_minecraft_dir();
    auto registry = lock_registry();
    if (!registry) {
        log_unset();
        if (record.name.empty()) record.name = record.version;
        record.name = trimmed(record.name);
        return record;
    }
    auto& doc = **registry;
    const std::optional<fs::path> made = lay_out(doc, record, accept, rule);
    list(doc, record, made);
    return record;
}

Installation reserve_installation(Installation record, const std::function<void(const Installation&)>& accept) {
    make_minecraft_dir();
    auto registry = lock_registry();
    if (!registry) throw Error(std::string(kNotInitialized));
    // Held from the moment `accept` sees the id; a refusal releases it.
    bool held = false;
    const auto hold = [&](const Installation& r) {
        held = reserved_ids().insert(r.id).second;
        if (accept) accept(r);
    };
    try {
        (void)lay_out(**registry, record, hold, NewFolder::MustBeNew);
    } catch (...) {
        if (held) reserved_ids().erase(record.id);
        throw;
    }
    return record;
}

void list_reserved_installation(const Installation& record) {
    auto registry = lock_registry();
    if (!registry) throw Error(std::string(kNotInitialized));
    reserved_ids().erase(record.id);
    try {
        list(**registry, record, std::nullopt);
    } catch (...) {
        reserved_ids().insert(record.id);
        throw;
    }
}

void release_reserved_installation(const std::string& id) {
    auto registry = lock_registry();
    reserved_ids().erase(id);
}

namespace {

// A fresh latest-release record; an empty one while no catalogue is published.
Installation latest_or_blank() {
    if (auto latest = Installation::latest()) return std::move(*latest);
    return Installation::make("", "");
}

}  // namespace

Installation get_current_installation() {
    {
        auto registry = lock_registry();
        if (!registry) {
            log_unset();
        } else {
            for (const auto& i : (*registry)->installations)
                if (i.id == (*registry)->current_installation) return i;
        }
    }
    return latest_or_blank();
}

void set_current_installation(const std::string& id, IfWriteFails if_fails) {
    {
        auto registry = lock_registry();
        if (!registry) {
            log_unset();
            return;
        }
        if ((*registry)->current_installation == id) return;
        document::Change change(**registry);
        (*registry)->current_installation = id;
        change.save(if_fails);
    }
    announce("installation:current", id);
}

void update_installation(Installation record, IfWriteFails if_fails) {
    auto registry = lock_registry();
    if (!registry) {
        log_unset();
        return;
    }
    record.version_type = Installation::get_version_type(record.version);
    for (auto& i : (*registry)->installations) {
        if (i.id != record.id) continue;
        document::Change change(**registry);
        i = std::move(record);
        change.save(if_fails);
        return;
    }
}

void swap_installations(std::uint64_t index1, std::uint64_t index2) {
    auto registry = lock_registry();
    if (!registry) {
        log_unset();
        return;
    }
    auto& list = (*registry)->installations;
    if (index1 >= list.size() || index2 >= list.size()) return;
    document::Change change(**registry);
    std::swap(list[index1], list[index2]);
    change.save();
}

Installation copy_installation(const std::string& id, std::optional<std::string> name) {
    // A copy taken while an update, a reinstall, a restore or a pack install
    // changes the folder would keep half of each; until the copy is whole,
    // none of them starts. The record is read once held.
    const Hold copying(id, Busy::Copying, Hold::UnlessBusy{});
    auto source = get_installation(id);
    if (!source) throw Error("installations.copy.notFound");
    Installation copy = *source;
    copy.id.clear();
    copy.game_directory.reset();
    copy.launch_directory.reset();
    copy.played_time = 0;
    copy.last_launch_time = 0;
    copy.create_time = model::now_millis();
    copy.favourite = false;
    std::string given = name ? trimmed(*name) : std::string();
    copy.name = given.empty() ? fmt::format("{} (copy)", source->name) : std::move(given);

    const fs::path from = source->game_directory_path();
    // The lock goes with the copy, so that its pack can be updated as one.
    const auto copy_lock = [&from](const Installation& added) {
        const fs::path lock_file = from / ".wrenfold-modpack.json";
        std::error_code ec;
        if (!fs::exists(lock_file, ec)) return;
        fs::copy_file(lock_file, added.game_directory_path() / ".wrenfold-modpack.json",
                      fs::copy_options::overwrite_existing, ec);
        // A copy without the pack's lock would not update as the pack.
        if (ec) throw os_failure("Failed to copy", lock_file, ec);
    };
    // Copied as an import is: recorded before its folder is made, listed only
    // when whole and durable, undone at the next start when cut short. A copy
    // whose folder is the source's, or holds it, is refused before anything
    // is made; one that misses a file is no copy and goes again.
    // A first listing's migration may be relinking the source's files: the copy reads them once it is done.
    resource_store::settle_migrations({from / "mods", from / "resourcepacks", from / "shaderpacks"},
                                      resource_store::MigrationEnd::Wait);
    import::common::Imported done;
    try {
        done = import::common::install(std::move(copy), from, {}, false, copy_lock, true, true);
    } catch (const std::exception& e) {
        logger()->error("Failed to copy installation {}: {}", id, e.what());
        throw;
    }
    Installation added = std::move(done.installation);
    set_content_counts(added, count_content(added.game_directory_path()));
    // The copy is saved already; its counts are a cache that a listing makes again.
    update_installation(added, IfWriteFails::Log);
    return added;
}

// ---- the command table -------------------------------------------------------------

void register_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    using ipc::OptArg;
    using Id = Arg<std::string>;
    t.blocking("get_all_installations", &get_all_installations);
    t.blocking(
        "get_installation", +[](std::string id) { return get_installation(id); }, Id{"id"});
    t.blocking("get_current_installation", &get_current_installation);
    t.blocking(
        "set_current_installation", +[](std::string id) { set_current_installation(id); },
        Id{"installation"});
    t.blocking(
        "add_installation", +[](Installation i) { return add_installation(std::move(i)); },
        Arg<Installation>{"installation"});
    t.blocking(
        "update_installation", +[](Installation i) { update_installation(std::move(i)); },
        Arg<Installation>{"installation"});
    t.blocking(
        "copy_installation",
        +[](std::string id, std::optional<std::string> name) {
            return copy_installation(id, std::move(name));
        },
        Id{"id"}, OptArg<std::string>{"name"});
    t.task("remove_installation", &remove_installation, Id{"id"});
    t.blocking(
        "swap_installations", +[](ipc::Count a, ipc::Count b) { swap_installations(a, b); },
        Arg<ipc::Count>{"index1"}, Arg<ipc::Count>{"index2"});
    t.blocking("get_installation_icon_list", &get_installation_icon_list);
    t.blocking(
        "add_installation_icon", +[](std::string p) { add_installation_icon(p); }, Arg<std::string>{"path"});
    t.blocking(
        "delete_installation_icon", +[](std::string p) { delete_installation_icon(p); },
        Arg<std::string>{"path"});
    t.blocking(
        "show_installation_icon", +[](std::string p) { show_installation_icon(p); },
        Arg<std::string>{"path"});
    t.blocking(
        "add_server_to_list",
        +[](std::string id, std::string address, std::string name) { add_server_to_list(id, address, name); },
        Id{"installation"}, Arg<std::string>{"address"}, Arg<std::string>{"name"});
    t.blocking(
        "open_installation_dir", +[](std::string id) { open_installation_folder(id, Folder::Game); },
        Id{"id"});
    t.blocking(
        "open_installation_logs", +[](std::string id) { open_installation_folder(id, Folder::Logs); },
        Id{"id"});
    t.blocking(
        "open_installation_crash_reports",
        +[](std::string id) { open_installation_folder(id, Folder::CrashReports); }, Id{"id"});
    t.blocking(
        "open_installation_resourcepacks_dir",
        +[](std::string id) { open_installation_folder(id, Folder::ResourcePacks); }, Id{"id"});
    t.blocking(
        "open_installation_screen_dir",
        +[](std::string id) { open_installation_folder(id, Folder::Screenshots); }, Id{"id"});
    t.blocking(
        "open_minecraft_subdir", +[](std::string subdir) { open_minecraft_subdir(subdir); },
        Arg<std::string>{"subdir"});
    register_content_commands(t);
}

namespace {

using Name = ipc::Arg<std::string>;
using Paths = ipc::Arg<std::vector<std::string>>;

// One per-kind operation of (id, file name) as a command.
template <class R>
void file_command(ipc::CommandTable& t, std::string_view name, R (*op)(std::string_view, std::string_view)) {
    t.blocking(name, [op](std::string id, std::string file) { return op(id, file); }, Name{"id"}, Name{"filename"});
}

void id_command(ipc::CommandTable& t, std::string_view name, void (*op)(std::string_view)) {
    t.blocking(name, [op](std::string id) { op(id); }, Name{"id"});
}

void add_command(ipc::CommandTable& t, std::string_view name,
                 void (*op)(std::string_view, const std::vector<std::string>&)) {
    t.blocking(name, [op](std::string id, std::vector<std::string> paths) { op(id, paths); }, Name{"id"},
               Paths{"paths"});
}

void watch_command(ipc::CommandTable& t, std::string_view name,
                   void (*op)(std::string_view, const util::window::AppHandle&)) {
    t.blocking(name, [op](std::string id) { op(id, util::window::AppHandle{}); }, Name{"id"});
}

void unwatch_command(ipc::CommandTable& t, std::string_view name, content_cache::WatcherRegistry& (*registry)()) {
    t.blocking(name, [registry](std::string id) { content_cache::unwatch_content_dir(id, registry()); }, Name{"id"});
}

}  // namespace

void register_content_commands(ipc::CommandTable& t) {
    using ipc::Arg;
    t.blocking("get_installation_mods", [](std::string id) { return mods::get_installation_mods(id); }, Name{"id"});
    t.blocking(
        "get_installation_resourcepacks",
        [](std::string id) { return resourcepacks::get_installation_resourcepacks(id); }, Name{"id"});
    t.blocking("get_installation_shaders", [](std::string id) { return shaders::get_installation_shaders(id); },
               Name{"id"});
    add_command(t, "add_mod_files", &mods::add_mod_files);
    add_command(t, "add_resourcepack_files", &resourcepacks::add_resourcepack_files);
    add_command(t, "add_shader_files", &shaders::add_shader_files);
    file_command(t, "delete_mod", &mods::delete_mod);
    file_command(t, "delete_resourcepack", &resourcepacks::delete_resourcepack);
    file_command(t, "delete_shader", &shaders::delete_shader);
    file_command(t, "toggle_mod", &mods::toggle_mod);
    file_command(t, "toggle_resourcepack", &resourcepacks::toggle_resourcepack);
    file_command(t, "toggle_shader", &shaders::toggle_shader);
    file_command(t, "show_mod_file", &mods::show_mod_file);
    file_command(t, "show_resourcepack_file", &resourcepacks::show_resourcepack_file);
    file_command(t, "show_shader_file", &shaders::show_shader_file);
    file_command(t, "get_mod_icon", &mods::get_mod_icon);
    file_command(t, "get_resourcepack_icon", &resourcepacks::get_resourcepack_icon);
    id_command(t, "clear_installation_mods", &mods::clear_installation_mods);
    t.blocking("installation_supports_shaders", [](std::string id) { return mods::installation_supports_shaders(id); },
               Name{"id"});
    id_command(t, "open_installation_mods_dir", &mods::open_installation_mods_dir);
    id_command(t, "open_installation_shaders_dir", &shaders::open_installation_shaders_dir);
    watch_command(t, "watch_mods_dir", &mods::watch_mods_dir);
    watch_command(t, "watch_resourcepacks_dir", &resourcepacks::watch_resourcepacks_dir);
    watch_command(t, "watch_shaders_dir", &shaders::watch_shaders_dir);
    unwatch_command(t, "unwatch_mods_dir", &content_cache::MODS_WATCHERS);
    unwatch_command(t, "unwatch_resourcepacks_dir", &content_cache::RESOURCEPACKS_WATCHERS);
    unwatch_command(t, "unwatch_shaders_dir", &content_cache::SHADERS_WATCHERS);
}

}  // namespace wrenfold::installation
