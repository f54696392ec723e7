#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdint>
#include <fstream>
#include <vector>

#include "platform/image/encode.hpp"
#include "support/desktop/desktop.hpp"

namespace wrenfold::testing::desktop {

namespace {

struct Area {
    int x = 0, y = 0;
    int width = 0, height = 0;
};

// The largest viewable top-level window: on a desktop without a window
// manager, the program's main window.
Area largest_window(Display* d) {
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    Area best;
    if (!XQueryTree(d, root, &root, &parent, &children, &n)) return best;
    for (unsigned i = 0; i < n; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.width * a.height > best.width * best.height) best = Area{a.x, a.y, a.width, a.height};
    }
    if (children) XFree(children);
    return best;
}

}  // namespace

bool capture_screen(const std::string& display, const std::filesystem::path& png, bool main_window_only) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes ra;
    XGetWindowAttributes(d, root, &ra);
    Area area{0, 0, ra.width, ra.height};
    if (main_window_only) {
        const Area w = largest_window(d);
        if (w.width > 0 && w.height > 0) {
            area.x = std::max(0, w.x);
            area.y = std::max(0, w.y);
            area.width = std::min(w.width, ra.width - area.x);
            area.height = std::min(w.height, ra.height - area.y);
        }
    }
    XImage* img = XGetImage(d, root, area.x, area.y, static_cast<unsigned>(area.width), static_cast<unsigned>(area.height),
                            AllPlanes, ZPixmap);
    if (!img) {
        XCloseDisplay(d);
        return false;
    }
    image::Rgba picture{area.width, area.height, std::vector<std::uint8_t>(static_cast<std::size_t>(area.width) * area.height * 4)};
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x) {
            const unsigned long p = XGetPixel(img, x, y);
            auto* o = &picture.pixels[(static_cast<std::size_t>(y) * area.width + x) * 4];
            o[0] = (p >> 16) & 0xff;
            o[1] = (p >> 8) & 0xff;
            o[2] = p & 0xff;
            o[3] = 0xff;
        }
    XDestroyImage(img);
    XCloseDisplay(d);
    const auto bytes = image::encode_png(picture);
    std::filesystem::create_directories(png.parent_path());
    std::ofstream out(png, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

}  // namespace wrenfold::testing::desktop
