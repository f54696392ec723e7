#pragma once

// The processor architectures version documents and Java runtimes are
// published for, and the one this build runs on.

#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/sync/once_cell.hpp"

namespace wrenfold::game::util {

// A processor architecture, as version documents and executables name it.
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

}  // namespace wrenfold::game::util

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "platform/error.hpp"

namespace wrenfold::game::util {

// Why an executable's architecture could not be told: one of the two fixed
// texts (a file that is no ELF is Invalid, a machine we do not know
// Unsupported), or the text of the failed read (the kind of its errno).
class ExecArchError : public Error {
  public:
    using Error::Error;
};

inline constexpr std::string_view kNotElf = "Этот файл не является легальным исполняемым файлом ELF";
inline constexpr std::string_view kUnknownMachine = "Суждение об этой архитектуре не поддерживается";

// The architecture of an ELF executable or shared object, from its header.
// Blocking; get_exec_arch runs it on the blocking pool.
Arch read_exec_arch(const std::filesystem::path& path);
boost::asio::awaitable<Arch> get_exec_arch(std::filesystem::path path);

}  // namespace wrenfold::game::util
