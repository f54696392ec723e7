#include "game/downloader/asset_index.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>

#include "game/downloader/error.hpp"
#include "platform/json/error.hpp"
#include "platform/json/stream.hpp"
#include "platform/paths/path_guard.hpp"

namespace wrenfold::game::downloader::asset_index {

namespace fs = std::filesystem;
using error::ClientDownloaderError;
using service::DownloadData;

namespace {

bool is_lower_sha1(std::string_view s) {
    return s.size() == 40 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

// An integer without sign or fraction that fits 64 bits, from a number's source text.
std::optional<std::uint64_t> non_negative_integer(std::string_view t, bool integral) {
    if (!integral || t.empty() || t.size() > 20 || t[0] == '-') return std::nullopt;
    std::uint64_t value = 0;
    for (char c : t) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t next = value * 10 + static_cast<unsigned>(c - '0');
        if (next / 10 != value) return std::nullopt;
        value = next;
    }
    return value;
}

// One member of an asset index's objects as read: its name lies in a buffer
// shared by all names, so that reading the index allocates per document, not
// per object.
struct AssetEntry {
    enum class State : std::uint8_t { Skipped, Valid, BadHash };
    std::size_t name_at = 0;
    std::size_t name_size = 0;
    State state = State::Skipped;
    std::uint64_t size = 0;
    std::array<char, 40> hash{};
};

struct AssetIndexEntries {
    std::string names;
    std::vector<AssetEntry> entries;

    std::string_view name(const AssetEntry& e) const { return std::string_view(names).substr(e.name_at, e.name_size); }
};

// One object's value: the last "hash" and "size" count, as a tree lookup would find them.
AssetEntry read_asset_entry(json::Stream& s, json::Stream::Token first) {
    using Token = json::Stream::Token;
    AssetEntry e;
    if (first != Token::BeginObject) {
        s.skip_after(first);
        return e;
    }
    enum class Hash : std::uint8_t { Missing, Sha1, Other } hash = Hash::Missing;
    // A flag and a plain number rather than an optional: g++ 12 warns, wrongly,
    // that the optional may be read unset.
    bool sized = false;
    std::uint64_t size = 0;
    while (s.next() != Token::EndObject) {
        const bool is_hash = s.text() == "hash";
        const bool is_size = !is_hash && s.text() == "size";
        const Token t = s.next();
        if (is_hash && t == Token::String) {
            if (is_lower_sha1(s.text())) {
                std::copy_n(s.text().data(), e.hash.size(), e.hash.data());
                hash = Hash::Sha1;
            } else {
                hash = Hash::Other;
            }
        } else if (is_size && t == Token::Number) {
            const auto n = non_negative_integer(s.text(), s.integral());
            sized = n.has_value();
            size = n.value_or(0);
        } else {
            if (is_hash) hash = Hash::Missing;
            if (is_size) sized = false;
            s.skip_after(t);
        }
    }
    if (hash == Hash::Missing || !sized) return e;
    e.size = size;
    e.state = hash == Hash::Sha1 ? AssetEntry::State::Valid : AssetEntry::State::BadHash;
    return e;
}

// The members of the index's last top-level "objects", read token by token
// (a tree of 4,000 objects costs more than a stat of each file). Blocking.
AssetIndexEntries read_asset_index(const std::string& index_text) {
    using Token = json::Stream::Token;
    AssetIndexEntries out;
    bool have_objects = false;
    try {
        json::Stream s(index_text);
        const Token first = s.next();
        if (first == Token::BeginObject) {
            while (s.next() != Token::EndObject) {
                if (s.text() != "objects") {
                    s.skip_after(s.next());
                    continue;
                }
                out.names.clear();
                out.entries.clear();
                const Token value = s.next();
                have_objects = value == Token::BeginObject;
                if (!have_objects) {
                    s.skip_after(value);
                    continue;
                }
                // About a hundred bytes of text an object.
                out.entries.reserve(index_text.size() / 96);
                out.names.reserve(index_text.size() / 3);
                while (s.next() != Token::EndObject) {
                    const std::size_t at = out.names.size();
                    out.names += s.text();
                    AssetEntry e = read_asset_entry(s, s.next());
                    e.name_at = at;
                    e.name_size = out.names.size() - at;
                    out.entries.push_back(e);
                }
            }
        } else {
            s.skip_after(first);
        }
        if (s.next() != Token::End) throw json::Stream::Refused("trailing content");
    } catch (const json::Stream::Refused& refused) {
        // The tree reader's error text names the fault.
        try {
            json::check(index_text);
        } catch (const json::Error& e) {
            throw ClientDownloaderError::unknown(e.what(), classify(e));
        }
        throw ClientDownloaderError::unknown(refused.what());
    }
    if (!have_objects) throw ClientDownloaderError::unknown("missing asset objects");
    return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> add_asset_items(std::vector<DownloadData>& items,
                                                                 const std::string& index_text, const fs::path& target,
                                                                 bool virtual_layout, std::string_view object_base) {
    const AssetIndexEntries index = read_asset_index(index_text);
    std::vector<const AssetEntry*> order;
    order.reserve(index.entries.size());
    for (const AssetEntry& e : index.entries) order.push_back(&e);
    std::stable_sort(order.begin(), order.end(),
                     [&](const AssetEntry* a, const AssetEntry* b) { return index.name(*a) < index.name(*b); });

    std::vector<std::pair<std::string, std::string>> refused;  // name, reason
    items.reserve(items.size() + order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        const AssetEntry& e = *order[i];
        const std::string_view name = index.name(e);
        if (i + 1 < order.size() && index.name(*order[i + 1]) == name) continue;  // a later entry of that name
        if (e.state == AssetEntry::State::Skipped) continue;
        if (e.state == AssetEntry::State::BadHash) {
            refused.emplace_back(std::string(name), "the hash is not 40 lower-case hexadecimal digits");
            continue;
        }
        const std::string_view h(e.hash.data(), e.hash.size());
        const std::string_view hh = h.substr(0, 2);
        std::string destination;
        if (virtual_layout) {
            auto joined = paths::safe_join(target, name);
            if (!joined) {
                refused.emplace_back(std::string(name), joined.error());
                continue;
            }
            destination = joined->native();
        } else {
            // The text alone: path joins per object cost more than the stat.
            destination.reserve(target.native().size() + 2 + hh.size() + h.size());
            destination.append(target.native()).append("/").append(hh).append("/").append(h);
        }
        std::string url;
        url.reserve(object_base.size() + 2 + hh.size() + h.size());
        url.append(object_base).append("/").append(hh).append("/").append(h);
        items.push_back(DownloadData{std::move(url), std::move(destination), std::string(h), e.size});
    }
    return refused;
}

}  // namespace wrenfold::game::downloader::asset_index
