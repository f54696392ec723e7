/*
 * Carries out the operations a page asks for by plugin name: clipboard, file dialogs, system
 * facts, leaving, opening links, files and zoom. A page's call arrives at a plugin's handle(),
 * which matches the operation, decodes the JSON arguments into a small struct, does the work and
 * answers through the shared reply. It returns false for an operation it does not know and throws
 * when one fails; the shell turns both into an error answer. The clipboard read and the dialogs
 * answer later from a GTK callback, so they keep the reply alive themselves. Two plugins also
 * supply script that is injected into every page.
 */
#include <gtk/gtk.h>
#include <sys/utsname.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/desktop/open.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/json/codec.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/text.hpp"
#include "platform/webview/shell.hpp"

namespace wrenfold::webview {

namespace {

using json::field;
namespace fs = std::filesystem;

// The JSON codec finds the members through json_name and json_fields(), so a member left out of
// json_fields() would not be seen by it. The structs below follow the same pattern.
struct TextArgs {
    std::string text;
    static constexpr std::string_view json_name = "TextArgs";
    static constexpr auto json_fields() { return std::tuple{field<&TextArgs::text>("text").required()}; }
};

struct UrlArgs {
    std::string url;
    static constexpr std::string_view json_name = "UrlArgs";
    static constexpr auto json_fields() { return std::tuple{field<&UrlArgs::url>("url").required()}; }
};

struct PathArgs {
    std::string path;
    static constexpr std::string_view json_name = "PathArgs";
    static constexpr auto json_fields() { return std::tuple{field<&PathArgs::path>("path").required()}; }
};

struct WriteArgs {
    std::string path;
    std::string contents;
    static constexpr std::string_view json_name = "WriteArgs";
    static constexpr auto json_fields() {
        return std::tuple{field<&WriteArgs::path>("path").required(),
                          field<&WriteArgs::contents>("contents").required()};
    }
};

// Extensions come without their dot: "png" becomes the pattern "*.png" when the dialog is built.
struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
    static constexpr std::string_view json_name = "DialogFilter";
    static constexpr auto json_fields() {
        return std::tuple{field<&DialogFilter::name>("name"), field<&DialogFilter::extensions>("extensions")};
    }
};

// What a page may pass for a file dialog; no field is marked required, so an empty object
// describes a plain dialog that opens one file.
struct DialogArgs {
    std::optional<std::string> title;
    bool directory = false;
    bool multiple = false;
    // Overwritten from the operation's name in handle(), so whatever the page sends here has no
    // effect.
    bool save = false;
    std::optional<std::string> default_path;
    std::vector<DialogFilter> filters;
    static constexpr std::string_view json_name = "DialogArgs";
    static constexpr auto json_fields() {
        // The keys are the page's spelling, which differs from the member's in "defaultPath".
        return std::tuple{field<&DialogArgs::title>("title"),
                          field<&DialogArgs::directory>("directory"),
                          field<&DialogArgs::multiple>("multiple"),
                          field<&DialogArgs::save>("save"),
                          field<&DialogArgs::default_path>("defaultPath"),
                          field<&DialogArgs::filters>("filters")};
    }
};

GtkWindow* gtk_window_of(const std::shared_ptr<Window>&) {
    // The dialog is modal to the active window of the application.
    GApplication* app = g_application_get_default();
    // Null when there is no default application or it has no active window; the dialog then opens
    // without a parent.
    return app ? gtk_application_get_active_window(GTK_APPLICATION(app)) : nullptr;
}

class Clipboard final : public Plugin {
  public:
    std::string_view name() const override { return "clipboard-manager"; }
    bool handle(App&, std::string_view op, const std::string& args, const std::shared_ptr<Window>&,
                const std::shared_ptr<Reply>& reply) override {
        // The selection that Ctrl+C and Ctrl+V use, not the primary one that holds marked text.
        GtkClipboard* cb = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
        if (op == "write_text") {
            const auto a = json::from_text<TextArgs>(args);
            // GTK copies the text, so the decoded arguments may go when this branch returns.
            gtk_clipboard_set_text(cb, a.text.c_str(), static_cast<gint>(a.text.size()));
            // The text otherwise lives in this process; storing it with the desktop's clipboard
            // manager lets it outlast the program.
            gtk_clipboard_store(cb);
            reply->ok_json("null");
            return true;
        }
        if (op == "read_text") {
            // A C callback carries one plain pointer, so a heap copy of the shared pointer keeps
            // the reply alive until the text arrives. The callback takes that copy over.
            auto* keep = new std::shared_ptr<Reply>(reply);
            gtk_clipboard_request_text(
                cb,
                [](GtkClipboard*, const gchar* text, gpointer p) {
                    // Frees the heap copy on leaving, also when the answer throws. The text is
                    // null when the clipboard holds none, which the page receives as null.
                    std::unique_ptr<std::shared_ptr<Reply>> r(static_cast<std::shared_ptr<Reply>*>(p));
                    (*r)->ok_json(text ? json::to_text(std::string(text)) : "null");
                },
                keep);
            // Handled, though not answered yet: true says only that the operation is known.
            return true;
        }
        return false;
    }
};

// Shows the desktop's own file dialog without blocking; the answer goes out from the response
// callback, long after handle() has returned.
class Dialog final : public Plugin {
  public:
    std::string_view name() const override { return "dialog"; }
    bool handle(App&, std::string_view op, const std::string& args, const std::shared_ptr<Window>& caller,
                const std::shared_ptr<Reply>& reply) override {
        if (op != "open" && op != "save") return false;
        auto a = json::from_text<DialogArgs>(args);
        a.save = op == "save";
        // Saving wins over choosing a folder: "save" with directory set still gives a save dialog,
        // and directory counts only for "open".
        const auto action = a.save        ? GTK_FILE_CHOOSER_ACTION_SAVE
                            : a.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER
                                          : GTK_FILE_CHOOSER_ACTION_OPEN;
        // The new dialog belongs to this code, not to its parent window; the response callback
        // drops the reference.
        GtkFileChooserNative* d = gtk_file_chooser_native_new(
            a.title ? a.title->c_str() : nullptr, gtk_window_of(caller), action, nullptr, nullptr);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(d);
        // A save names one file, so multiple is dropped for it here and again in State, which
        // decides the shape of the answer. The two conditions must stay alike.
        gtk_file_chooser_set_select_multiple(chooser, a.multiple && !a.save);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        if (a.default_path) gtk_file_chooser_set_current_folder(chooser, a.default_path->c_str());
        for (const auto& f : a.filters) {
            // The filter starts with a floating reference that the chooser takes over, so nothing
            // is released here.
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, f.name.c_str());
            for (const auto& ext : f.extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // What the response callback needs once handle() and its locals are gone.
        struct State {
            std::shared_ptr<Reply> reply;
            bool multiple;
        };
        auto* state = new State{reply, a.multiple && !a.save};
        // The unary plus turns the lambda into a plain function pointer, which the G_CALLBACK cast
        // needs; it may therefore capture nothing and gets its state as the last argument.
        g_signal_connect(d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                             // Takes the state over at the first response, so the callback must
                             // run once per dialog; the dialog is released at its end.
                             std::unique_ptr<State> s(static_cast<State*>(p));
                             std::vector<std::string> paths;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 // Both the list and each name in it belong to the caller, hence
                                 // the two kinds of free.
                                 GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                                 for (GSList* l = files; l; l = l->next) {
                                     paths.emplace_back(static_cast<char*>(l->data));
                                     g_free(l->data);
                                 }
                                 g_slist_free(files);
                             }
                             // Cancelling answers null, as does accepting without a local path.
                             // With multiple set even one file comes as an array, ["/a/b.txt"];
                             // otherwise it is the bare string "/a/b.txt".
                             if (paths.empty())
                                 s->reply->ok_json("null");
                             else if (s->multiple)
                                 s->reply->ok_json(json::to_text(paths));
                             else
                                 s->reply->ok_json(json::to_text(paths.front()));
                             g_object_unref(dialog);
                         }),
                         state);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
        return true;
    }
};

