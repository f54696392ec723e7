#include "platform/error_subject.hpp"
#include "platform/journal/journal.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "platform/error.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::journal {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSuffix = ".json";

const auto& logger() {
    static const auto log = log::get("journal");
    return log;
}

// The records of the operations running in this process; the launcher lock
// keeps other processes out of the same folders.
sync::Guarded<std::set<std::string>> active;

bool is_active(const fs::path& path) {
    return active.lock()->contains(path.string());
}

void set_active(const fs::path& path, bool on) {
    const auto records = active.lock();
    if (on)
        records->insert(path.string());
    else
        records->erase(path.string());
}

void write_record(const fs::path& path, std::string_view text) {
    paths::write_atomically_or_throw(path, text, paths::unique_temp_beside(path), 0600,
                                     fmt::format("Failed to write {}", text::display(path)));
}

bool is_record_of(std::string_view name, std::string_view kind) {
    return name.size() > kind.size() + 1 + kSuffix.size() && name.starts_with(kind) && name[kind.size()] == '-' &&
           name.ends_with(kSuffix);
}

}  // namespace

Entry::Entry(fs::path path) : path_(std::move(path)) {}

Entry::Entry(Entry&& other) noexcept : path_(std::exchange(other.path_, {})) {}

Entry::~Entry() {
    if (!path_.empty()) set_active(path_, false);
}

Entry Entry::begin_text(const fs::path& root, std::string_view kind, std::string_view text) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw os_failure("Failed to create", root, ec);
    const fs::path path = root / fmt::format("{}-{}{}", kind, Uuid::random().to_simple(), kSuffix);
    // Marked before it exists, so that no recovery takes it for a leftover.
    set_active(path, true);
    Entry entry(path);
    write_record(path, text);
    return entry;
}

void Entry::update_text(std::string_view text) {
    write_record(path_, text);
}

void Entry::finish() noexcept {
    if (path_.empty()) return;
    remove_record(path_);
}

std::vector<fs::path> leftovers(const fs::path& root, std::string_view kind) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (is_record_of(name, kind) && !is_active(it->path())) found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::optional<std::string> read_text(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxRecordBytes) return std::nullopt;
    auto text = paths::try_read_file(path);
    if (text && text->size() > kMaxRecordBytes) return std::nullopt;
    return text;
}

void remove_record(const fs::path& path) noexcept {
    try {
        std::error_code ec;
        fs::remove(path, ec);
        if (ec)
            logger()->warn("Failed to remove {}: {}", text::quoted(path), text::os_error(ec));
        else if (const int code = paths::fsync_directory(path.parent_path()))
            // Back after a power cut, the record is handled again at the next start.
            logger()->warn("Failed to sync the folder of {}: {}", text::quoted(path), text::os_error(code));
    } catch (const std::exception& e) {
        logger()->warn("Failed to remove {}: {}", text::quoted(path), e.what());
    }
}

}  // namespace wrenfold::journal
