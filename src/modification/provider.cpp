/*
 * Maps a source name to its catalogue and keeps search pages in a bounded cache. cache_key
 * condenses a provider id and a search into the number that SearchCache stores pages under.
 */
#include "modification/provider.hpp"

#include <fmt/format.h>

#include "modification/curseforge/provider.hpp"
#include "modification/modrinth/provider.hpp"
#include "platform/error.hpp"
#include "platform/siphash.hpp"

namespace wrenfold::modification::provider {

const ContentProvider& provider_for(std::string_view source) {
    if (source == "modrinth") return modrinth::provider::MODRINTH;
    if (source == "curseforge") return curseforge::provider::CURSEFORGE;
    throw Error(fmt::format("Unknown source: {}", source), ErrorKind::Invalid);
}

std::uint64_t cache_key(std::string_view provider_id, const SearchParams& params) {
    hash::SipHasher13 h;
    // 0xff does not occur in UTF-8, so it marks the end: "ab", "c" and "a", "bc" hash differently.
    const auto text = [&h](std::string_view s) { h.update(s).update_u8(0xff); };
    const auto optional_text = [&](const std::optional<std::string_view>& s) {
        // The flag tells an absent text from an empty one.
        h.update_u64_le(s ? 1 : 0);
        if (s) text(*s);
    };
    const auto list = [&](const std::vector<std::string_view>& items) {
        // The count keeps items from sliding between the two neighbouring lists.
        h.update_u64_le(items.size());
        for (const auto item : items) text(item);
    };
    text(provider_id);
    text(params.project_type);
    h.update_u64_le(params.offset);
    h.update_u64_le(params.page_size);
    optional_text(params.query);
    optional_text(params.game_version);
    optional_text(params.loader);
    optional_text(params.sort);
    list(params.categories);
    list(params.excluded_categories);
    return h.finish();
}

std::optional<model::ModificationPage> SearchCache::get(std::uint64_t key) const {
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
}

void SearchCache::put(std::uint64_t key, model::ModificationPage page) {
    // Replacing a page keeps the key's old place in order_, so a key is never queued twice and
    // eviction follows first insertion, not last use.
    if (const auto it = entries_.find(key); it != entries_.end()) {
        it->second = std::move(page);
        return;
    }
    entries_.emplace(key, std::move(page));
    order_.push_back(key);
    while (order_.size() > kCapacity) {
        entries_.erase(order_.front());
        order_.pop_front();
    }
}

}  // namespace wrenfold::modification::provider