class OsInfo final : public Plugin {
  public:
    std::string_view name() const override { return "os"; }
    bool handle(App&, std::string_view op, const std::string&, const std::shared_ptr<Window>&,
                const std::shared_ptr<Reply>& reply) override {
        // Zeroed first, so that the fields read as empty strings should uname fail; its result is
        // not checked.
        struct utsname u {};
        uname(&u);
        if (op == "platform") return answer(reply, "linux");
        if (op == "family") return answer(reply, "unix");
        if (op == "os_type") return answer(reply, "linux");
        if (op == "arch") return answer(reply, u.machine);
        if (op == "version") return answer(reply, u.release);
        if (op == "hostname") return answer(reply, u.nodename);
        // GLib lists the user's languages with the preferred one first and always includes "C", so
        // the first entry exists.
        if (op == "locale") return answer(reply, g_get_language_names()[0]);
        return false;
    }

  private:
    // Quotes the value as a JSON string and returns true, so that each operation above is a single
    // return.
    static bool answer(const std::shared_ptr<Reply>& r, const std::string& v) {
        r->ok_json(json::to_text(v));
        return true;
    }
};

class Process final : public Plugin {
  public:
    explicit Process(std::string main_label) : main_label_(std::move(main_label)) {}
    std::string_view name() const override { return "process"; }
    bool handle(App& app, std::string_view op, const std::string&, const std::shared_ptr<Window>&,
                const std::shared_ptr<Reply>& reply) override {
        // Any other operation is left for the shell to report as unknown.
        if (op != "exit") return false;
        // Leaving goes through the main window's close, so that shutdown runs
        // in order (settings saved) instead of ending the process mid-write.
        reply->ok_json("null");
        // The answer goes first because closing may take away the page that waits for it. Without
        // a window of that label nothing closes, and the page still gets its null.
        if (auto w = app.window(main_label_)) w->close();
        return true;
    }

