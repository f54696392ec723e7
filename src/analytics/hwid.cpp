/*
 * Turns the machine id and the number of logical processors, both read under the telemetry
 * source's root, into a keyed hash, taking the key from one process-wide guarded slot that starts
 * from the build macro.
 */
#include "analytics/hwid.hpp"

#include <string_view>

#include <fmt/format.h>

#include "analytics/system_source.hpp"
#include "platform/digest/digest.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/sysinfo/os.hpp"
#include "platform/sysinfo/processors.hpp"

#ifndef WRENFOLD_HWID_KEY
#define WRENFOLD_HWID_KEY ""
#endif

namespace wrenfold::analytics::hwid {

namespace {

sync::Guarded<std::optional<std::string>>& key_slot() {
    static sync::Guarded<std::optional<std::string>> key([] {
        // An empty definition becomes no key at all, so build_hwid refuses with NotConfigured
        // rather than hashing under an empty key.
        constexpr std::string_view built = WRENFOLD_HWID_KEY;
        return built.empty() ? std::nullopt : std::optional<std::string>(built);
    }());
    return key;
}

std::optional<std::string> current_key() {
    return key_slot().copy();
}

}  // namespace

HwidError::HwidError(const std::string& why, ErrorKind kind) : Error(fmt::format("failed to build HWID: {}", why), kind) {}

bool has_key() {
    return current_key().has_value();
}

// Passing nullopt makes has_key false and build_hwid throw until another key is set.
void replace_key(std::optional<std::string> key) {
    key_slot().replace(std::move(key));
}

std::string build_hwid() {
    const auto key = current_key();
    if (!key) throw HwidError("no hardware-id key in this build", ErrorKind::NotConfigured);
    const auto root = system_source().root;
    const auto machine = sysinfo::machine_id(root);
    if (!machine) throw HwidError("no machine id in /etc/machine-id or /var/lib/dbus/machine-id");
    const auto cores = sysinfo::processors(root).size();
    if (cores == 0) throw HwidError("no processors listed in /proc/cpuinfo");
    // Machine id "abc" with 8 processors hashes "abc|8", so a change in either part yields another
    // id.
    return digest::hmac_sha256_hex(*key, fmt::format("{}|{}", *machine, cores));
}

}  // namespace wrenfold::analytics::hwid
