/*
 * Reads and writes the installations document, and gives loader names for display and logs as well
 * as the current time. The document has two readers that must agree: read_stream decodes tokens as
 * they come, and the codec's read walks a finished tree. Both collect the two known members in
 * optionals and end in completed, which fills what was not named. A change to the document's keys
 * therefore concerns both readers and write.
 */
#include "installation/model.hpp"

#include <algorithm>
#include <chrono>

#include "platform/json/stream.hpp"

namespace wrenfold::installation::model {

std::string_view display_name(LoaderType t) {
    switch (t) {
        case LoaderType::Forge:
            return "forge";
        case LoaderType::NeoForge:
            return "neoforge";
        case LoaderType::Fabric:
            return "fabric";
        case LoaderType::Quilt:
            return "quilt";
    }
    // Reached only by a value that is none of the enumerators.
    return "";
}

std::string log_form(const Modloader& m) {
    return fmt::format("{} {}", json::enum_name(m.type), m.version ? *m.version : "(no version)");
}

u128 now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    // A negative count would turn into a huge number in the unsigned result.
    if (since.count() < 0) return 0;
    // Whole seconds and the rest are converted apart, and the division drops what is below a
    // millisecond: 1.2345678 s gives 1 * 1000 + 234,567,800 / 1,000,000 = 1234.
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<u128>(secs.count()) * 1000 + static_cast<u128>(nanos.count()) / 1'000'000;
}

namespace {

// The document from what it named; the defaults fill only a key it lacks.
InstallationConfiguration completed(std::optional<std::vector<Installation>> list, std::optional<std::string> current) {
    InstallationConfiguration out;
    if (!list || !current) {
        // Only a document that lacks a key needs the defaults (and their files).
        InstallationConfiguration defaults = InstallationConfiguration::make_new();
        // Each gap is filled on its own: a document with a current id but no list keeps its id
        // beside the default list. A list that was named but is empty stays empty.
        if (!list) list = std::move(defaults.installations);
        if (!current) current = std::move(defaults.current_installation);
    }
    out.installations = std::move(*list);
    out.current_installation = std::move(*current);
    return out;
}

// A list of more is rare enough to grow as it is read: the count comes from
// the text, whose entries need not be sound ones.
constexpr std::size_t kMostReserved = 65'536;

// The list as the vector's codec reads it, room made once its first entry has
// been read: 10,000 records are never moved to a larger vector.
std::vector<Installation> stream_list(json::Stream& s, json::Stream::Token first, std::size_t hint) {
    using Tok = json::Stream::Token;
    // Anything but an array is handed to the vector's own codec, so that both readers treat a
    // wrong type alike.
    if (first != Tok::BeginArray) return json::read<std::vector<Installation>>(json::detail::refused_value(s, first));
    std::vector<Installation> out;
    for (std::size_t i = 0;; ++i) {
        const Tok t = s.next();
        if (t == Tok::EndArray) break;
        try {
            Installation record = json::detail::stream_value<Installation>(s, t, 0);
            // `out` is empty only at the first record, so room is made once. A hint of 10,000
            // reserves 10,000 places; one of 1,000,000 reserves 65,536 and the vector grows from
            // there.
            if (out.empty()) out.reserve(std::min(hint, kMostReserved));
            out.push_back(std::move(record));
        } catch (const json::Error& e) {
            // The index tells which entry of the list failed.
            e.rethrow_within_index(i);
        }
    }
    return out;
}

}  // namespace

InstallationConfiguration InstallationConfiguration::read_stream(json::Stream& s, std::span<const std::size_t> sizes) {
    using Tok = json::Stream::Token;
    const Tok first = s.next();
    // Only the object form is written; another is read through its tree.
    if (first != Tok::BeginObject) return json::take<InstallationConfiguration>(s.value_after(first));
    std::optional<std::vector<Installation>> list;
    std::optional<std::string> current;
    // `member` counts unknown keys too, because `sizes` goes by position: in {"x": 1,
    // "installations": [...]} the list's hint is sizes[1].
    for (std::size_t member = 0;; ++member) {
        if (s.next() == Tok::EndObject) break;
        const std::string key = s.text();
        if (key == "installations") {
            // The optional doubles as the mark that the key was seen, so a repeated key fails even
            // when the first list was empty.
            if (list) throw json::Error("duplicate field `installations`");
            // A missing size becomes 0, which reserves nothing and costs only the vector's growth.
            const std::size_t hint = member < sizes.size() ? sizes[member] : 0;
            try {
                list = stream_list(s, s.next(), hint);
            } catch (const json::Error& e) {
                e.rethrow_within("installations");
            }
        } else if (key == "current_installation") {
            if (current) throw json::Error("duplicate field `current_installation`");
            try {
                current = json::detail::stream_value<std::string>(s, s.next(), 0);
            } catch (const json::Error& e) {
                e.rethrow_within("current_installation");
            }
        } else {
            // The value of an unknown key must be consumed, or the next turn of the loop would
            // take part of it for a key.
            s.skip_after(s.next());
        }
    }
    return completed(std::move(list), std::move(current));
}

}  // namespace wrenfold::installation::model

namespace wrenfold::json {

using installation::model::Installation;
using installation::model::InstallationConfiguration;
using installation::model::completed;

// The tree counterpart of read_stream, which also comes here for documents that are not objects.
// Unknown keys are passed over.
InstallationConfiguration Codec<InstallationConfiguration>::read(const Value& v) {
    std::optional<std::vector<Installation>> list;
    std::optional<std::string> current;
    const auto read_list = [&](const Value& item) {
        try {
            list = json::read<std::vector<Installation>>(item);
        } catch (const Error& e) {
            e.rethrow_within("installations");
        }
    };
    const auto read_current = [&](const Value& item) {
        try {
            current = json::read<std::string>(item);
        } catch (const Error& e) {
            e.rethrow_within("current_installation");
        }
    };
    if (v.is_object()) {
        for (const auto& [key, item] : v.members()) {
            if (key == "installations") {
                if (list) throw Error("duplicate field `installations`");
                read_list(item);
            } else if (key == "current_installation") {
                if (current) throw Error("duplicate field `current_installation`");
                read_current(item);
            }
        }
    } else if (v.is_array()) {
        // In the array form the position names the member: [] takes both defaults, [list] only the
        // default current id, and three values are refused.
        if (v.items().size() > 2)
            throw Error(fmt::format("invalid length {}, expected struct InstallationConfiguration with 2 elements",
                                    v.items().size()));
        if (!v.items().empty()) read_list(v.items()[0]);
        if (v.items().size() > 1) read_current(v.items()[1]);
    } else {
        throw Error(fmt::format("invalid type: {}, expected struct InstallationConfiguration", v.describe()));
    }
    return completed(std::move(list), std::move(current));
}

// Both keys are written even when empty, so reading the result back never needs the default
// document, whose making creates files.
void Codec<InstallationConfiguration>::write(Writer& w, const InstallationConfiguration& doc) {
    w.begin_object();
    w.key("installations");
    json::write(w, doc.installations);
    w.key("current_installation");
    json::write(w, doc.current_installation);
    w.end_object();
}

}  // namespace wrenfold::json