  private:
    std::string main_label_;
};

// Hands addresses and paths to the desktop; the page learns that the request was passed on, not
// what the desktop's program did with it.
class Opener final : public Plugin {
  public:
    std::string_view name() const override { return "opener"; }
    bool handle(App&, std::string_view op, const std::string& args, const std::shared_ptr<Window>&,
                const std::shared_ptr<Reply>& reply) override {
        if (op == "open_url") {
            desktop::open_url(json::from_text<UrlArgs>(args).url);
        } else if (op == "open_path" || op == "reveal_item_in_dir") {
            const auto a = json::from_text<PathArgs>(args);
            const fs::path p(a.path);
            std::error_code ec;
            // A relative path would depend on the process's working directory, so it is refused.
            // With ec the check itself does not throw: a path that cannot be examined counts as
            // missing.
            if (!p.is_absolute() || !fs::exists(p, ec)) throw Error("No such file or folder: " + a.path, ErrorKind::File);
            // Revealing opens the containing folder; opening a folder shows it.
            desktop::open_path(op == "open_path" ? p : p.parent_path());
        } else {
            return false;
        }
        reply->ok_json("null");
        return true;
    }
};

// Text files below one root folder. Each operation passes its path through confine() before it
// touches the disk, and any new one must do the same.
class Files final : public Plugin {
  public:
    explicit Files(fs::path root) : root_(std::move(root)) {}
    std::string_view name() const override { return "fs"; }
    bool handle(App&, std::string_view op, const std::string& args, const std::shared_ptr<Window>&,
                const std::shared_ptr<Reply>& reply) override {
        if (op == "read_text_file") {
            const auto p = confine(json::from_text<PathArgs>(args).path);
            std::ifstream in(p, std::ios::binary);
            // errno still holds the reason from the open; another library call in between could
            // replace it.
            if (!in) throw os_failure("Could not read", p, errno);
            std::stringstream s;
            // An empty file sets the fail bit on s, which is not looked at; the answer is then an
            // empty string.
            s << in.rdbuf();
            reply->ok_json(json::to_text(s.str()));
        } else if (op == "write_text_file") {
            const auto a = json::from_text<WriteArgs>(args);
            const auto p = confine(a.path);
            // Makes missing parent folders, so a page can write to a new subfolder directly. A
            // failure throws and reaches the page as an error.
            fs::create_directories(p.parent_path());
            paths::write_atomically_or_throw(p, a.contents, paths::temp_beside(p), 0600, "Could not write " + p.string());
            reply->ok_json("null");
        } else if (op == "exists") {
            std::error_code ec;
            // A failing check answers false, but a path outside the root throws instead of
            // answering false.
            reply->ok_json(fs::exists(confine(json::from_text<PathArgs>(args).path), ec) ? "true" : "false");
        } else if (op == "remove") {
            std::error_code ec;
            const fs::path path = confine(json::from_text<PathArgs>(args).path);
            // A file that is already gone is no error and answers null too; a folder goes only
            // when it is empty.
            fs::remove(path, ec);
            if (ec) throw os_failure("Could not remove", path, ec);
            reply->ok_json("null");
        } else {
            return false;
        }
        return true;
    }

  private:
    // A path inside the root, relative to it or absolute; anything that leads
    // out of it, also through a symbolic link, is refused.
    fs::path confine(const std::string& given) const {
        // Resolved on every call, so that both sides of the comparison are free of links. The weak
        // form accepts a path whose last parts do not exist yet, as a new file's do not.
        const fs::path root = fs::weakly_canonical(root_);
        fs::path p = fs::path(given).is_absolute() ? fs::path(given) : root / given;
        p = fs::weakly_canonical(p);
        const auto rel = p.lexically_relative(root);
        // Compares whole path elements, not characters. With the root /d/app, "a/../b" gives "b"
        // and passes; "../x" gives "../x" and is refused, and so is /d/app2/f, which gives
        // "../app2/f". The root itself gives "." and passes.
        if (rel.empty() || *rel.begin() == "..")
            throw Error("Access outside the launcher's data folder: " + given, ErrorKind::Invalid);
        // Callers must use this resolved path, not the one they were given, since only this one
        // was checked.
        return p;
    }
    fs::path root_;
};

