#pragma once

// A watcher of one or more folders on inotify, not recursive: one inotify
// instance and one event thread per watcher. Dropping the watcher stops the
// thread (an eventfd wakes it) and joins it, so no handler call outlives it.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wrenfold::watch {

enum class EventKind {
    Create,       // a file or folder created in the watched folder
    Modify,       // its content written
    Attributes,   // its metadata changed
    Rename,       // moved out of or into the folder (renames report both)
    Remove,       // deleted; also the watched folder's own move or deletion
    Other,        // the watch ended, and anything else the system reports
};

struct DirEvent {
    EventKind kind = EventKind::Other;
    // The paths the event concerns: the watched folder joined with the
    // entry's name, or the folder itself for its own move or deletion.
    std::vector<std::filesystem::path> paths;
    // Set instead of a kind when the system reports trouble (a lost batch).
    std::optional<std::string> error;
};

class DirWatcher {
  public:
    // Called on the watcher's own thread, once per event, in order.
    using Handler = std::function<void(const DirEvent&)>;

    // Starts the instance and its thread; throws Error with the system's
    // text when either cannot be had.
    static std::unique_ptr<DirWatcher> create(Handler handler);
    ~DirWatcher();
    DirWatcher(const DirWatcher&) = delete;
    DirWatcher& operator=(const DirWatcher&) = delete;

    // Reports changes of entries directly in `folder` (creation, writes,
    // metadata, renames, deletion) and the folder's own move or deletion;
    // opening, reading and closing never count. Throws Error.
    void watch(const std::filesystem::path& folder);

  private:
    struct State;
    explicit DirWatcher(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace wrenfold::watch
