#include "platform/desktop/appimage.hpp"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace wrenfold::desktop {

namespace fs = std::filesystem;

namespace {

bool strictly_below(const fs::path& inner, const fs::path& outer) {
    const auto mismatch = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return mismatch.first == outer.end() && mismatch.second != inner.end();
}

}  // namespace

const char* appimage_of(const fs::path& executable, const char* appimage, const char* appdir) {
    if (!appimage || !appdir || !*appdir) return nullptr;
    const fs::path mount(appdir);
    if (!mount.is_absolute()) return nullptr;
    std::error_code ec;
    const fs::path program = fs::canonical(executable, ec);
    if (ec) return nullptr;
    const fs::path root = fs::canonical(mount, ec);
    if (ec) return nullptr;
    return strictly_below(program, root) ? appimage : nullptr;
}

const char* own_appimage() {
    std::error_code ec;
    const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return nullptr;
    return appimage_of(executable, std::getenv("APPIMAGE"), std::getenv("APPDIR"));
}

}  // namespace wrenfold::desktop
