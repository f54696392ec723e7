/*
 * Talks to the skins service: reads profiles, uploads or deletes the account's skin and cape, and
 * puts on a saved skin with its cape. Calls for the account take the token first, build the
 * request through service_request and decode the answer into a SkinProfile. After a successful
 * change forget_player drops the cached pictures, which would otherwise still show the old look.
 * Reads and deletions go through repeatable(), while uploads keep service_request's single
 * attempt.
 */
#include "skins/service.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "api/skin/head.hpp"
#include "api/skin/skin.hpp"
#include "config/origins.hpp"
#include "platform/log.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "platform/text.hpp"
#include "platform/unicode/unicode.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "profile/wrenfold_profile.hpp"
#include "skins/game_session.hpp"

namespace wrenfold::skins {

namespace fs = std::filesystem;
using util::http::ApiRequest;
using util::http::MultipartForm;
using util::http::RetryPolicy;

namespace {

auto logger() {
    static const auto l = log::get("skins");
    return l;
}

// Reads and deletions may be repeated safely.
ApiRequest repeatable(ApiRequest request) {
    request.retry = RetryPolicy::remote_read();
    return request;
}

// The file's size, or nothing when its metadata cannot be read.
std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Turns a failed read into nullopt, which read_texture answers with kFileUnreadable.
std::optional<std::string> read_whole(const std::string& path) {
    try {
        return paths::read_file(path);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void forget_player(const SkinProfile& profile) {
    // Cache files exist only under plain identifiers; another id names none.
    if (api::skin::is_plain_identifier(profile.id)) api::skin::forget_cached_textures(profile.id, std::nullopt);
}

// What differs between a skin and a cape upload. The views point at string literals, and upload()
// holds a reference to the record across its awaits, so a record must have static storage like the
// two below.
struct Upload {
    std::string_view file_name;
    std::string_view path;
    std::string_view label;
    std::string_view what;  // in the warning
};

constexpr Upload kSkinUpload{"skin.png", "me/skin", "skins: upload skin", "skin"};
constexpr Upload kCapeUpload{"cape.png", "me/cape", "skins: upload cape", "cape"};

awaitable<SkinProfile> upload(const Upload& kind, std::string path, std::optional<std::string> model) {
    // Token and file come before the try block, so their errors reach the caller without the
    // warning below.
    const std::string bearer = co_await token();
    const std::string bytes = co_await read_texture(std::move(path));
    MultipartForm form;
    // A cape is passed without a model, and its form then holds just the file.
    if (model) form = std::move(form).text("model", std::move(*model));
    form = std::move(form).file("file", bytes, std::string(kind.file_name), "image/png");
    std::optional<SkinProfile> uploaded;
    // Kept so that the failure can be logged outside the handler and rethrown unchanged, with its
    // type intact for the caller.
    std::exception_ptr failure;
    try {
        auto request = service_request("POST", kind.path, std::string(kind.label), bearer).multipart(std::move(form));
        uploaded = co_await std::move(request).json<SkinProfile>();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        logger()->warn("skins: uploading the {} failed: {}", kind.what, error_text(failure));
        std::rethrow_exception(failure);
    }
    // The id is taken from the service's answer, since nothing else here tells which player the
    // token belongs to.
    forget_player(*uploaded);
    co_return std::move(*uploaded);
}

// `path` is a view used after the first await, so callers must pass text that outlives the
// coroutine; both pass literals.
awaitable<SkinProfile> reset(std::string_view path, std::string label) {
    const std::string bearer = co_await token();
    ApiRequest request = repeatable(service_request("DELETE", path, std::move(label), bearer));
    SkinProfile profile = co_await std::move(request).json<SkinProfile>();
    forget_player(profile);
    co_return profile;
}

}  // namespace

std::string service_base_url() {
    std::string base = skins_api_url();
    if (base.empty()) throw config::origins::NotConfigured("skins");
    return base;
}

ApiRequest service_request(std::string method, std::string_view path, std::string label, std::string token) {
    // service_base_url() may throw NotConfigured here, before a request exists.
    ApiRequest request =
        ApiRequest(std::move(method), fmt::format("{}/public/skins/{}", service_base_url(), path)).bearer(std::move(token));
    request.context = std::move(label);
    return request;
}

awaitable<std::string> token() {
    auto found = co_await profile::wrenfold_profile::access_token();
    if (!found) throw Error(std::string(kSignInRequired));
    co_return std::move(*found);
}

awaitable<std::string> read_texture(std::string path) {
    auto measure = [path] { return file_size(path); };
    // The size is checked before the read, so that a file that is too large is not loaded into
    // memory. 524288 bytes still pass, 524289 throw kTooLarge.
    const std::optional<std::uint64_t> size = co_await runtime::spawn_blocking(std::move(measure));
    if (!size) throw Error(std::string(kFileUnreadable));
    if (*size > kMaxTextureBytes) throw Error(std::string(kTooLarge));
    auto read = [path] { return read_whole(path); };
    std::optional<std::string> bytes = co_await runtime::spawn_blocking(std::move(read));
    if (!bytes) throw Error(std::string(kFileUnreadable));
    co_return std::move(*bytes);
}

awaitable<std::optional<SkinProfile>> get_player_skin(std::string id) {
    if (unicode::trim(id).empty()) co_return std::nullopt;
    // Asks for the token directly instead of through token(), because being signed out is an
    // ordinary "no skin" here and not an error.
    const auto bearer = co_await profile::wrenfold_profile::access_token();
    if (!bearer) co_return std::nullopt;
    std::optional<SkinProfile> profile;
    std::exception_ptr failure;
    // Building the request is inside the try as well, because a missing base URL throws there.
    try {
        // One encoded segment, so that no id can send the token to another path.
        auto request = repeatable(service_request("GET", text::path_segment(id), "skins: player skin", *bearer));
        profile = co_await std::move(request).json<SkinProfile>();
    } catch (...) {
        failure = std::current_exception();
    }
    // `profile` is still empty after a failure, so the caller gets nullopt.
    if (failure) logger()->warn("skins: could not read the skin of {}: {}", id, error_text(failure));
    co_return profile;
}

awaitable<std::optional<SkinProfile>> get_my_skin() {
    const auto bearer = co_await profile::wrenfold_profile::access_token();
    if (!bearer) co_return std::nullopt;
    ApiRequest request = repeatable(service_request("GET", "me", "skins: profile", *bearer));
    co_return co_await std::move(request).json<SkinProfile>();
}

awaitable<SkinProfile> upload_skin(std::string path, std::string model) {
    return upload(kSkinUpload, std::move(path), std::move(model));
}

awaitable<SkinProfile> upload_cape(std::string path) {
    return upload(kCapeUpload, std::move(path), std::nullopt);
}

awaitable<SkinProfile> reset_skin() {
    return reset("me/skin", "skins: reset skin");
}

awaitable<SkinProfile> reset_cape() {
    return reset("me/cape", "skins: reset cape");
}

// Skin first, then cape. A failed skin upload leaves by exception with the cape untouched; once
// the skin is on, a failed cape step is reported in the result instead of thrown.
awaitable<AppliedSkin> apply_saved_skin_to_wrenfold(std::string id, std::string model) {
    const std::string skin_path = text::lossy_utf8(profile::skin_library::saved_skin_path(id).native());
    AppliedSkin applied;
    applied.profile = co_await upload_skin(skin_path, std::move(model));
    const fs::path cape_path = profile::skin_library::saved_cape_path(id);

    // With the error_code overload a path that cannot be checked counts as "no cape" instead of
    // throwing after the skin has already changed.
    std::error_code ec;
    const bool has_cape = fs::exists(cape_path, ec) && !ec;
    // No saved cape and none on the account: there is nothing to remove, so the DELETE is spared.
    if (!has_cape && !applied.profile.cape_url) co_return applied;

    std::optional<SkinProfile> after;
    std::exception_ptr failure;
    try {
        if (has_cape)
            after = co_await upload_cape(text::lossy_utf8(cape_path.native()));
        else
            after = co_await reset_cape();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) {
        // The cape step's answer is the newer profile and replaces the one from the skin upload.
        applied.profile = std::move(*after);
        co_return applied;
    }
    const std::string reason = error_text(failure);
    logger()->warn("skins: the cape of {} did not go on: {}", id, reason);
    // The cause is told by a code inside the error text. A text containing
    // CAPE_REQUIRES_SUBSCRIPTION gives kCapeSubscription; another one, such as that of a cape file
    // that is too large, gives kCapeFailed.
    applied.cape_error =
        std::string(reason.find("CAPE_REQUIRES_SUBSCRIPTION") != std::string::npos ? kCapeSubscription : kCapeFailed);
    co_return applied;
}

}  // namespace wrenfold::skins
