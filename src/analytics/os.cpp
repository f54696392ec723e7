/*
 * Builds the start event's system text from the release file and kernel version under the
 * telemetry source's root, falling back when a part is absent.
 */
#include "analytics/os.hpp"

#include "analytics/system_source.hpp"
#include "platform/sysinfo/os.hpp"
#include "platform/text.hpp"

namespace wrenfold::analytics::os {

namespace {

// The pointer aims into the caller's optional and is valid only while that lives.
const std::string* present(const std::optional<std::string>& v) {
    return v && !text::is_blank(*v) ? &*v : nullptr;
}

std::optional<std::string> non_empty(std::string v) {
    if (v.empty()) return std::nullopt;
    return v;
}

}  // namespace

std::string describe(const std::optional<std::string>& name, const std::optional<std::string>& version,
                     const std::optional<std::string>& kernel) {
    // Name "Debian", a blank version and kernel "6.1.0" give "Debian 6.1.0".
    std::string out = present(name) ? *name : "Unknown";
    const std::string* v = present(version) ? &*version : present(kernel);
    if (v) out += ' ' + *v;
    return out;
}

std::string describe() {
    const auto root = system_source().root;
    auto release = sysinfo::read_os_release(root);
    return describe(non_empty(std::move(release.name)), non_empty(std::move(release.version)),
                    sysinfo::kernel_version(root));
}

}  // namespace wrenfold::analytics::os
