/*
 * Builds the JVM options for a flight recording, and installs and starts VisualVM. ensure_visualvm
 * returns an executable that is already there, or else downloads the archive into memory, compares
 * its SHA-256 and hands it to extract_zip as a blocking task. launch_visualvm awaits that path
 * before it starts the program with the game's PID. The install paths hang off the game directory
 * in the settings, which is read anew on each call, and the expected digest comes from the build
 * unless g_sha_override holds another.
 */
#include "profiler/profiler.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>


#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "platform/digest/digest.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/net/status.hpp"
#include "platform/paths/atomic_file.hpp"
#include "platform/paths/path_guard.hpp"
#include "platform/process/child.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "platform/zip/reader.hpp"
#include "util/http/client.hpp"

#ifndef WRENFOLD_VISUALVM_SHA256
#define WRENFOLD_VISUALVM_SHA256 ""
#endif

namespace wrenfold::profiler {

namespace fs = std::filesystem;

namespace {

// The VisualVM archive is read whole before its digest is checked; the
// release is about 50 MB.
constexpr std::uint64_t kArchiveLimit = std::uint64_t{256} << 20;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("profiler");
}

// While this holds nothing, the digest set by the build applies; replacing it with nothing brings
// that one back.
sync::Guarded<std::optional<std::string>> g_sha_override;

}  // namespace

std::string_view debug_name(ProfilerKind kind) {
    return kind == ProfilerKind::Jfr ? "Jfr" : "VisualVm";
}

// The match is exact and case matters, so the names from debug_name do not parse: "Jfr" gives
// nothing.
std::optional<ProfilerKind> parse_profiler_kind(std::string_view word) {
    if (word == "jfr") return ProfilerKind::Jfr;
    if (word == "visualvm" || word == "visual_vm") return ProfilerKind::VisualVm;
    return std::nullopt;
}

std::vector<std::string> jfr_args(const fs::path& game_dir) {
    // The unlock option stands first because DebugNonSafepoints is a diagnostic option, which
    // HotSpot does not accept while those are locked.
    return {
        "-XX:+UnlockDiagnosticVMOptions",
        "-XX:+DebugNonSafepoints",
        fmt::format("-XX:StartFlightRecording=filename={},settings=profile,dumponexit=true",
                    text::display(game_dir / "flight-recording.jfr")),
    };
}

fs::path visualvm_dir() {
    // The configuration lock is a temporary and is released at the end of this statement.
    const auto game_dir = config::common_config::COMMON_CONFIG->lock()->get_minecraft_dir();
    return game_dir / "tools" / "visualvm";
}

fs::path visualvm_executable() {
    return visualvm_dir() / std::string(kVisualVmRelease) / "bin" / "visualvm";
}

std::string expected_visualvm_sha256() {
    return g_sha_override.copy().value_or(std::string(WRENFOLD_VISUALVM_SHA256));
}

void replace_visualvm_sha256(std::optional<std::string> hex) {
    g_sha_override.replace(std::move(hex));
}

namespace {

// The mode an entry asks for, within 0777; none keeps the default.
std::optional<mode_t> entry_mode(const zip::Entry& entry) {
    // Zero means the archive recorded no attributes, so the file keeps the mode it was created
    // with.
    if (entry.external_attributes == 0) return std::nullopt;
    std::uint32_t mode;
    if (const auto unix_mode = entry.unix_mode()) {
        mode = *unix_mode;
    } else {
        mode = entry.is_directory() ? 040775 : 0100664;
        // Clears the three write bits: a file's 0664 becomes 0444, a directory's 0775 becomes
        // 0555.
        if (entry.external_attributes & 0x01) mode &= ~0222u;  // MS-DOS read-only
    }
    // Drops the file type and the setuid, setgid and sticky bits: 0104755 becomes 0755.
    return static_cast<mode_t>(mode & 0777);
}

}  // namespace

void extract_zip(std::string_view archive, const fs::path& target) {
    // The archive stays in memory; the ZIP layer reads from a descriptor.
    UniqueFd memory(::memfd_create("visualvm.zip", MFD_CLOEXEC));
    if (!memory) {
        // Saved at once, because later calls may change errno.
        const int code = errno;
        throw Error(text::os_error(code), kind_of_errno(code));
    }
    if (const int e = paths::write_all(memory.get(), archive)) throw Error(text::os_error(e), kind_of_errno(e));
    const auto zip = zip::Archive::from_fd(memory.get());

    for (std::size_t i = 0; i < zip.size(); ++i) {
        const auto& entry = zip.entry(i);
        auto name = std::string_view(entry.name);
        // Some archives mark a directory only by the trailing slash, so either sign counts. The
        // slashes are then stripped: "bin/" becomes "bin", and a name made only of slashes becomes
        // empty and is skipped.
        const bool directory = entry.is_directory() || name.ends_with('/');
        while (name.ends_with('/')) name.remove_suffix(1);
        if (name.empty()) continue;
        const auto joined = paths::safe_join(target, name);
        if (!joined) {
            logger()->warn("Skipping archive entry {}: {}", text::quoted(std::string_view(entry.name)), joined.error());
            continue;
        }
        const fs::path& out = *joined;
        if (directory) {
            fs::create_directories(out);
        } else {
            // An archive need not list a directory before the files in it, so the parents are made
            // here.
            fs::create_directories(out.parent_path());
            // O_TRUNC replaces what an earlier unpacking left behind, and O_NOFOLLOW makes the
            // open fail if the last part of the path is a symbolic link.
            UniqueFd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666));
            if (!fd) throw os_failure("Failed to create", out, errno);
            zip.copy_to(i, fd.get());
        }
        // Set after the content is written, since the umask narrows the mode given to open and a
        // file that already existed ignores it.
        if (const auto mode = entry_mode(entry)) ::chmod(out.c_str(), *mode);
    }
}

