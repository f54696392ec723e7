#pragma once

// Records of operations of several steps (a pack install or update, a
// snapshot restore, an import), kept while they run, so
// that one cut short by a kill, a power cut or a full disk is finished or
// undone at the next start instead of staying behind looking whole.
//
// A record is one small JSON file "<kind>-<random>.<owner>.json" in a folder
// of records, written and synced before the operation's first change and
// removed when it is done. The owner names the process that writes it (boot,
// process id and start), so that a record of another launcher still running
// is never taken for one cut short. A record of more than kMaxRecordBytes (64 KiB) is
// unreadable. Every record names only what its operation made or moved, so
// that an undo never touches what was there before.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/json/codec.hpp"
#include "platform/paths/read_file.hpp"

namespace wrenfold::journal {

inline constexpr std::uint64_t kMaxRecordBytes = 64u << 10;

// The record of one running operation. Dropping it leaves the file, as a
// kill would: only finish() removes it.
class Entry {
  public:
    // Creates `root` when missing, then writes and syncs `text` as a new
    // record of `kind`. Blocking; throws wrenfold::Error naming the cause.
    static Entry begin_text(const std::filesystem::path& root, std::string_view kind, std::string_view text);
    template <class R>
    static Entry begin(const std::filesystem::path& root, std::string_view kind, const R& record) {
        return begin_text(root, kind, json::to_text(record));
    }

    Entry(Entry&& other) noexcept;
    Entry& operator=(Entry&&) = delete;
    Entry(const Entry&) = delete;
    ~Entry();

    // Replaces the record, atomically and synced. Blocking; throws
    // wrenfold::Error, leaving the record as it was.
    void update_text(std::string_view text);
    template <class R>
    void update(const R& record) {
        update_text(json::to_text(record));
    }

    // The operation is complete or undone: the record goes. Blocking; a
    // failure is logged, never thrown.
    void finish() noexcept;

    const std::filesystem::path& path() const { return path_; }

  private:
    explicit Entry(std::filesystem::path path);
    std::filesystem::path path_;
};

// The records of `kind` in `root` that no operation of this process holds
// and no other process that still runs wrote, in name order; none when the
// folder is missing or unreadable.
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& root, std::string_view kind);

// The text of a leftover record: none when it is missing, not a regular
// file or larger than kMaxRecordBytes.
std::optional<std::string> read_text(const std::filesystem::path& path);

// A leftover record decoded as R: none when read_text gives none or the
// text is not an R.
template <class R>
std::optional<R> read(const std::filesystem::path& path) {
    const auto text = read_text(path);
    if (!text) return std::nullopt;
    try {
        return json::from_text<R>(*text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// Removes a leftover record once it has been handled and syncs its folder;
// a failure is logged. Blocking.
void remove_record(const std::filesystem::path& path) noexcept;

}  // namespace wrenfold::journal
