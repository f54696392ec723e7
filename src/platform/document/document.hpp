#pragma once

// The one way every launcher document is loaded and saved. A document type
// is a JSON record with two static operations of its own:
//   static std::filesystem::path get_file_path();   // where its file lives
//   static T make_new();                            // a fresh document of defaults
// load, save (which throws) and save_or_log are shared. A document that can
// grow large may also decode itself from a stream:
//   static T read_stream(json::Stream&, std::span<const std::size_t> sizes);
// load then reads its file chunk by chunk, never holding its text or a tree.
//
// Saving writes compact JSON to "<name>.tmp" beside the document (created
// afresh, owner-only), syncs it and renames it over the document, so a reader
// sees the old or the new content, never a part. Saves of one document are
// serialised, and a save older than one already written is skipped, so the
// file write may happen outside the lock that guards the value.

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "platform/error.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::json {
class Stream;
}

namespace wrenfold::document {

template <class T>
concept Document = json::Record<T> && requires {
    { T::get_file_path() } -> std::convertible_to<std::filesystem::path>;
    { T::make_new() } -> std::same_as<T>;
};

// "Failed to write {path}: {cause}".
class SaveError : public Error {
  public:
    // `kind` follows the write's errno (kind_of_errno); a blocked document is
    // File. `subject`: the document's path, when its write failed.
    explicit SaveError(std::string message, bool blocked = false, ErrorKind kind = ErrorKind::File,
                       std::string subject = {})
        : Error(std::move(message), kind), blocked_(blocked) {
        set_subject(std::move(subject));
    }
    // The document could not be read at start and is kept as it is.
    bool blocked() const { return blocked_; }

  private:
    bool blocked_;
};

// A document serialised under its value's lock, ready to be written.
struct PendingSave {
    std::filesystem::path path;
    std::optional<std::string> text;  // empty when the writer failed
    std::string writer_error;
    std::uint64_t sequence = 0;
};

namespace detail {

struct ReadResult {
    enum class Status { Missing, Text, Unreadable } status;
    std::string text;
    std::string error;  // why an existing document could not be read
};

// Reads the document's file. An existing file that cannot be opened or read
// marks the path so that this run never saves over it.
ReadResult read_document(const std::filesystem::path& path);

// Logs a document that could not be parsed and moves it aside to
// "<name>.corrupt-<yyyymmddThhmmssZ>" so that the next save loses nothing.
void report_unparsable(const std::filesystem::path& path, const std::string& reason);

std::uint64_t next_sequence(const std::filesystem::path& path);

// Reads the document's file as a stream, twice: the first pass checks its text
// and counts its top-level lists (`sizes` of Stream::survey), the second is
// `read`'s, and must be followed only by the end. False when the file cannot
// be opened, is larger than a document may be, or either pass fails: the
// whole read then decides the outcome, with its own error and handling.
bool stream_document(const std::filesystem::path& path,
                     const std::function<void(json::Stream&, std::span<const std::size_t>)>& read);

}  // namespace detail

// Serialises `doc`; call it while holding the document's value lock.
template <Document T>
PendingSave snapshot(const T& doc) {
    PendingSave p;
    p.path = T::get_file_path();
    try {
        p.text = json::to_text(doc);
    } catch (const json::Error& e) {
        p.writer_error = e.what();
    }
    p.sequence = detail::next_sequence(p.path);
    return p;
}

// Writes a snapshot; throws SaveError. A snapshot older than one already
// written is skipped.
void commit(const PendingSave& pending);

template <Document T>
void save(const T& doc) {
    commit(snapshot(doc));
}

// commit, with a failure logged instead of thrown.
void commit_or_log(const PendingSave& pending) noexcept;

template <Document T>
void save_or_log(const T& doc) noexcept {
    commit_or_log(snapshot(doc));
}

// The document from its file; its defaults (saved at once) when there is no
// file; its defaults in memory when the file cannot be read. Never fails.
template <class T>
concept StreamDocument = requires(json::Stream& s, std::span<const std::size_t> sizes) {
    { T::read_stream(s, sizes) } -> std::same_as<T>;
};

template <Document T>
T load() {
    const std::filesystem::path path = T::get_file_path();
    if constexpr (StreamDocument<T>) {
        // What the stream reads is what the whole read gives; anything else
        // (a fault, a missing file) is left to the whole read to report.
        std::optional<T> streamed;
        if (detail::stream_document(path, [&](json::Stream& s, std::span<const std::size_t> sizes) {
                streamed = T::read_stream(s, sizes);
            }))
            return std::move(*streamed);
    }
    auto read = detail::read_document(path);
    switch (read.status) {
        case detail::ReadResult::Status::Missing: {
            T doc = T::make_new();
            save_or_log(doc);
            return doc;
        }
        case detail::ReadResult::Status::Unreadable:
            return T::make_new();
        case detail::ReadResult::Status::Text:
            break;
    }
    try {
        return json::from_text<T>(read.text);
    } catch (const json::Error& e) {
        detail::report_unparsable(path, e.what());
        return T::make_new();
    }
}

}  // namespace wrenfold::document
