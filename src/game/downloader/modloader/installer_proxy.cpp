// The installer JVM goes through the user's proxy. Its login never appears on
// a command line (any user may read /proc/<pid>/cmdline): it travels in a
// private argument file that lives only as long as the run.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "game/downloader/error.hpp"
#include "game/downloader/modloader/forge_installer.hpp"
#include "game/downloader/modloader/loader_util.hpp"
#include "game/downloader/write_file.hpp"
#include "platform/error_subject.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/unicode/unicode.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::game::downloader::modloader::forge_downloader {

namespace fs = std::filesystem;
using error::ClientDownloaderError;

namespace {


// An unset and an empty XDG_RUNTIME_DIR are treated alike: the system's temporary folder is used,
// or /tmp when even that cannot be determined.
fs::path credentials_folder() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) return runtime;
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path("/tmp") : temp;
}

using text::ascii_lower;

}  // namespace

// Writes one option as a quoted line of a Java argument file, where a backslash escapes the next
// character. The option -Dp=a"b\c becomes "-Dp=a\"b\\c", so spaces, quotes and backslashes in a
// password reach the JVM unchanged.
std::string argument_file_line(std::string_view option) {
    std::string line = "\"";
    for (char c : option) {
        switch (c) {
            case '\\': line += "\\\\"; break;
            case '"': line += "\\\""; break;
            // A raw line break would end the option inside the file.
            case '\n': line += "\\n"; break;
            case '\r': line += "\\r"; break;
            default: line.push_back(c);
        }
    }
    line += "\"\n";
    return line;
}

CredentialsFile CredentialsFile::write(const std::vector<std::string>& options) {
    std::string content;
    for (const auto& option : options) content += argument_file_line(option);
    // mkostemps replaces the six X's in place, so pattern holds the real name afterwards. The 5
    // passed to it is the length of ".args", the suffix it has to leave alone.
    std::string pattern = (credentials_folder() / "wrenfold-installer-XXXXXX.args").string();
    // mkostemps: a fresh name, O_EXCL, mode 0600.
    const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0) throw ClientDownloaderError::io(os_failure("Failed to create", pattern, errno));
    CredentialsFile file;
    // Set before anything is written: if the write below throws, the destructor of file deletes
    // the partly written file.
    file.path_ = pattern;
    const UniqueFd owned(fd);
    if (const int err = paths::write_all(owned.get(), content)) throw ClientDownloaderError::io(os_failure("Failed to write", file.path_, err));
    return file;
}

// The file held so far is deleted before the new path is taken over. The source is left with an
// empty path, so just one object deletes each file.
CredentialsFile& CredentialsFile::operator=(CredentialsFile&& other) noexcept {
    if (this != &other) {
        if (!path_.empty()) ::unlink(path_.c_str());
        path_ = std::exchange(other.path_, {});
    }
    return *this;
}

// An empty path marks an object that owns no file, either default-made or moved from.
CredentialsFile::~CredentialsFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
}

void build_proxy_agent_jar(const fs::path& jar_path) {
    const fs::path folder = jar_path.parent_path();
    // A bare file name has no parent folder to create, so it is refused.
    if (folder.empty()) fail(fmt::format("Failed to resolve parent directory for {}", text::display(jar_path)));
    create_dirs(folder);
    write_file(jar_path, proxy_agent_jar(), "Failed to create agent jar");
}

// Appends the JVM options for the configured proxy, or leaves args and credentials untouched when
// no proxy applies. With a login, args holds just a reference to the file that credentials owns,
// so the caller has to keep credentials alive until the JVM has read it.
boost::asio::awaitable<void> append_proxy_arguments(std::vector<std::string>& args, CredentialsFile& credentials,
                                                    fs::path launch_dir, InstallerFlavor flavor) {
    config::common_config::ProxySettings proxy;
    {
        // The settings are copied inside this block so that the lock is released before the first
        // co_await; nothing below waits while holding it.
        auto config = config::common_config::COMMON_CONFIG->lock();
        proxy = config->network_settings.proxy_settings;
    }
    if (proxy.proxy_type == "none" || !proxy.ip) co_return;
    const std::string& ip = *proxy.ip;
    // The 8080 default applies to SOCKS proxies too.
    const std::uint16_t port = proxy.port.value_or(8080);
    const std::string kind = ascii_lower(proxy.proxy_type);
    // An empty login name counts as no login, but an empty password is passed on as long as one is
    // set.
    const bool with_login = proxy.login && proxy.password && !proxy.login->empty();
    const auto log = flavor.name == kForge.name ? forge_logger() : neoforge_logger();

    bool want_agent = false;
    std::vector<std::string> secret;
    if (kind == "http" || kind == "https") {
        args.push_back(fmt::format("-Dhttp.proxyHost={}", ip));
        args.push_back(fmt::format("-Dhttp.proxyPort={}", port));
        args.push_back(fmt::format("-Dhttps.proxyHost={}", ip));
        args.push_back(fmt::format("-Dhttps.proxyPort={}", port));
        // These JDK properties list the authentication schemes barred for proxy tunnels and plain
        // proxying. Nothing follows the equals sign, so no scheme is barred; the JDK's usual
        // default bars Basic for HTTPS tunnels.
        args.push_back("-Djdk.http.auth.tunneling.disabledSchemes=");
        args.push_back("-Djdk.http.auth.proxying.disabledSchemes=");
        if (with_login) {
            secret = {fmt::format("-Dhttp.proxyUser={}", *proxy.login),
                      fmt::format("-Dhttp.proxyPassword={}", *proxy.password)};
            // The JDK does not answer an HTTP proxy's login request from these two properties by
            // itself, hence the agent. It reads the SOCKS login properties below directly, so that
            // branch needs none.
            want_agent = true;
        }
        log->info("{} installer using proxy {}://{}:{}", flavor.name, kind, ip, port);
    } else if (kind == "socks" || kind == "socks5") {
        args.push_back(fmt::format("-DsocksProxyHost={}", ip));
        args.push_back(fmt::format("-DsocksProxyPort={}", port));
        if (with_login)
            secret = {fmt::format("-Djava.net.socks.username={}", *proxy.login),
                      fmt::format("-Djava.net.socks.password={}", *proxy.password)};
        log->info("{} installer using SOCKS proxy {}:{}", flavor.name, ip, port);
    } else {
        // An unknown proxy type adds nothing, and the installer runs without proxy options.
        co_return;
    }
    if (!secret.empty()) {
        // Capturing by reference works because secret lives in the coroutine frame, which stays in
        // place while the blocking job runs.
        auto write = [&secret] { return CredentialsFile::write(secret); };
        credentials = co_await blocking(std::move(write));
        // The Java launcher expands "@file" just up to the main class or -jar, so these arguments
        // have to come before either on the command line.
        args.push_back("@" + credentials.path().string());
    }
    if (want_agent) {
        const fs::path jar = launch_dir / "tmp_proxy_agent" / "proxy-auth-agent.jar";
        auto build = [&jar] { build_proxy_agent_jar(jar); };
        co_await blocking(std::move(build));
        std::string shown = text::display(jar);
        std::replace(shown.begin(), shown.end(), '\\', '/');
        args.push_back("-javaagent:" + shown);
        log->info("Proxy auth agent created at {}", text::quoted(jar));
    }
}

}  // namespace wrenfold::game::downloader::modloader::forge_downloader