boost::asio::awaitable<fs::path> ensure_visualvm() {
    const auto executable = visualvm_executable();
    std::error_code ec;
    // symlink_status looks at the path itself, so a symbolic link here counts as present whatever
    // it points to.
    if (fs::exists(fs::symlink_status(executable, ec))) co_return executable;

    // An archive that cannot be checked is never unpacked, let alone run.
    const auto expected = digest::normalize_hex(digest::Algorithm::Sha256, expected_visualvm_sha256());
    // Thrown before the origin is looked up or a request is made, so without a usable digest
    // nothing is downloaded.
    if (!expected) throw ProfilerError("VisualVM download is not configured in this build", ErrorKind::NotConfigured);
    std::string url;
    try {
        url = config::origins::require("visualvm") + std::string(kVisualVmArchivePath);
    } catch (const std::exception& e) {
        // Rethrown as ProfilerError, the type callers are told to expect, with the original
        // exception kept as its cause.
        throw ProfilerError(e.what(), std::current_exception());
    }

    logger()->info("Downloading VisualVM {}...", kVisualVmVersion);
    std::optional<net::StreamedResponse> response;
    // Named locals: g++ 12 destroys temporaries of a co_await expression twice.
    net::Request request{.url = url};
    const auto client = util::http::get_http_client();
    const auto timeout = util::http::configured_timeout();
    try {
        response = co_await util::http::open_within(client, std::move(request), timeout);
    } catch (const std::exception& e) {
        throw ProfilerError(fmt::format("Failed to download VisualVM: {}", e.what()), std::current_exception());
    }
    // No response and no exception means that the time limit ran out.
    if (!response) throw ProfilerError("Failed to download VisualVM: the operation timed out", ErrorKind::Timeout);
    if (response->status < 200 || response->status > 299)
        throw ProfilerError(fmt::format("VisualVM download failed: HTTP {}", net::status_text(response->status)),
                            ErrorKind::Http, response->status);
    std::string body;
    try {
        body = co_await response->body.read_all(kArchiveLimit);
    } catch (const std::exception& e) {
        throw ProfilerError(fmt::format("Failed to read VisualVM archive: {}", e.what()), std::current_exception());
    }
    const auto actual = digest::hash_hex(digest::Algorithm::Sha256, body);
    // The expected digest was normalized above so that this plain text comparison does not depend
    // on how it was spelled.
    if (actual != *expected)
        throw ProfilerError(
            fmt::format("VisualVM archive does not match its expected SHA-256 (expected {}, got {})", *expected, actual),
            ErrorKind::Unreadable);

    const auto dir = visualvm_dir();
    fs::create_directories(dir, ec);
    if (ec)
        throw ProfilerError(fmt::format("Failed to create tools directory: {}", text::os_error(ec)),
                            kind_of_errno(ec.value()));

    // The task stores its exception here, which keeps a bad archive apart from a task that could
    // not run. The references it captures stay valid because this coroutine's frame holds the
    // objects while it awaits the task.
    std::exception_ptr failure;
    auto extract = [&body, &dir, &failure] {
        try {
            extract_zip(body, dir);
        } catch (...) {
            failure = std::current_exception();
        }
    };
    try {
        co_await runtime::spawn_blocking(std::move(extract));
    } catch (const std::exception& e) {
        throw ProfilerError(fmt::format("Extraction task failed: {}", e.what()), std::current_exception());
    }
    if (failure) throw ProfilerError(fmt::format("Failed to extract VisualVM: {}", error_text(failure)), failure);

    // The executable gets 0755 whatever mode the archive recorded. If the archive did not contain
    // it, this only sets ec, and the check below reports the missing file.
    fs::permissions(executable, static_cast<fs::perms>(0755), fs::perm_options::replace, ec);
    if (!fs::exists(fs::symlink_status(executable, ec)))
        throw ProfilerError(
            fmt::format("VisualVM executable not found after extraction at {}", text::display(executable)),
            ErrorKind::File);
    logger()->info("VisualVM installed at {}", text::display(executable));
    co_return executable;
}

boost::asio::awaitable<void> launch_visualvm(std::uint32_t pid) {
    // Failures in here already are ProfilerErrors and pass through with their own text; the try
    // block below covers only starting the process.
    const auto executable = co_await ensure_visualvm();
    logger()->info("Launching VisualVM for PID {}", pid);
    try {
        auto child = process::Child::spawn({.program = executable.string(), .args = {"--openpid", std::to_string(pid)}});
        child.detach();
    } catch (const std::exception& e) {
        throw ProfilerError(fmt::format("Failed to launch VisualVM: {}", e.what()), std::current_exception());
    }
}

}  // namespace wrenfold::profiler
