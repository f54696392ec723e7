#include "installation/resource_store/placement.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "platform/paths/atomic_file.hpp"

namespace wrenfold::installation::resource_store {

namespace {

[[noreturn]] void throw_errno(int err, const std::string& what) {
    throw std::system_error(err, std::generic_category(), what);
}

class FdGuard {
  public:
    explicit FdGuard(int fd) : fd_(fd) {}
    FdGuard(const FdGuard&) = delete;
    FdGuard& operator=(const FdGuard&) = delete;
    ~FdGuard() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

  private:
    int fd_;
};

// Copies all of `in` to `out`, in the kernel where it can.
int copy_contents(int in, int out) {
    for (;;) {
        ssize_t n = ::sendfile(out, in, nullptr, 1 << 30);
        if (n > 0) continue;
        if (n == 0) return 0;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        break;  // sendfile cannot do this pair: plain reads and writes
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (int err = paths::write_all(out, std::string_view(buf, static_cast<std::size_t>(n)))) return err;
    }
}

}  // namespace

std::optional<Domain> domain_for(const std::filesystem::path& game_dir, const std::filesystem::path& path) {
    const auto relative = path.lexically_normal().lexically_relative(game_dir.lexically_normal());
    if (relative.empty()) return std::nullopt;
    const auto first = *relative.begin();
    if (first == "..") return std::nullopt;
    if (first == "mods") return Domain::Mods;
    if (first == "resourcepacks") return Domain::ResourcePacks;
    if (first == "shaderpacks") return Domain::ShaderPacks;
    return std::nullopt;
}

void place(const std::filesystem::path& source, const std::filesystem::path& destination, std::optional<Domain>) {
    const auto parent = destination.parent_path();
    if (!parent.empty()) std::filesystem::create_directories(parent);

    FdGuard in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) throw_errno(errno, "open " + source.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) throw_errno(errno, "stat " + source.string());
    if (S_ISDIR(st.st_mode)) throw_errno(EISDIR, "copy " + source.string());

    std::string temp = (parent / ("." + destination.filename().string() + ".XXXXXX")).string();
    FdGuard out(::mkostemp(temp.data(), O_CLOEXEC));
    if (out.get() < 0) throw_errno(errno, "create a temporary file in " + parent.string());
    auto fail = [&](int err, const std::string& what) {
        ::close(out.release());
        ::unlink(temp.c_str());
        throw_errno(err, what);
    };
    if (int err = copy_contents(in.get(), out.get())) fail(err, "copy " + source.string());
    if (::fchmod(out.get(), st.st_mode & 0777) != 0) fail(errno, "chmod " + temp);
    if (::fsync(out.get()) != 0) fail(errno, "sync " + temp);
    if (::close(out.release()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw_errno(err, "close " + temp);
    }
    if (::rename(temp.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        throw_errno(err, "rename onto " + destination.string());
    }
    paths::fsync_directory(parent);
}

ReconcileReport reconcile_installation_resources(const std::filesystem::path&) { return {}; }

}  // namespace wrenfold::installation::resource_store
