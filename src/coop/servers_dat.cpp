#include "coop/servers_dat.hpp"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>

#include "platform/error.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/nbt/nbt.hpp"
#include "platform/text.hpp"

namespace wrenfold::coop::servers_dat {

namespace fs = std::filesystem;

namespace {

const auto& logger() {
    static const auto log = log::get("coop::servers_dat");
    return log;
}

// One lock per list file, so that two updates of one file never interleave
// their read and write.
std::shared_ptr<std::mutex> file_lock(const fs::path& file) {
    static std::mutex guard;
    static std::map<std::string, std::shared_ptr<std::mutex>> locks;
    std::error_code ec;
    fs::path key = fs::weakly_canonical(file, ec);
    if (ec) key = fs::absolute(file, ec).lexically_normal();
    std::lock_guard g(guard);
    auto& slot = locks[key.native()];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

std::optional<std::string> read_all(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

// The root compound of the file; an empty one when there is nothing usable.
nbt::Compound load(const fs::path& file) {
    const auto bytes = read_all(file);
    // A missing file, and the empty one a new game directory starts with, hold no servers.
    if (!bytes || bytes->empty()) return {};
    try {
        auto doc = nbt::read(std::span(reinterpret_cast<const std::uint8_t*>(bytes->data()), bytes->size()));
        auto* root = doc.root.get<nbt::Compound>();
        if (!root) throw nbt::Error("the root tag is not a compound");
        if (const nbt::Tag* servers = root->find("servers")) {
            const auto* list = servers->get<nbt::List>();
            if (!list || (!list->items.empty() && list->element_type != nbt::TagType::Compound))
                throw nbt::Error("\"servers\" is not a list of compounds");
        }
        return std::move(*root);
    } catch (const nbt::Error& e) {
        logger()->warn("Failed to parse {}: {}; backing up and starting fresh", text::display(file), e.what());
        std::error_code ec;
        fs::copy_file(file, fs::path(file).concat(".bak"), fs::copy_options::overwrite_existing, ec);
        return {};
    }
}

}  // namespace

void upsert_server_at(const fs::path& game_directory, const std::string& address, const std::string& name) {
    std::error_code ec;
    fs::create_directories(game_directory, ec);
    if (ec)
        throw Error(fmt::format("Failed to create game directory {}: {}", text::display(game_directory),
                                text::os_error(ec)));
    const fs::path file = game_directory / "servers.dat";
    const auto lock = file_lock(file);
    std::lock_guard held(*lock);

    nbt::Compound root = load(file);
    std::vector<nbt::Tag> servers;
    if (nbt::Tag* t = root.find("servers"))
        if (auto* list = t->get<nbt::List>()) servers = std::move(list->items);

    nbt::Compound entry;
    for (auto it = servers.begin(); it != servers.end(); ++it) {
        const auto* c = it->get<nbt::Compound>();
        const nbt::Tag* ip = c ? c->find("ip") : nullptr;
        const auto* ip_text = ip ? ip->get<std::string>() : nullptr;
        if (ip_text && *ip_text == address) {
            entry = std::move(*it->get<nbt::Compound>());
            servers.erase(it);
            break;
        }
    }
    entry.set("name", {name});
    entry.set("ip", {address});
    if (!entry.find("hidden")) entry.set("hidden", {std::int8_t{0}});
    servers.insert(servers.begin(), nbt::Tag{std::move(entry)});
    root.set("servers", {nbt::List{nbt::TagType::Compound, std::move(servers)}});

    std::vector<std::uint8_t> bytes;
    try {
        bytes = nbt::write({"", {std::move(root)}});
    } catch (const nbt::Error& e) {
        throw Error(fmt::format("Failed to serialize servers.dat: {}", e.what()));
    }
    const fs::path temp = paths::temp_beside(file);
    if (const int rc = paths::write_atomically(
            file, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), temp, 0644);
        rc != 0)
        throw Error(fmt::format("Failed to write {}: {}", text::display(temp), text::os_error(rc)));
}

}  // namespace wrenfold::coop::servers_dat