struct ZoomArgs {
    // The script below sends 1 for a step in, -1 for a step out and 0 for back to 100 %.
    int by = 0;
    static constexpr std::string_view json_name = "ZoomArgs";
    static constexpr auto json_fields() { return std::tuple{field<&ZoomArgs::by>("by").required()}; }
};

// Ctrl with + or − zooms the page that has the keys a step in or out, Ctrl+0
// back to 100 %, as in a browser; the page reflows at each step.
class Zoom final : public Plugin {
  public:
    std::string_view name() const override { return "zoom"; }
    std::string init_script() const override {
        // "=" counts as "+" because the two share a key on many layouts, and "_" as "-" likewise.
        // Zero is a real step, so no match is marked by null. The bridge is looked up at each key
        // press, so the order of the injected scripts does not matter, and a failed call is
        // swallowed. Listening in the capture phase sees the key before the elements of the page
        // do.
        return R"JS((function () {
  window.addEventListener("keydown", function (e) {
    if (!e.ctrlKey || e.altKey || e.metaKey || e.defaultPrevented) return;
    var k = e.key, by = k === "+" || k === "=" ? 1 : k === "-" || k === "_" ? -1 : k === "0" ? 0 : null;
    if (by === null || !window.wrenfold) return;
    e.preventDefault();
    window.wrenfold.invoke("plugin:zoom|step", {by: by}).catch(function () {});
  }, true);
})();)JS";
    }
    bool handle(App&, std::string_view op, const std::string& args, const std::shared_ptr<Window>& caller,
                const std::shared_ptr<Reply>& reply) override {
        if (op != "step") return false;
        const int by = json::from_text<ZoomArgs>(args).by;
        if (caller) caller->step_zoom(by);
        reply->ok_json("null");
        return true;
    }
};

// Works through its injected script alone and has no operations of its own.
class PreventDefault final : public Plugin {
  public:
    std::string_view name() const override { return "prevent-default"; }
    std::string init_script() const override { return prevent_default_script(); }
};

}  // namespace

std::string prevent_default_script() {
    // Each entry names exactly the modifiers that must be down; those left out must be up. So
    // Shift+Tab is blocked and plain Tab is not, and Ctrl+Shift+F5 passes because no entry lists
    // it. Keys are lowercased since Shift+R reports "R". Only the default action is stopped: the
    // page's own listeners still receive the key.
    return R"JS((function () {
  var blocked = [
    ["tab", {shift: true}], ["f5", {}], ["f5", {ctrl: true}], ["f5", {shift: true}],
    ["r", {ctrl: true}], ["r", {ctrl: true, shift: true}]
  ];
  blocked.forEach(function (b) {
    var key = b[0], m = b[1];
    window.addEventListener("keydown", function (e) {
      if (e.altKey !== !!m.alt || e.ctrlKey !== !!m.ctrl || e.metaKey !== !!m.meta || e.shiftKey !== !!m.shift) return;
      if (String(e.key).toLowerCase() === key) e.preventDefault();
    });
  });
})();)JS";
}

// The classes above are local to this file, so these functions are the way for other code to get
// one; the caller owns the result.
std::unique_ptr<Plugin> zoom_plugin() {
    return std::make_unique<Zoom>();
}
std::unique_ptr<Plugin> clipboard_plugin() {
    return std::make_unique<Clipboard>();
}
std::unique_ptr<Plugin> dialog_plugin() {
    return std::make_unique<Dialog>();
}
std::unique_ptr<Plugin> os_plugin() {
    return std::make_unique<OsInfo>();
}
// The label must be the main window's own, or the exit operation finds nothing to close.
std::unique_ptr<Plugin> process_plugin(std::string main_window_label) {
    return std::make_unique<Process>(std::move(main_window_label));
}
std::unique_ptr<Plugin> opener_plugin() {
    return std::make_unique<Opener>();
}
// The root may be a folder that does not exist yet; writing creates it.
std::unique_ptr<Plugin> fs_plugin(std::string root) {
    return std::make_unique<Files>(std::move(root));
}
std::unique_ptr<Plugin> prevent_default() {
    return std::make_unique<PreventDefault>();
}

}  // namespace wrenfold::webview
