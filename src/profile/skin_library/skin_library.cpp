/*
 * Keeps skin pictures as files next to a JSON index, and makes the index again from the pictures
 * when it no longer parses. A new skin is validated, written as a file and only then listed, while
 * a deletion drops the entry first and the files after it. Index changes load, alter and save the
 * whole list under index_lock(); load_locked() and save_index() expect that lock held and do not
 * take it. Image reads and writes happen outside it. Whether an entry has a cape is worked out
 * from the files at each load.
 */
#include "profile/skin_library/skin_library.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <tuple>
#include <system_error>

#include <fmt/format.h>

#include "api/version_list_repository/lists.hpp"
#include "config/common_config.hpp"
#include "platform/document/set_aside.hpp"
#include "platform/error_subject.hpp"
#include "platform/image/decode.hpp"
#include "platform/json/indent.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_bounded.hpp"
#include "platform/text.hpp"
#include "platform/uuid.hpp"

namespace wrenfold::profile::skin_library {

namespace fs = std::filesystem;
using api::version_list_repository::trim_unicode_whitespace;

namespace {

auto logger() {
    static const auto l = log::get("profile::skin_library");
    return l;
}

// Eight bytes with no zero among them, so the view built from the literal covers them all.
constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1a\n";

// Strictly longer than the signature: a file of just those eight bytes is refused here, before any
// decoder sees it.
bool looks_like_png(std::string_view bytes) {
    return bytes.size() > kPngSignature.size() && bytes.starts_with(kPngSignature);
}

std::span<const std::uint8_t> as_span(std::string_view bytes) {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

// An id becomes part of a file name, and without a separator it stays one name inside the folder:
// ".." gives "...png", not the parent directory. Whether an entry has the id is for the caller to
// check.
void check_id(std::string_view id) {
    if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos)
        throw skin_not_found();
}

fs::path index_path(const fs::path& dir) {
    return dir / "index.json";
}

// A folder that already exists is no error, so this can run before each write.
void create_library_dir(const fs::path& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) throw os_failure("Failed to create", dir, ec);
}

// Images are replaced whole: a reader meets the old or the new picture.
void write_image(const fs::path& path, std::string_view bytes) {
    // Images are written without index_lock(), so two writes may aim at one path at once; hence
    // the request for a unique temporary name.
    paths::write_atomically_or_throw(path, bytes, paths::unique_temp_beside(path), 0644);
}

// Only the exact text "slim" counts; "Slim", an empty text or an unknown model all become
// "classic".
std::string model_of(std::string_view variant) {
    return variant == "slim" ? "slim" : "classic";
}

// The result points into `skins` and dies with that vector; copy the entry to keep it longer.
const SavedSkin* find_entry(const std::vector<SavedSkin>& skins, std::string_view id) {
    for (const auto& s : skins)
        if (s.id == id) return &s;
    return nullptr;
}

}  // namespace

std::mutex& index_lock() {
    static std::mutex lock;
    return lock;
}

