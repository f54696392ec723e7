#pragma once

// A desktop of its own for tests of the window program: Xvfb on a display it
// picks itself and a session bus, plus the child-process helpers those tests
// start the programs with.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace wrenfold::testing::desktop {

bool on_path(const char* program);

// The program's path in the system folders, else its bare name.
std::string which(const char* program);

// Waits for `done` with a generous guard; never a timing assertion.
bool wait_for(const std::function<bool()>& done, std::chrono::seconds guard = std::chrono::seconds(90));

struct Child {
    pid_t pid = -1;
    int status = -1;

    bool exited(std::chrono::seconds guard = std::chrono::seconds(90));
    // Whether it still runs; it stays unreaped, so its group id stays its own.
    bool running() const;
    void kill_now();
    // Kills the child and what it started in its group (a driver's browser),
    // and waits until none of them runs, so nothing of theirs holds a file or
    // a port any more. A child already reaped is left alone: its group id
    // may be another's by now.
    void kill_group(std::chrono::seconds guard = std::chrono::seconds(30));
    int exit_code() const;
};

// A process that runs (zombies left out), as /proc shows it.
struct Process {
    pid_t pid = 0, parent = 0, group = 0;
};
std::vector<Process> running_processes();

// argv[0] with its arguments, the environment given, output to `out`; `pipe_fd`
// (when >= 0) becomes descriptor 3 of the child, which leads a process group.
Child spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env,
            const std::filesystem::path& out, int pipe_fd = -1);

class Desktop {
  public:
    explicit Desktop(const std::filesystem::path& dir);
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    bool ready() const { return display_.size() > 1 && !bus_address_.empty(); }
    const std::string& display() const { return display_; }
    const std::string& bus() const { return bus_address_; }

  private:
    Child xvfb_, bus_;
    std::string display_, bus_address_;
};

// A PNG of what display `display` shows: the whole screen, or only its
// largest window (the program's main window). False when nothing was taken.
bool capture_screen(const std::string& display, const std::filesystem::path& png, bool main_window_only = false);

// A top-level window that display `display` shows (mapped, viewable, not a
// menu or tooltip), with its title (_NET_WM_NAME, UTF-8); the topmost last.
struct ShownWindow {
    std::string title;
    int width = 0, height = 0;
};
std::vector<ShownWindow> shown_windows(const std::string& display);
// Puts the shown top-level window titled `title` above the others, as a click
// on it would; false when there is none.
bool raise_window(const std::string& display, const std::string& title);
// Asks the shown top-level window titled `title` to close, as a window
// manager's close button does (WM_DELETE_WINDOW); false when there is none.
bool close_window(const std::string& display, const std::string& title);

// Gives the shown top-level window titled `title` the keyboard focus and
// presses the key named `key` (an X keysym name: "Return", "Escape") there, as
// the player's keyboard does; false when there is no such window.
bool press_key(const std::string& display, const std::string& title, const std::string& key);

// The environment of a window program under `home` on `desktop`: its own
// XDG folders, software rendering, no accessibility bus.
std::vector<std::string> window_environment(const std::filesystem::path& home, const Desktop& desktop);

}  // namespace wrenfold::testing::desktop
