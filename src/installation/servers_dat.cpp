/*
 * Reads, edits and rewrites a game directory's "servers.dat" as NBT. Changes go through
 * update_servers_dat, which takes the file's lock, reads the entries, lets the caller's function
 * edit them and writes the whole list back. Reading recovers from a malformed file by backing it
 * up and giving an empty list, whereas a failure to serialize or write throws. read_servers_dat
 * and write_servers_dat take no lock themselves, so a caller that pairs them on its own has no
 * protection against a lost update.
 */
#include "installation/servers_dat.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <system_error>

#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/text.hpp"

namespace wrenfold::installation::servers_dat {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::servers_dat");
    return log;
}

// One lock per list file, so that two updates of one file never interleave
// their read and write.
std::shared_ptr<std::mutex> file_lock(const fs::path& file) {
    // `guard` covers only the map. The file's own mutex is locked by the caller after this
    // returns, so a slow write of one list does not hold up another. Slots are kept for good,
    // which makes later callers get the same mutex.
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::error_code ec;
    // Different spellings of one path must give one key, and the file may not exist yet, which
    // weakly_canonical accepts. The fallback normalizes the text of the path without resolving
    // links.
    fs::path key = fs::weakly_canonical(file, ec);
    if (ec) key = fs::absolute(file, ec).lexically_normal();
    std::lock_guard g(guard);
    auto& slot = locks[key.native()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

// "servers.dat" -> "servers.dat.bak" / "servers.dat.tmp".
fs::path beside(const fs::path& file, std::string_view extension) {
    // replace_extension drops the old ".dat", so the new extension has to bring it back: "servers"
    // + ".dat.bak".
    return fs::path(file).replace_extension(fmt::format(".dat.{}", extension));
}

std::vector<Entry> parse(const std::string& bytes) {
    auto doc = nbt::read(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    auto* root = doc.root.get<nbt::Compound>();
    if (!root) throw nbt::Error("the root tag is not a compound");
    std::vector<Entry> out;
    nbt::Tag* servers = root->find("servers");
    if (!servers) return out;
    auto* list = servers->get<nbt::List>();
    // An empty list passes whatever its element type, since NBT writers may mark an empty list
    // with the End type.
    if (!list || (!list->items.empty() && list->element_type != nbt::TagType::Compound))
        throw nbt::Error("\"servers\" is not a list of compounds");
    out.reserve(list->items.size());
    for (auto& item : list->items) {
        auto* entry = item.get<nbt::Compound>();
        if (!entry) throw nbt::Error("\"servers\" is not a list of compounds");
        // Moves the whole compound, so tags this code does not know survive a rewrite.
        out.push_back(std::move(*entry));
    }
    return out;
}

}  // namespace

void update_servers_dat(const fs::path& game_directory, const std::function<void(std::vector<Entry>&)>& change) {
    std::error_code ec;
    fs::create_directories(game_directory, ec);
    if (ec) throw os_failure("Failed to create the game folder", game_directory, ec);
    const fs::path file = game_directory / "servers.dat";
    const auto lock = file_lock(file);
    std::lock_guard held(*lock);
    auto entries = read_servers_dat(file);
    // If `change` throws, nothing is written and the lock is released. It must not update the same
    // file itself: the mutex is not recursive.
    change(entries);
    write_servers_dat(file, entries);
}

std::vector<Entry> read_servers_dat(const fs::path& file) {
    const auto bytes = paths::try_read_file(file);
    // A missing file, and the empty one a new game directory starts with, hold no servers.
    if (!bytes || bytes->empty()) return {};
    try {
        return parse(*bytes);
    } catch (const nbt::Error& e) {
        logger()->warn("Failed to parse {}: {}; backing up and starting fresh", text::display(file), e.what());
        std::error_code ec;
        // The copy is best effort: its error is dropped, and an earlier backup is overwritten. The
        // malformed file itself stays until the next write.
        fs::copy_file(file, beside(file, "bak"), fs::copy_options::overwrite_existing, ec);
        return {};
    }
}

void write_servers_dat(const fs::path& file, const std::vector<Entry>& entries) {
    // The element type is given explicitly, so an empty list is still a list of compounds.
    nbt::List list{nbt::TagType::Compound, {}};
    list.items.reserve(entries.size());
    for (const auto& e : entries) list.items.push_back(nbt::Tag{e});
    nbt::Compound root;
    root.set("servers", {std::move(list)});
    std::vector<std::uint8_t> bytes;
    // The bytes are complete in memory before any file is touched, so a serialization error leaves
    // the old list as it was.
    try {
        bytes = nbt::write({"", {std::move(root)}});
    } catch (const nbt::Error& e) {
        throw Error(fmt::format("Failed to serialize servers.dat: {}", e.what()), classify(e));
    }
    // The rename replaces the file in one step: the list is never missing.
    const fs::path temp = paths::temp_beside(file);
    paths::write_atomically_or_throw(file,
                                     std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                     temp, 0644, fmt::format("Failed to write {}", text::display(temp)));
}

std::optional<std::string> entry_str(const Entry& entry, std::string_view tag) {
    const nbt::Tag* t = entry.find(tag);
    const auto* s = t ? t->get<std::string>() : nullptr;
    if (!s) return std::nullopt;
    return *s;
}

void upsert_entry(std::vector<Entry>& entries, const std::string& ip, const std::string& name) {
    Entry entry;
    // Takes out the first match with its other tags; a later duplicate stays where it is. With A,
    // B, C and the ip of B the result is B, A, C. The loop must stop after erase, which
    // invalidates `it`.
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if (entry_str(*it, "ip") == ip) {
            entry = std::move(*it);
            entries.erase(it);
            break;
        }
    }
    entry.set("name", {name});
    entry.set("ip", {ip});
    // A value already there is kept, so a hidden server stays hidden.
    if (!entry.find("hidden")) entry.set("hidden", {std::int8_t{0}});
    entries.insert(entries.begin(), std::move(entry));
}

void upsert_server_at(const fs::path& game_directory, const std::string& ip, const std::string& name) {
    update_servers_dat(game_directory, [&](std::vector<Entry>& entries) { upsert_entry(entries, ip, name); });
}

}  // namespace wrenfold::installation::servers_dat
