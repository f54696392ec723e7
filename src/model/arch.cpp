/*
 * Chooses the processor architecture at compile time from the compiler's predefined macros; an
 * unknown target stops the build.
 */
#include "model/arch.hpp"

namespace wrenfold::model::arch {

Arch get_system_arch() {
#if defined(__x86_64__)
    return Arch::X86_64;
#elif defined(__aarch64__)
    return Arch::Aarch64;
#elif defined(__i386__)
    return Arch::X86;
#else
#error "unsupported processor architecture"
#endif
}

}  // namespace wrenfold::model::arch
