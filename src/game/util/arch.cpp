/*
 * Tells an executable's architecture from two short header reads: the magic first, so a file that
 * is not ELF is refused before its type and machine are looked at.
 */
#include "game/util/arch.hpp"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"

namespace wrenfold::game::util {

Arch read_exec_arch(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // errno is copied before the error text is built, which could overwrite it.
        const int code = errno;
        throw ExecArchError(text::os_error(code), kind_of_errno(code));
    }
    unsigned char head[20];
    in.read(reinterpret_cast<char*>(head), 4);
    if (in.gcount() != 4) throw ExecArchError("failed to fill whole buffer", ErrorKind::Invalid);
    if (std::memcmp(head, "\x7f" "ELF", 4) != 0) throw ExecArchError(std::string(kNotElf), ErrorKind::Invalid);
    // Bytes land at their file offsets, so type is at 16 and machine at 18; head[4] to head[15]
    // stay unset.
    in.seekg(16);
    in.read(reinterpret_cast<char*>(head + 16), 4);
    if (!in || in.gcount() != 4) throw ExecArchError("failed to fill whole buffer", ErrorKind::Invalid);
    const auto le16 = [&](int at) { return static_cast<std::uint16_t>(head[at] | (head[at + 1] << 8)); };
    const std::uint16_t type = le16(16);
    // 3 also covers position-independent executables, not just shared libraries.
    if (type != 2 && type != 3) throw ExecArchError(std::string(kNotElf), ErrorKind::Invalid);
    switch (le16(18)) {
        case 3: return Arch::X86;
        case 62: return Arch::X86_64;
        case 183: return Arch::Aarch64;
        default: throw ExecArchError(std::string(kUnknownMachine), ErrorKind::Unsupported);
    }
}

boost::asio::awaitable<Arch> get_exec_arch(std::filesystem::path path) {
    // The job owns its path, borrowing nothing from the caller.
    const auto job = [path = std::move(path)] { return read_exec_arch(path); };
    co_return co_await runtime::spawn_blocking(job);
}

}  // namespace wrenfold::game::util