// load_locked() and save_index() come here with index_lock() held, so the configuration lock is
// taken inside it. Code that holds the configuration lock must not wait for index_lock(), or the
// two can deadlock.
fs::path skins_dir() {
    fs::path game;
    try {
        game = config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
    return game / "launcher_skins";
}

fs::path saved_skin_path(std::string_view id) {
    check_id(id);
    return skins_dir() / fmt::format("{}.png", id);
}

fs::path saved_cape_path(std::string_view id) {
    check_id(id);
    return skins_dir() / fmt::format("{}.cape.png", id);
}

namespace {

// One entry per skin picture of the folder, oldest first: what a lost index
// can still tell. Names follow the creation rule; the model is not known.
std::vector<SavedSkin> entries_from_pictures(const fs::path& dir) {
    struct Picture {
        fs::file_time_type time;
        std::string id;
    };
    std::vector<Picture> found;
    std::error_code ec;
    // An error while listing ends the loop and keeps the pictures found so far; a folder that
    // cannot be opened gives an empty list.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        // is_regular_file() follows links, so links need the second test to be left out.
        if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
        const std::string name = it->path().filename().native();
        // "x.cape.png" ends with ".png" too and would otherwise be listed as a skin with the id
        // "x.cape". Names with a leading dot are passed over.
        if (!name.ends_with(".png") || name.ends_with(".cape.png") || name.starts_with(".")) continue;
        std::string id = name.substr(0, name.size() - 4);
        // The id must be usable later: check_id() refuses a backslash, and the index is JSON text,
        // which needs valid UTF-8.
        if (id.empty() || id.find('\\') != std::string::npos || !text::is_valid_utf8(id)) continue;
        std::error_code time_ec;
        // A file whose time cannot be read gets the smallest time value and so sorts first, but it
        // is still listed.
        found.push_back({it->last_write_time(time_ec), std::move(id)});
    }
    // Equal times fall back to the id, so the order does not depend on how the folder happens to
    // be listed.
    std::sort(found.begin(), found.end(),
              [](const Picture& a, const Picture& b) { return std::tie(a.time, a.id) < std::tie(b.time, b.id); });
    std::vector<SavedSkin> skins;
    for (auto& p : found) {
        SavedSkin entry;
        entry.id = std::move(p.id);
        // The size is taken before the entry is added, so the oldest picture is number 1.
        entry.name = fmt::format("Скин {}", skins.size() + 1);
        entry.variant = model_of("");
        skins.push_back(std::move(entry));
    }
    return skins;
}

// The index as the file says; a file that cannot be parsed is set aside under
// a name of its own (never over an earlier copy) and the index is made again
// from the pictures, so saved skins stay listed. Call with index_lock() held.
std::vector<SavedSkin> load_locked() {
    fs::path dir;
    // With no game directory to be had, the library reads as empty. A change still fails, because
    // save_index() asks for the directory again and lets the exception out.
    try {
        dir = skins_dir();
    } catch (const std::exception&) {
        return {};
    }
    const fs::path index = index_path(dir);
    std::string text;
    bool too_large = false;
    try {
        text = paths::read_file(index, kMaxIndexBytes);
    } catch (const paths::ReadError& e) {
        // Only an oversized file goes on to the rebuild below. A missing index is the normal state
        // of a new library and is not logged.
        too_large = e.code() == EFBIG;
        if (!too_large) {
            if (e.code() != ENOENT) logger()->warn("skin index read failed: {}", e.what());
            return {};
        }
    }
    std::vector<SavedSkin> skins;
    try {
        // Too large for an index: as damaged as one that does not parse.
        if (too_large) throw Error(fmt::format("it holds more than the {} bytes an index may", kMaxIndexBytes));
        skins = json::from_text<std::vector<SavedSkin>>(text);
    } catch (const std::exception& e) {
        logger()->warn("skin index parse failed: {}; backing up corrupt index.json", e.what());
        skins = entries_from_pictures(dir);
        // A link: until the new index is written over it the old one stays,
        // so a kill in between never leaves a library without an index.
        fs::path aside;
        try {
            aside = document::set_aside(index, document::Aside::Link);
            logger()->warn("skin index set aside as {}; {} skin(s) listed from their pictures",
                           text::quoted(aside), skins.size());
            // index_lock() is already held by the caller, so the rebuilt list is saved before
            // another operation can read the index.
            save_index(skins);
        } catch (const std::exception& failed) {
            logger()->warn("skin index not rebuilt: {}", failed.what());
            // The old index stays the index, and the next load tries again.
            if (!aside.empty()) {
                // Undo the set-aside. If the index is still there, the second name is merely
                // removed; if it is gone, the copy is renamed back. RENAME_NOREPLACE makes that
                // rename fail rather than overwrite an index that has appeared since the test.
                std::error_code ec;
                const bool linked = fs::exists(fs::symlink_status(index, ec));
                const int rc = linked ? ::unlink(aside.c_str())
                                      : ::renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, index.c_str(), RENAME_NOREPLACE);
                if (rc != 0) {
                    // Taken at once, since the calls that build the log line may change errno.
                    const int code = errno;
                    logger()->warn("skin index copy left at {}: {}", text::quoted(aside), text::os_error(code));
                }
            }
        }
    }
    // The stored flag may lag behind the images; the cape file decides.
    for (auto& s : skins) {
        std::error_code ec;
        // Ids read from the file have not passed check_id(), so one with a separator is never
        // joined to the folder and simply counts as having no cape. A failed lookup also gives
        // false instead of an exception.
        s.has_cape = s.id.find_first_of("/\\") == std::string::npos &&
                     fs::exists(dir / fmt::format("{}.cape.png", s.id), ec);
    }
    return skins;
}

}  // namespace

