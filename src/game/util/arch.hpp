#pragma once

// The architecture of the launcher's build (model/arch.hpp, named here too)
// and of an executable on disk.

#include <filesystem>

#include <boost/asio/awaitable.hpp>

#include "model/arch.hpp"
#include "platform/error.hpp"

namespace wrenfold::game::util {

using model::arch::Arch;
using model::arch::arch_name;
using model::arch::get_system_arch;
using model::arch::native_arch;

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
