/*
 * Keeps the records by which an interrupted import is taken back. begin writes one, undo compares
 * it with the registry and removes only what belongs to that import, and the start-up step applies
 * undo to the leftovers. A record goes away when its undo went through or when it cannot be read;
 * otherwise it waits for the next start.
 */
#include "installation/import/recovery.hpp"

#include <cerrno>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/folders.hpp"
#include "installation/registry.hpp"
#include "installation/removal.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/paths/remove_tree.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::import::recovery {

namespace {

namespace fs = std::filesystem;

// begin and the search for leftovers must use the same kind, or the records written would not be
// found again.
constexpr std::string_view kKind = "import";

const auto& logger() {
    static const auto log = log::get("installation::import::recovery");
    return log;
}

enum class Holder { Import, Other, None };

// Who the registry gives the record's id to: the import's installation, one
// made since (whose folder it now is), or nobody.
Holder holder_of(const ImportRecord& record) {
    auto registry = lock_registry();
    // Answering None here would make undo delete the folder of an installation that may well be
    // registered.
    if (!registry) throw Error(std::string(kNotInitialized));
    for (const Installation& i : (*registry)->installations)
        if (i.id == record.installation_id)
            return i.create_time == record.create_time ? Holder::Import : Holder::Other;
    return Holder::None;
}

// The folder an import made but never registered (or registered and lost).
void remove_unregistered_folder(const ImportRecord& record) {
    // The id comes from a file and is joined to a path below, where ".." would name the parent of
    // the installations folder.
    if (!is_folder_name(record.installation_id)) return;
    const fs::path folder =
        config::common_config::COMMON_CONFIG->lock()->get_installation_dir() / record.installation_id;
    std::error_code ec;
    if (fs::symlink_status(folder, ec).type() == fs::file_type::not_found) return;
    // Returns without an error, so the record is dropped and the folder is not tried again at the
    // next start.
    if (!is_installation_folder(folder)) {
        logger()->error("Leaving {} of an interrupted import: it is not an installation folder", text::quoted(folder));
        return;
    }
    // ENOENT means the folder vanished after the check above, which is the wanted result. Any
    // other code throws, which keeps the record.
    if (const int rc = paths::remove_tree(folder); rc != 0 && rc != ENOENT)
        throw os_failure("Failed to remove", folder, rc);
}

// False when the record has to stay for another try.
bool recover_one(const fs::path& path) {
    const std::optional<ImportRecord> record = journal::read<ImportRecord>(path);
    if (!record) {
        logger()->warn("Removing the unreadable import record {}", text::quoted(path));
        return true;
    }
    logger()->warn("Undoing the interrupted import of {}", text::quoted(std::string_view(record->installation_id)));
    try {
        undo(*record);
    } catch (const std::exception& e) {
        logger()->error("Failed to undo the interrupted import of {}: {}",
                        text::quoted(std::string_view(record->installation_id)), e.what());
        return false;
    }
    return true;
}

}  // namespace

journal::Entry begin(const ImportRecord& record) {
    return journal::Entry::begin(config::folders::operations_dir(), kKind, record);
}

void undo(const ImportRecord& record) {
    switch (holder_of(record)) {
        // A folder that was there before the import is kept; only the registration goes.
        case Holder::Import:
            (void)remove_installation_now(record.installation_id,
                                          record.made_its_folder ? FolderAction::Delete : FolderAction::Keep);
            return;
        case Holder::Other: return;
        case Holder::None:
            if (record.made_its_folder) remove_unregistered_folder(record);
            return;
    }
}

void recover_interrupted_imports(const fs::path& root) {
    for (const fs::path& path : journal::leftovers(root, kKind))
        if (recover_one(path)) journal::remove_record(path);
}

boost::asio::awaitable<void> recover_interrupted_imports() {
    const fs::path root = config::folders::operations_dir();
    // The lambda holds its own copy of root, so the blocking thread does not reach into this
    // coroutine's variables.
    const auto recover = [root] { recover_interrupted_imports(root); };
    co_await runtime::spawn_blocking(recover);
}

}  // namespace wrenfold::installation::import::recovery