// For callers without the lock. Code that already holds index_lock() must use load_locked(), as
// locking the mutex twice in one thread is not allowed.
std::vector<SavedSkin> load_index() {
    std::lock_guard guard(index_lock());
    return load_locked();
}

// Takes no lock: the caller must hold index_lock() from its load up to this call, or a change made
// in between would be overwritten.
void save_index(const std::vector<SavedSkin>& skins) {
    const fs::path dir = skins_dir();
    create_library_dir(dir);
    std::string text;
    // The whole text is made before the file is touched, so a list that cannot be turned into JSON
    // leaves the old index in place.
    try {
        text = json::to_indented_text(skins);
    } catch (const std::exception& e) {
        throw Error(e.what(), classify(e));
    }
    const fs::path index = index_path(dir);
    // A temporary file and a rename: a crash or a full disk never empties the library.
    paths::write_atomically_or_throw(index, text, paths::temp_beside(index), 0644);
}

// Checks run from cheap to costly: signature, size in the header, full decode. A 128×128 picture
// is refused by its header alone, and a 64×32 one goes on to be decoded.
void validate_skin(std::string_view bytes) {
    if (!looks_like_png(bytes)) throw Error("Файл не является PNG", ErrorClass{.reason = "skins.error.notPng"});
    const auto size_error = [](std::uint32_t w, std::uint32_t h) {
        return Error(fmt::format("Скин должен быть 64×64 или 64×32 пикселя (получено {}×{})", w, h),
                     ErrorClass{.reason = error_reason("skins.error.size", {std::to_string(w), std::to_string(h)})});
    };
    // The header first: a small file may claim a huge picture.
    if (const auto size = image::measure(as_span(bytes)); size && (size->width != 64 || (size->height != 64 && size->height != 32)))
        throw size_error(size->width, size->height);
    image::Rgba picture;
    try {
        picture = image::decode(as_span(bytes));
    } catch (const std::exception& e) {
        throw Error(fmt::format("Не удалось прочитать изображение: {}", e.what()),
                    with_reason(classify(e), "skins.error.badImage"));
    }
    // measure() may give no size, in which case the header test was skipped; the decoded size is
    // what finally counts.
    if (picture.width != 64 || (picture.height != 64 && picture.height != 32))
        throw size_error(static_cast<std::uint32_t>(picture.width), static_cast<std::uint32_t>(picture.height));
}

// Unlike validate_skin(), the message itself is the "skins.error" key, so the details go to the
// log.
void validate_cape(std::string_view bytes) {
    if (!looks_like_png(bytes)) throw Error("skins.error.notPng");
    image::Rgba picture;
    try {
        picture = image::decode(as_span(bytes));
    } catch (const std::exception& e) {
        logger()->warn("cape image unreadable: {}", e.what());
        throw Error("skins.error.unreadable");
    }
    // Widened to 64 bits so that doubling the height cannot overflow. A 64×32 cape passes since 64
    // = 2 × 32; a 64×64 one fails against 128.
    const auto w = static_cast<std::uint64_t>(picture.width);
    const auto h = static_cast<std::uint64_t>(picture.height);
    if (w != 2 * h) {
        logger()->warn("cape rejected: {}x{} is not 2:1", w, h);
        throw Error("skins.error.capeShape");
    }
}

SavedSkin store_skin(std::string_view name, std::string_view variant, std::string_view bytes) {
    validate_skin(bytes);
    const fs::path dir = skins_dir();
    create_library_dir(dir);
    SavedSkin entry;
    entry.id = Uuid::random().to_string();
    // The picture goes to disk before its entry, so the index never names a skin whose file is
    // still to be written.
    write_image(dir / fmt::format("{}.png", entry.id), bytes);

    // Validation and the image write are done by now, so other operations wait only for the index
    // update.
    std::lock_guard guard(index_lock());
    std::vector<SavedSkin> skins = load_locked();
    // An index made again from the pictures just now already lists this one.
    std::erase_if(skins, [&](const SavedSkin& s) { return s.id == entry.id; });
    const std::string_view trimmed = trim_unicode_whitespace(name);
    // The number is the entry's place in the list: with three other skins a blank name becomes
    // "Скин 4". Names need not be unique, as entries are found by id.
    entry.name = trimmed.empty() ? fmt::format("Скин {}", skins.size() + 1) : std::string(trimmed);
    entry.variant = model_of(variant);
    skins.push_back(entry);
    save_index(skins);
    return entry;
}

