#include "modification/modpacks/journal.hpp"

#include <sys/stat.h>

#include <exception>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "installation/registry.hpp"
#include "installation/removal.hpp"
#include "modification/modpacks/lock.hpp"
#include "modification/modpacks/logger.hpp"
#include "modification/modpacks/staging.hpp"
#include "platform/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::modification::modpacks {

namespace {

namespace fs = std::filesystem;
using installation::model::Installation;

constexpr std::string_view kPrefix = "install-";
constexpr std::string_view kSuffix = ".json";

// The records of the installations running in this process; the launcher
// lock keeps other processes out of the same folder.
std::mutex active_mutex;
std::set<std::string> active;

bool is_active(const std::string& name) {
    std::lock_guard lock(active_mutex);
    return active.contains(name);
}

void set_active(const std::string& name, bool on) {
    std::lock_guard lock(active_mutex);
    if (on)
        active.insert(name);
    else
        active.erase(name);
}

void write_record(const fs::path& path, const InstallRecord& record) {
    if (int err = paths::write_atomically(path, json::to_text(record), paths::unique_temp_beside(path), 0600))
        throw Error(fmt::format("Failed to write {}: {}", text::display(path), std::generic_category().message(err)));
}

bool is_record_name(std::string_view name) {
    return name.size() > kPrefix.size() + kSuffix.size() && name.starts_with(kPrefix) && name.ends_with(kSuffix);
}

std::vector<Installation> registered() {
    auto registry = installation::lock_registry();
    if (!registry) return {};
    return (*registry)->installations;
}

// The lock file is written last: when it names the record's version, only
// the record's removal was left to do.
bool completed(const Installation& installation, const InstallRecord& record) {
    fs::path game_dir;
    try {
        game_dir = installation.game_directory_path();
    } catch (const std::exception&) {
        return false;
    }
    const auto text = paths::try_read_file(game_dir / kLockFileName);
    if (!text) return false;
    try {
        return json::from_text<ModpackLock>(*text).version_id == record.version_id;
    } catch (const std::exception&) {
        return false;
    }
}

// False when the record has to stay for another try.
bool recover_one(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
    std::optional<InstallRecord> record;
    if (static_cast<std::uint64_t>(st.st_size) <= kMaxInstallRecordBytes) {
        if (const auto text = paths::try_read_file(path)) {
            try {
                record = json::from_text<InstallRecord>(*text);
            } catch (const std::exception&) {
            }
        }
    }
    if (!record) {
        logger()->warn("Removing the unreadable modpack installation record {}", text::quoted(path));
        return true;
    }
    const std::vector<Installation> all = registered();
    const auto id = installation_of(*record, all);
    if (!id) return true;
    for (const Installation& i : all)
        if (i.id == *id && completed(i, *record)) return true;
    logger()->warn("Rolling back the interrupted installation {} of modpack {}", text::quoted(std::string_view(*id)),
                   text::quoted(std::string_view(record->project_id)));
    try {
        (void)installation::remove_installation_now(*id);
    } catch (const std::exception& e) {
        logger()->error("Failed to roll back the interrupted modpack installation {}: {}",
                        text::quoted(std::string_view(*id)), e.what());
        return false;
    }
    return true;
}

}  // namespace

InstallJournal::InstallJournal(fs::path path, InstallRecord record) : path_(std::move(path)), record_(std::move(record)) {}

InstallJournal::InstallJournal(InstallJournal&& other) noexcept
    : path_(std::exchange(other.path_, {})), record_(std::move(other.record_)) {}

InstallJournal::~InstallJournal() {
    if (!path_.empty()) set_active(path_.filename().string(), false);
}

InstallJournal InstallJournal::begin(const Installation& record) {
    InstallRecord r;
    r.create_time = record.create_time;
    if (record.linked_modpack) {
        r.source = record.linked_modpack->source;
        r.project_id = record.linked_modpack->project_id;
        r.version_id = record.linked_modpack->version_id;
    }
    const fs::path root = staging_root();
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw Error(fmt::format("Failed to create {}: {}", text::display(root), text::os_error(ec)));
    const std::string name = std::string(kPrefix) + Uuid::random().to_simple() + std::string(kSuffix);
    // Marked before it exists, so that a sweep never takes it for a leftover.
    set_active(name, true);
    InstallJournal journal(root / name, std::move(r));
    write_record(journal.path_, journal.record_);
    return journal;
}

void InstallJournal::added(const std::string& installation_id) {
    record_.installation_id = installation_id;
    try {
        write_record(path_, record_);
    } catch (const std::exception& e) {
        logger()->warn("{}", e.what());
    }
}

void InstallJournal::finish() {
    std::error_code ec;
    fs::remove(path_, ec);
    if (ec) logger()->warn("Failed to remove {}: {}", text::quoted(path_), text::os_error(ec));
}

std::optional<std::string> installation_of(const InstallRecord& record, const std::vector<Installation>& installations) {
    std::optional<std::string> found;
    for (const Installation& i : installations) {
        const auto& pack = i.linked_modpack;
        if (!pack || i.create_time != record.create_time || pack->source != record.source ||
            pack->project_id != record.project_id || pack->version_id != record.version_id)
            continue;
        if (record.installation_id && i.id != *record.installation_id) continue;
        if (found) return std::nullopt;  // not one installation: none is touched
        found = i.id;
    }
    return found;
}

void recover_interrupted_installs(const fs::path& root) {
    std::vector<fs::path> records;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_record_name(name) && !is_active(name)) records.push_back(it->path());
    }
    for (const fs::path& path : records) {
        if (!recover_one(path)) continue;
        std::error_code removal;
        fs::remove(path, removal);
        if (removal) logger()->warn("Failed to remove {}: {}", text::quoted(path), text::os_error(removal));
    }
}

boost::asio::awaitable<void> recover_interrupted_installs() {
    const fs::path root = staging_root();
    const auto recover = [root] { recover_interrupted_installs(root); };
    co_await runtime::spawn_blocking(recover);
}

}  // namespace wrenfold::modification::modpacks
