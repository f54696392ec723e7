#pragma once

// Importing an exported instance archive: the ZIP file is extracted into a
// temporary folder inside the game directory, in chunks on the parallel
// pool, the exporting launcher's layout is recognised there (at the top or
// one folder down) and that instance becomes one installation, its files
// moved rather than copied. Blocking.
//
// Limits: before anything is extracted, the recorded uncompressed sizes of
// the files to write are added up and compared with the free space of the
// temporary folder's file system; an archive that cannot fit is refused. No
// entry yields more than its recorded size (the ZIP reader stops it), so an
// extraction never writes more than that sum.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <mutex>
#include <span>
#include <string>

#include "cancellation/cancellation.hpp"
#include "installation/model.hpp"

namespace wrenfold::installation::import::archive {

namespace fs = std::filesystem;

// What every chunk of one extraction shares.
struct ExtractionJob {
    fs::path archive_path;  // each chunk opens it for itself
    cancellation::CancelWatch cancel;
    std::uint32_t total = 0;  // files to write
    std::string operation_id;
    std::atomic<std::uint32_t> done{0};    // files written
    std::atomic<std::uint32_t> failed{0};  // files that could not be written
    std::atomic<bool> damaged{false};      // an entry whose data the archive could not give whole

    // Counts `n` files that could not be written and keeps the first
    // failure (a damaged entry's before any other), named by its entry:
    // the extraction's answer carries its kind and subject.
    void fail(std::uint32_t n, std::exception_ptr failure, std::string entry_name);
    // The failure kept, as the extraction's answer; null when none failed.
    std::exception_ptr failure() const;

  private:
    mutable std::mutex mutex_;
    std::exception_ptr first_;
    std::string first_entry_;
    bool first_damaged_ = false;
};

// One file to write: its entry index and its path in the temporary folder.
struct WorkItem {
    std::size_t entry = 0;
    fs::path target;
};

// Writes the chunk's files, stopping before the next one once cancelled. A
// file that cannot be read, created or written is logged, left absent and
// counted in `failed`; a chunk that cannot reopen the archive counts all its
// files. Every 20th written file, and the last, sends "extracting".
void extract_chunk(ExtractionJob& job, std::span<const WorkItem> chunk);

// The operation id of an archive: its file name ("" for none).
std::string operation_id(const fs::path& archive_path);

// Throws wrenfold::Error: "Path is not a file", "Failed to create temp
// directory: {}", "Failed to open archive: {}", "Failed to read archive: {}",
// "cancelled", paths::NoSpaceError ("Not enough free space in {}: the
// archive's content needs {}, {} are free"), "Failed to extract {} file(s) from the archive", "Unsupported
// modpack format", or the error of the instance's import. The temporary
// folder is gone when it returns, whatever the outcome.
model::Installation import_archive(const fs::path& archive_path, const std::string& operation_id,
                                   const cancellation::CancelWatch& cancel);

}  // namespace wrenfold::installation::import::archive