// Does not throw for a bad id or an unknown game directory, so delete_saved_skin() can end with it
// after the entry is gone.
void remove_cape_file(std::string_view id) {
    fs::path cape;
    try {
        cape = saved_cape_path(id);
    } catch (const std::exception&) {
        return;
    }
    std::error_code ec;
    fs::remove(cape, ec);
    if (ec) logger()->warn("failed to delete cape file {}: {}", id, ec.message());
}

SavedSkin update_saved_skin(const std::string& id, const std::string& name, const std::string& variant) {
    check_id(id);
    std::lock_guard guard(index_lock());
    std::vector<SavedSkin> skins = load_locked();
    SavedSkin* entry = nullptr;
    for (auto& s : skins)
        if (s.id == id) {
            entry = &s;
            break;
        }
    if (!entry) throw skin_not_found();
    // A blank name keeps the old one, but the variant is always set, so a blank variant turns a
    // "slim" entry into "classic".
    if (const std::string_view trimmed = trim_unicode_whitespace(name); !trimmed.empty()) entry->name = trimmed;
    entry->variant = model_of(variant);
    const SavedSkin changed = *entry;
    save_index(skins);
    return changed;
}

SavedSkin duplicate_saved_skin(const std::string& id) {
    check_id(id);
    // Copied out of the list, which ends with the block. The lock is released there too, and must
    // be, because store_skin() takes it again.
    std::optional<SavedSkin> source;
    {
        const auto skins = load_index();
        if (const auto* s = find_entry(skins, id)) source = *s;
    }
    if (!source) throw skin_not_found();
    const std::string skin = paths::read_file(saved_skin_path(id));
    // The copy is a full new entry: its picture is validated again, it gets its own id and it goes
    // to the end of the list.
    SavedSkin copy = store_skin(fmt::format("{} (копия)", source->name), source->variant, skin);
    const fs::path source_cape = saved_cape_path(id);
    std::string cape;
    try {
        cape = paths::read_file(source_cape);
    } catch (const std::exception&) {
        return copy;  // no cape to copy
    }
    write_image(saved_cape_path(copy.id), cape);
    // store_skin() saved the entry without a cape. Only the returned value is corrected here;
    // later loads find the cape by its file.
    copy.has_cape = true;
    return copy;
}

void delete_saved_skin(const std::string& id) {
    check_id(id);
    {
        std::lock_guard guard(index_lock());
        std::vector<SavedSkin> skins = load_locked();
        // An id that no entry has removes nothing and is not an error; the list is saved all the
        // same.
        std::erase_if(skins, [&](const SavedSkin& s) { return s.id == id; });
        save_index(skins);
    }
    // If saving the index throws, this is not reached and the files stay with their entry. Once
    // the entry is gone, a file that cannot be deleted is only logged.
    std::error_code ec;
    fs::remove(saved_skin_path(id), ec);
    if (ec) logger()->warn("failed to delete skin file {}: {}", id, ec.message());
    remove_cape_file(id);
}

namespace {

// The image of an existing entry replaced by a checked file; the index stays.
void replace_image(const std::string& id, const std::string& file_path, void (*validate)(std::string_view),
                   fs::path (*image_path)(std::string_view)) {
    check_id(id);
    // The temporary list lives until the end of this condition, which is long enough to test the
    // pointer but not to keep it.
    if (!find_entry(load_index(), id)) throw skin_not_found();
    const std::string bytes = paths::read_file(file_path);
    // Runs before the write, so a refused file leaves the present image untouched.
    validate(bytes);
    write_image(image_path(id), bytes);
}

}  // namespace

// The id, name and variant stay as they were; only the pixels change.
void replace_saved_skin(const std::string& id, const std::string& file_path) {
    replace_image(id, file_path, &validate_skin, &saved_skin_path);
}

// Serves for a first cape as well as a new one, since the write needs no earlier file. The next
// load sets `has_cape` from it.
void set_saved_skin_cape(const std::string& id, const std::string& file_path) {
    replace_image(id, file_path, &validate_cape, &saved_cape_path);
}

}  // namespace wrenfold::profile::skin_library
