/*
 * Finds, checks and installs a newer launcher. The builder validates its inputs once and puts them
 * in a shared config, which the Updater and each Update it returns hold together. check() asks the
 * endpoints in turn, compares versions and accepts an offer when its signed comment names the same
 * version. download_and_install() later checks the downloaded file itself against the same key, so
 * both steps are needed: the first ties the offer to a version, the second ties the file to the
 * signature.
 */
#include "updater_support/updater.hpp"

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/desktop/appimage.hpp"
#include "platform/download/download.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/runtime/timeout.hpp"
#include "platform/text.hpp"
#include "updater_support/minisign.hpp"

namespace wrenfold::updater_support {

namespace fs = std::filesystem;
using boost::asio::awaitable;

// Filled in by build() and then shared, so an Update can still use the key and the client after
// its Updater is gone.
struct UpdaterConfig {
    std::string current_version;
    minisign::PublicKey key;
    std::vector<std::string> endpoints;
    net::Client client;
};

namespace {

#if defined(__x86_64__)
// Chosen when the program is compiled and sent to the endpoint in place of {{arch}}.
constexpr std::string_view kArch = "x86_64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "aarch64";
#elif defined(__i386__)
constexpr std::string_view kArch = "i686";
#else
constexpr std::string_view kArch = "unknown";
#endif

// Generous: a check is one small answer.
constexpr std::chrono::seconds kCheckTimeout{60};
// Used for the client that build() makes itself; a client handed to the builder keeps its own
// settings.
constexpr std::chrono::seconds kConnectTimeout{30};

// The endpoint's answer when an update is offered.
struct UpdateManifest {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    std::string url;
    // The text of a whole signature file, four lines. It is parsed at the check for the version it
    // names, and again at the install to verify the file.
    std::string signature;

    static constexpr std::string_view json_name = "UpdateManifest";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&UpdateManifest::version>("version").required(),
            json::field<&UpdateManifest::notes>("notes"),
            json::field<&UpdateManifest::pub_date>("pub_date"),
            json::field<&UpdateManifest::url>("url").required(),
            json::field<&UpdateManifest::signature>("signature").required(),
        };
    }
};

// ---- versions ----------------------------------------------------------------

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    // These views point into the text given to parse_version, which must outlive the Version.
    std::vector<std::string_view> pre;  // dot-separated identifiers
};

