#include "platform/desktop/open.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "platform/error.hpp"
#include "platform/text.hpp"

extern char** environ;

namespace wrenfold::desktop {

void open_path(const std::filesystem::path& path) {
    // "--" is not understood by xdg-open; a path beginning with "-" is made
    // unambiguous instead.
    const std::filesystem::path target =
        path.native().starts_with('-') ? std::filesystem::path(".") / path : path;
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(target.c_str()), nullptr};
    pid_t pid = 0;
    if (const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ); rc != 0)
        throw Error(text::os_error(rc));
    // Reap it without making the caller wait for the file manager.
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace wrenfold::desktop
