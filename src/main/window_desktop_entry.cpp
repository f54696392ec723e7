#include "main/window_desktop_entry.hpp"

#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/paths/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/text.hpp"
#include "util/file/file_util.hpp"

extern char** environ;

namespace wrenfold::main {

namespace fs = std::filesystem;

namespace {

// An Exec argument quoted as the desktop entry format asks: in double quotes,
// with ", `, $ and \ escaped by a backslash, % doubled; then the string
// escaping of the value itself doubles every backslash.
std::string exec_argument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::stringstream dirs(path);
    std::string dir;
    std::error_code ec;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && fs::exists(fs::path(dir) / program, ec)) return true;
    return false;
}

void run_xdg_mime() {
    // Arguments go straight to the program: no shell sees them.
    std::thread([] {
        const char* argv[] = {"xdg-mime", "default", kDesktopEntryName.data(), "x-scheme-handler/wrenfold",
                              nullptr};
        pid_t pid = 0;
        if (posix_spawnp(&pid, "xdg-mime", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
            log::get("main")->warn("Could not run xdg-mime");
            return;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
            log::get("main")->warn("xdg-mime could not register the wrenfold link handler");
    }).detach();
}

}  // namespace

std::string desktop_entry_text(const fs::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Wrenfold\n"
           "Comment=Minecraft: Java Edition launcher\n"
           "Exec=" +
           exec_argument(executable.string()) +
           " %u\n"
           "Terminal=false\n"
           "Categories=Game;\n"
           "MimeType=x-scheme-handler/wrenfold;\n"
           "StartupWMClass=com.ketlo.wrenfold\n";
}

fs::path user_data_home() {
    const auto base = util::file::resolve_base_dir(std::getenv("XDG_DATA_HOME"), util::file::home_dir());
    return base.value_or(fs::path());
}

bool install_desktop_entry(const fs::path& data_home, const fs::path& executable) {
    const auto dir = data_home / "applications";
    const auto file = dir / kDesktopEntryName;
    const auto text = desktop_entry_text(executable);
    std::error_code ec;
    if (fs::exists(file, ec) && read_all(file) == text) return false;
    fs::create_directories(dir, ec);
    if (const int code = paths::write_atomically(file, text, paths::temp_beside(file), 0644)) {
        log::get("main")->warn("Could not write the desktop entry {}: {}", file.string(),
                               text::os_error(code));
        return false;
    }
    if (on_path("xdg-mime")) run_xdg_mime();
    return true;
}

}  // namespace wrenfold::main