bool is_numeric(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool valid_identifier(std::string_view s) {
    return !s.empty() &&
           s.find_first_not_of("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz-") ==
               std::string_view::npos;
}

using text::split;

// Accepts three numbers, an optional pre-release and optional build metadata. "2.1.0-beta.3+x-1"
// gives 2, 1, 0 and the identifiers "beta" and "3"; "x-1" is checked and then dropped. "1.2",
// "v1.2.3" and "01.2.3" are refused.
Version parse_version(std::string_view text) {
    const auto invalid = [&] {
        return UpdaterError(fmt::format("{} is not a valid version", text::quoted(text)), ErrorKind::Invalid);
    };
    std::string_view s = text;
    // The metadata has to go first because it may contain a dash: in "1.2.3+a-b" the search for
    // "-" would otherwise find a pre-release that is not there.
    if (const auto plus = s.find('+'); plus != std::string_view::npos) {
        for (const auto id : split(s.substr(plus + 1), '.'))
            if (!valid_identifier(id)) throw invalid();
        s = s.substr(0, plus);
    }
    Version v;
    if (const auto dash = s.find('-'); dash != std::string_view::npos) {
        v.pre = split(s.substr(dash + 1), '.');
        // "0" and "0a" pass but "01" does not: compare_identifiers relies on numbers having no
        // leading zeros.
        for (const auto id : v.pre)
            if (!valid_identifier(id) || (is_numeric(id) && id.size() > 1 && id[0] == '0')) throw invalid();
        s = s.substr(0, dash);
    }
    const auto core = split(s, '.');
    if (core.size() != 3) throw invalid();
    std::uint64_t* out[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto n = core[i];
        if (!is_numeric(n) || (n.size() > 1 && n[0] == '0')) throw invalid();
        // The digits are already checked, so what can still fail is a number too large for 64
        // bits, such as 18446744073709551616. It is refused rather than wrapped.
        if (std::from_chars(n.data(), n.data() + n.size(), *out[i]).ec != std::errc{}) throw invalid();
    }
    return v;
}

// Numbers are compared by length and then as text, which needs no conversion and so cannot
// overflow: "9" is below "10" because it is shorter. A number ranks below an identifier with
// letters, and two of the latter compare by character code, so "alpha" is below "beta".
int compare_identifiers(std::string_view a, std::string_view b) {
    const bool na = is_numeric(a), nb = is_numeric(b);
    if (na && nb) {
        // No leading zeros: the longer number is the larger one.
        if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
        return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
    }
    if (na != nb) return na ? -1 : 1;
    const int c = a.compare(b);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// ---- the program file ------------------------------------------------------------

struct InstallTarget {
    fs::path path;  // symbolic links resolved: a link to the AppImage stays a link
    mode_t mode = 0;
};

// Makes blocking file system calls, so the coroutine below runs it through spawn_blocking. It
// throws unless the launcher runs from an AppImage given by an absolute path that leads to a
// regular file.
InstallTarget install_target() {
    const char* named = desktop::own_appimage();
    if (!named || !*named) throw UpdaterError("the launcher is not running from an AppImage", ErrorKind::Unsupported);
    const fs::path given(named);
    if (!given.is_absolute())
        throw UpdaterError(fmt::format("the AppImage path {} is not absolute", text::quoted(given)),
                           ErrorKind::Unsupported);
    std::error_code ec;
    fs::path real = fs::canonical(given, ec);
    if (ec)
        throw UpdaterError(fmt::format("cannot find the AppImage {}: {}", text::quoted(given), text::os_error(ec)),
                           kind_of_errno(ec.value()));
    struct stat st {};
    if (::stat(real.c_str(), &st) != 0) {
        const int code = errno;
        throw UpdaterError(fmt::format("cannot find the AppImage {}: {}", text::quoted(real), text::os_error(code)),
                           kind_of_errno(code));
    }
    if (!S_ISREG(st.st_mode))
        throw UpdaterError(fmt::format("the AppImage {} is not a regular file", text::quoted(real)), ErrorKind::File);
    // The mask keeps the permission bits with set-uid, set-gid and sticky, and drops the file
    // type: 0100755 becomes 0755.
    return {std::move(real), static_cast<mode_t>(st.st_mode & 07777)};
}

std::string with_placeholders(std::string_view endpoint, std::string_view current_version) {
    std::string out(endpoint);
    const auto fill = [&](std::string_view name, std::string_view value) {
        // The search goes on behind the inserted value, so a value that contains a placeholder is
        // not filled again and the loop ends.
        for (auto at = out.find(name); at != std::string::npos; at = out.find(name, at + value.size()))
            out.replace(at, name.size(), value);
    };
    fill("{{target}}", "linux");
    fill("{{arch}}", kArch);
    // Encoded because a version may hold a "+", which a query string would read as a space.
    fill("{{current_version}}", net::form_urlencode(current_version));
    return out;
}

// Takes the URL by value so that the coroutine owns it while suspended. The client is a reference
// and must live until the answer is there.
awaitable<net::Response> fetch(const net::Client& client, std::string url) {
    net::Request request;
    request.url = std::move(url);
    request.headers.push_back({"Accept", "application/json"});
    co_return co_await client.send(std::move(request));
}

// One request to one endpoint. An empty result means that the endpoint answered and has no update;
// failures of the request, the status or the parsing leave as UpdaterError, which lets check() go
// on to the next endpoint.
awaitable<std::optional<UpdateManifest>> ask(const UpdaterConfig& config, const std::string& endpoint) {
    net::Response response;
    try {
        response = co_await runtime::with_timeout(
            fetch(config.client, with_placeholders(endpoint, config.current_version)), kCheckTimeout);
    } catch (const runtime::TimeoutError&) {
        throw UpdaterError("the update endpoint did not answer in time", ErrorKind::Timeout);
    } catch (const net::Error& e) {
        throw UpdaterError(e.what(), std::current_exception());
    }
    // Handled before the body is parsed, because a 204 answer has none.
    if (response.status == 204) co_return std::nullopt;
    if (response.status < 200 || response.status > 299)
        throw UpdaterError(
            fmt::format("the update endpoint answered with status: {}", net::status_text(response.status)),
            ErrorKind::Http, response.status);
    try {
        co_return json::from_text<UpdateManifest>(response.body);
    } catch (const json::Error& e) {
        throw UpdaterError(fmt::format("the update endpoint's answer is not an update: {}", e.what()),
                           ErrorKind::Unreadable);
    }
}

// Throws unless the signature's trusted comment, which its key signed, names
// the offered version: the manifest alone is not signed, and would otherwise
// offer an older signed build under a newer number.
void require_signed_version(const UpdaterConfig& config, const UpdateManifest& manifest) {
    minisign::Signature signature;
    try {
        signature = minisign::Signature::parse(manifest.signature);
    } catch (const minisign::Error& e) {
        throw UpdaterError(e.what(), ErrorKind::Unreadable);
    }
    // The comment is proved before its version field is read below, so the comparison never rests
    // on an unsigned text. The program file is not involved yet.
    try {
        minisign::verify_trusted_comment(config.key, signature);
    } catch (const minisign::Error& e) {
        throw UpdaterError(fmt::format("the update's signature is not valid: {}", e.what()), e.error_class());
    }
    const auto named = minisign::comment_field(signature.trusted_comment, "version");
    if (!named) throw UpdaterError("the update's signature does not name its version", ErrorKind::Unreadable);
    // The two texts must be identical. "2.1.0+a" and "2.1.0" rank as equal in compare_versions but
    // do not match here.
    if (*named != manifest.version)
        throw UpdaterError(fmt::format("the update's signature is for version {}, not for the offered {}",
                                       text::quoted(*named), text::quoted(std::string_view(manifest.version))),
                           ErrorKind::Unreadable);
}

}  // namespace

// Returns -1, 0 or 1 and throws for an invalid version. Build metadata does not count. The order
// runs 2.1.0-beta.2, 2.1.0-beta.11, 2.1.0: the identifiers 2 and 11 compare as numbers, and the
// release comes last.
int compare_versions(std::string_view a, std::string_view b) {
    const Version x = parse_version(a), y = parse_version(b);
    for (const auto& [p, q] : {std::pair{x.major, y.major}, {x.minor, y.minor}, {x.patch, y.patch}})
        if (p != q) return p < q ? -1 : 1;
    // A pre-release ranks below its release.
    if (x.pre.empty() || y.pre.empty()) return x.pre.empty() == y.pre.empty() ? 0 : (x.pre.empty() ? 1 : -1);
    for (std::size_t i = 0; i < x.pre.size() && i < y.pre.size(); ++i)
        if (const int c = compare_identifiers(x.pre[i], y.pre[i]); c != 0) return c;
    // All shared identifiers are equal here, so the longer list ranks higher: "1.0.0-beta" is
    // below "1.0.0-beta.1".
    if (x.pre.size() == y.pre.size()) return 0;
    return x.pre.size() < y.pre.size() ? -1 : 1;
}

// ---- builder ------------------------------------------------------------------

UpdaterBuilder::UpdaterBuilder(std::string current_version, std::string public_key)
    : current_version_(std::move(current_version)), public_key_(std::move(public_key)) {}

// The URLs are parsed as given, with their placeholders unfilled, and the parsed form is dropped.
// The first one that does not parse throws before the stored list is replaced.
UpdaterBuilder UpdaterBuilder::endpoints(const std::vector<std::string>& urls) && {
    for (const auto& url : urls) {
        try {
            net::Url::parse(url);
        } catch (const net::Error& e) {
            throw UpdaterError(e.what(), ErrorKind::Invalid);
        }
    }
    endpoints_ = urls;
    return std::move(*this);
}

UpdaterBuilder UpdaterBuilder::client(net::Client client) && {
    client_ = std::move(client);
    return std::move(*this);
}

// Uses up the builder, since its members are moved into the config. Missing endpoints, a missing
// key and an unusable key are all reported as NotConfigured; an invalid running version is
// reported as Invalid.
Updater UpdaterBuilder::build() && {
    if (endpoints_.empty()) throw UpdaterError("no update endpoint is configured", ErrorKind::NotConfigured);
    if (public_key_.empty())
        throw UpdaterError("no update-signing public key is configured in this build", ErrorKind::NotConfigured);
    auto config = std::make_shared<UpdaterConfig>();
    try {
        config->key = minisign::PublicKey::parse(public_key_);
    } catch (const minisign::Error& e) {
        throw UpdaterError(fmt::format("the update-signing public key is unusable: {}", e.what()),
                           ErrorKind::NotConfigured);
    }
    // Validate the running version now, so a check never fails on our side.
    parse_version(current_version_);
    config->current_version = std::move(current_version_);
    config->endpoints = std::move(endpoints_);
    if (client_) {
        config->client = std::move(*client_);
    } else {
        try {
            config->client = net::ClientBuilder().connect_timeout(kConnectTimeout).build();
        } catch (const net::Error& e) {
            throw UpdaterError(e.what(), std::current_exception());
        }
    }
    return Updater(std::move(config));
}

// ---- check ----------------------------------------------------------------------

awaitable<std::optional<Update>> Updater::check() const {
    std::optional<UpdateManifest> manifest;
    // The first endpoint that answers ends the loop, even when its answer is that there is no
    // update. The others are there for failures, not for a second opinion.
    for (std::size_t i = 0; i < config_->endpoints.size(); ++i) {
        try {
            manifest = co_await ask(*config_, config_->endpoints[i]);
            break;
        } catch (const UpdaterError&) {
            // Errors of earlier endpoints are dropped; when all of them fail, the caller sees the
            // error of the last one.
            if (i + 1 == config_->endpoints.size()) throw;
        }
    }
    // With 2.0.8 running, an offer of 2.0.8 or 2.0.7 gives nothing, while 2.0.9-beta.1 and 2.0.9
    // go on. An offered version that does not parse throws here, after the loop, so no further
    // endpoint is asked.
    if (!manifest || compare_versions(manifest->version, config_->current_version) <= 0)
        co_return std::nullopt;
    // Comes before the Update is made, so an offer whose signature names another version never
    // reaches the caller.
    require_signed_version(*config_, *manifest);
    Update update;
    update.config_ = config_;
    update.version_ = std::move(manifest->version);
    update.current_version_ = config_->current_version;
    update.notes_ = std::move(manifest->notes);
    update.pub_date_ = std::move(manifest->pub_date);
    update.download_url_ = std::move(manifest->url);
    update.signature_ = std::move(manifest->signature);
    co_return update;
}

// ---- download and install -----------------------------------------------------------

awaitable<void> Update::download_and_install(ChunkCallback on_chunk, FinishCallback on_finish) const {
    // Done first, so that a launcher which cannot be replaced fails before anything is downloaded.
    const InstallTarget target = co_await runtime::spawn_blocking([] { return install_target(); });
    minisign::Signature signature;
    try {
        // Parsed before the download as well, so a malformed signature costs no transfer.
        signature = minisign::Signature::parse(signature_);
    } catch (const minisign::Error& e) {
        throw UpdaterError(e.what(), ErrorKind::Unreadable);
    }
    try {
        net::Url::parse(download_url_);
    } catch (const net::Error& e) {
        throw UpdaterError(e.what(), ErrorKind::Unreadable);
    }
    download::DownloadOptions options;
    // The new program is owner-only until it is verified, then takes the old file's mode.
    options.mode = target.mode;
    options.on_progress = std::move(on_chunk);
    const auto& key = config_->key;
    // The captured references point to locals and parameters of this coroutine, which stay alive
    // while it awaits the download. on_finish is called before the signature is checked, so it
    // does not mean that the update was accepted.
    options.check_file = [&key, &signature, &on_finish](const fs::path& file) {
        if (on_finish) on_finish();
        try {
            minisign::verify_file(key, signature, file);
        } catch (const minisign::Error& e) {
            throw UpdaterError(fmt::format("the update's signature is not valid: {}", e.what()), e.error_class());
        }
    };
    net::Request request;
    request.url = download_url_;
    try {
        // The resolved path is used, so the file behind a symbolic link is the target and not the
        // link.
        co_await download::download_into(config_->client, std::move(request), target.path, std::move(options));
    } catch (const download::DownloadError& e) {
        // A refused request keeps its HTTP status in the error; other download failures pass on
        // their own text.
        if (e.kind() == download::DownloadError::Kind::Status)
            throw UpdaterError(
                fmt::format("Download request failed with status: {}", net::status_text(e.status())),
                ErrorKind::Http, e.status());
        throw UpdaterError(e.what(), std::current_exception());
    }
}

}  // namespace wrenfold::updater_support
