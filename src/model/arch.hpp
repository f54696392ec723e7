#pragma once

// The processor architectures that version documents and executables name,
// and the one this launcher is built for.

#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/sync/once_cell.hpp"

namespace wrenfold::model::arch {

// X86_64 comes first so that a value-initialised Arch is x86_64.
enum class Arch {
    X86_64,
    X86,
    Aarch64,
};

constexpr auto json_enum(Arch*) {
    return json::strict_enum<Arch>(
        {{Arch::X86, "x86"}, {Arch::X86_64, "x86_64"}, {Arch::Aarch64, "aarch64"}});
}

// "x86", "x86_64" or "aarch64".
constexpr std::string_view arch_name(Arch arch) {
    return json::enum_name(arch);
}

// The architecture this launcher is built for: a constant of the build, not a
// probe of the machine.
Arch get_system_arch();

// Set from get_system_arch on first use and never changed.
inline sync::OnceCell<Arch> NATIVE_ARCH_LAZY;

inline Arch native_arch() {
    return NATIVE_ARCH_LAZY.get_or_init(get_system_arch);
}

}  // namespace wrenfold::model::arch
