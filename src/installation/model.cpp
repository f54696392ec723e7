#include "installation/model.hpp"

#include <chrono>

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
    return "";
}

std::string log_form(const Modloader& m) {
    return fmt::format("{} {}", json::enum_name(m.type), m.version ? *m.version : "(no version)");
}

u128 now_millis() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    if (since.count() < 0) return 0;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    return static_cast<u128>(secs.count()) * 1000 + static_cast<u128>(nanos.count()) / 1'000'000;
}

}  // namespace wrenfold::installation::model

namespace wrenfold::json {

using installation::model::Installation;
using installation::model::InstallationConfiguration;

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
        if (v.items().size() > 2)
            throw Error(fmt::format("invalid length {}, expected struct InstallationConfiguration with 2 elements",
                                    v.items().size()));
        if (!v.items().empty()) read_list(v.items()[0]);
        if (v.items().size() > 1) read_current(v.items()[1]);
    } else {
        throw Error(fmt::format("invalid type: {}, expected struct InstallationConfiguration", v.describe()));
    }
    InstallationConfiguration out;
    if (!list || !current) {
        // Only a document that lacks a key needs the defaults (and their files).
        InstallationConfiguration defaults = InstallationConfiguration::make_new();
        if (!list) list = std::move(defaults.installations);
        if (!current) current = std::move(defaults.current_installation);
    }
    out.installations = std::move(*list);
    out.current_installation = std::move(*current);
    return out;
}

void Codec<InstallationConfiguration>::write(Writer& w, const InstallationConfiguration& doc) {
    w.begin_object();
    w.key("installations");
    json::write(w, doc.installations);
    w.key("current_installation");
    json::write(w, doc.current_installation);
    w.end_object();
}

}  // namespace wrenfold::json
