#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/image/encode.hpp"
#include "support/desktop/desktop.hpp"

namespace wrenfold::testing::desktop {

namespace {

// A window can vanish between the listing of the root's children and the
// question about it; Xlib's default handler would end the test process for
// that. Errors while this lives are ignored: the call reports its failure.
class IgnoringXErrors {
  public:
    explicit IgnoringXErrors(Display* d) : d_(d), before_(XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoringXErrors() {
        XSync(d_, False);
        XSetErrorHandler(before_);
    }
    IgnoringXErrors(const IgnoringXErrors&) = delete;
    IgnoringXErrors& operator=(const IgnoringXErrors&) = delete;

  private:
    Display* d_;
    XErrorHandler before_;
};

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

std::string window_title(Display* d, Window w) {
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // At most 1 KiB of title.
    if (XGetWindowProperty(d, w, name, 0, 256, False, utf8, &type, &format, &count, &after, &data) == Success && data) {
        if (type == utf8 && format == 8) out.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
    }
    return out;
}

// The shown top-level windows of `d`, bottom first.
std::vector<std::pair<Window, ShownWindow>> top_levels(Display* d) {
    std::vector<std::pair<Window, ShownWindow>> out;
    Window root = DefaultRootWindow(d), parent, *children = nullptr;
    unsigned n = 0;
    if (XQueryTree(d, root, &root, &parent, &children, &n)) {
        for (unsigned i = 0; i < n; ++i) {
            XWindowAttributes a;
            if (!XGetWindowAttributes(d, children[i], &a) || a.map_state != IsViewable || a.override_redirect) continue;
            out.push_back({children[i], {window_title(d, children[i]), a.width, a.height}});
        }
    }
    if (children) XFree(children);
    return out;
}

}  // namespace

std::vector<ShownWindow> shown_windows(const std::string& display) {
    std::vector<ShownWindow> out;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return out;
    {
        IgnoringXErrors ignoring(d);
        for (auto& [id, w] : top_levels(d)) out.push_back(std::move(w));
    }
    XCloseDisplay(d);
    return out;
}

bool raise_window(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    bool raised = false;
    {
        IgnoringXErrors ignoring(d);
        for (const auto& [id, w] : top_levels(d))
            if (w.title == title) {
                XRaiseWindow(d, id);
                raised = true;
            }
    }
    XCloseDisplay(d);
    return raised;
}

bool close_window(const std::string& display, const std::string& title) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    bool sent = false;
    {
        IgnoringXErrors ignoring(d);
        const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
        const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
        for (const auto& [id, w] : top_levels(d)) {
            if (w.title != title) continue;
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = id;
            e.xclient.message_type = protocols;
            e.xclient.format = 32;
            e.xclient.data.l[0] = static_cast<long>(delete_window);
            e.xclient.data.l[1] = CurrentTime;
            sent = XSendEvent(d, id, False, NoEventMask, &e) != 0 || sent;
        }
    }
    XCloseDisplay(d);
    return sent;
}

bool press_key(const std::string& display, const std::string& title, const std::string& key) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    bool pressed = false;
    {
        IgnoringXErrors ignoring(d);
        const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(key.c_str()));
        for (const auto& [id, w] : top_levels(d)) {
            if (w.title != title || code == 0) continue;
            // No window manager gives the focus here: the test takes it as a click would.
            XRaiseWindow(d, id);
            XSetInputFocus(d, id, RevertToParent, CurrentTime);
            XSync(d, False);
            XTestFakeKeyEvent(d, code, True, CurrentTime);
            XTestFakeKeyEvent(d, code, False, CurrentTime);
            pressed = true;
            break;
        }
    }
    XCloseDisplay(d);
    return pressed;
}

bool capture_screen(const std::string& display, const std::filesystem::path& png, bool main_window_only) {
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return false;
    const Window root = DefaultRootWindow(d);
    XWindowAttributes ra;
    XGetWindowAttributes(d, root, &ra);
    Area area{0, 0, ra.width, ra.height};
    if (main_window_only) {
        Area w;
        {
            IgnoringXErrors ignoring(d);
            w = largest_window(d);
        }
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
