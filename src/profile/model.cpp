/*
 * Gives the three kinds of account one common face and one JSON form. Calls on an AnyProfile are
 * forwarded to the record it holds, while the codec uses the "type" key to pick the record's
 * reader and puts the same key back when writing. The tag table is indexed by the variant's index,
 * so its order and that of the alternatives must change together.
 */
#include "profile/model.hpp"

#include <fmt/format.h>

#include "config/folders.hpp"

namespace {

// In the order of the alternatives of AnyProfile.
constexpr std::string_view kTags[] = {"Microsoft", "Wrenfold", "Free"};

}  // namespace

namespace wrenfold::profile::model {

// The lambda spells out its reference return type; without it the UUID would be returned by value
// and this reference would dangle. username_ref does the same.
const Uuid& AnyProfile::unique_id() const {
    return std::visit([](const auto& p) -> const Uuid& { return p.unique_id; }, base());
}

const std::string& AnyProfile::username_ref() const {
    return std::visit([](const auto& p) -> const std::string& { return p.username; }, base());
}

AuthProfile AnyProfile::auth_profile() const {
    return std::visit([](const auto& p) { return p.auth_profile(); }, base());
}

// An offline account has no token field to empty, so it goes out as it is.
AnyProfile AnyProfile::outgoing() const {
    if (const auto* m = microsoft()) return m->redacted();
    if (const auto* w = wrenfold()) return w->redacted();
    return *this;
}

ProfilesConfiguration::ProfilesConfiguration() {
    FreeProfile first = FreeProfile::make_default();
    // The UUID is read before the account is moved into the list, so the selection matches the
    // stored entry.
    current_profile = first.unique_id;
    accounts.emplace_back(std::move(first));
}

std::filesystem::path ProfilesConfiguration::get_file_path() {
    return config::folders::FILE_UTIL->launcher_dir / "profiles.json";
}

}  // namespace wrenfold::profile::model

namespace wrenfold::json {

using profile::model::AnyProfile;

AnyProfile Codec<AnyProfile>::read(const Value& v) {
    if (!v.is_object()) throw Error(fmt::format("invalid type: {}, expected an account object", v.describe()));
    const Value* tag = nullptr;
    // The loop runs through all members even after a match, because that is how a second "type" is
    // noticed and refused.
    for (const auto& [key, item] : v.members()) {
        if (key != "type") continue;
        if (tag) throw Error("duplicate field `type`");
        tag = &item;
    }
    if (!tag) throw Error("missing field `type`");
    if (!tag->is_string()) throw Error(fmt::format("invalid type: {}, expected a string", tag->describe()));
    // The record readers skip "type" as an unknown key.
    const std::string& t = tag->as_string();
    if (t == kTags[0]) return json::read<profile::MicrosoftProfile>(v);
    if (t == kTags[1]) return json::read<profile::WrenfoldProfile>(v);
    if (t == kTags[2]) return json::read<profile::FreeProfile>(v);
    throw Error(fmt::format("unknown variant `{}`, expected one of `Microsoft`, `Wrenfold`, `Free`", t));
}

// The record is written to text, its opening brace is replaced by the tag, and the result is
// parsed again. {"username":"A"} of an offline account becomes {"type":"Free","username":"A"}.
void Codec<AnyProfile>::write(Writer& w, const AnyProfile& p) {
    // The kind's record with the tag spliced in as its first key.
    const std::string body = std::visit([](const auto& r) { return json::to_text(r); }, p.base());
    std::string text = fmt::format(R"({{"type":{})", Writer::quote(kTags[p.index()]));
    // A body of two characters is an empty object {}: it needs no comma, just the closing brace.
    text += body.size() > 2 ? "," + body.substr(1) : "}";
    w.value(json::parse(text));
}

}  // namespace wrenfold::json
