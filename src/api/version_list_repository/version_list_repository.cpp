/*
 * Publishes the catalogue as one shared, immutable object and answers queries from it. Each query
 * takes its own reference first, so a publication halfway through neither changes nor frees what
 * it reads. Queries go through require_repository(), which throws while nothing is published. The
 * encoded game version list sits in a second guarded slot and is matched to its catalogue by
 * pointer.
 */
#include "api/version_list_repository/version_list_repository.hpp"

#include <algorithm>
#include <unordered_set>

#include "api/version_list_repository/startup.hpp"
#include "platform/sync/guarded.hpp"
#include "platform/text.hpp"
#include "util/http/api_error.hpp"

namespace wrenfold::api::version_list_repository {

RepositoryError RepositoryError::message(std::string text, ErrorClass c) {
    // Quoted before `text` is moved from in the next statement.
    auto debug = text::quoted(std::string_view(text));
    return RepositoryError(std::move(text), std::move(debug), c);
}

// Rethrows to pick the form by type, so `error` must not be null. The std::exception handler stays
// behind the specific ones: it knows only what() and would lose their debug form.
std::string debug_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const util::http::ApiError& e) {
        return e.debug();
    } catch (const RepositoryError& e) {
        return e.debug();
    } catch (const std::exception& e) {
        return text::quoted(std::string_view(e.what()));
    } catch (...) {
        return "unknown error";
    }
}

// ---- publication and reads -----------------------------------------------------

namespace {

// The encoded game version list of one published catalogue.
struct EncodedVersions {
    // Owning the catalogue keeps its address from being reused, so an equal pointer really means
    // the same catalogue.
    std::shared_ptr<const VersionsRepository> repository;
    std::shared_ptr<const std::string> json;
};

sync::Guarded<EncodedVersions> encoded_versions;

// Encodes outside the lock. Two first callers may both encode; their texts are equal and the later
// store stays.
std::shared_ptr<const std::string> encode_versions(const std::shared_ptr<const VersionsRepository>& repo) {
    auto text = std::make_shared<const std::string>(json::to_text(repo->minecraft_versions.versions));
    *encoded_versions.lock() = {repo, text};
    return text;
}

}  // namespace

void set_version_repository(VersionsRepository repository) {
    std::shared_ptr<const VersionsRepository> fresh =
        std::make_shared<const VersionsRepository>(std::move(repository));
    // Only the reference is swapped under the lock; the previous catalogue is
    // let go of afterwards, outside it.
    VERSION_REPOSITORY.with([&](std::shared_ptr<const VersionsRepository>& slot) { slot.swap(fresh); });
}

std::shared_ptr<const VersionsRepository> current_repository() {
    return VERSION_REPOSITORY.copy();
}

std::shared_ptr<const VersionsRepository> require_repository() {
    auto repo = current_repository();
    // Never returns, so callers get a non-null pointer.
    if (!repo) catalogue_missing();
    return repo;
}

std::vector<Version> get_minecraft_versions() {
    return require_repository()->minecraft_versions.versions;
}

std::shared_ptr<const std::string> get_minecraft_versions_json() {
    const auto repo = require_repository();
    {
        // The lock ends with this block, because encode_versions() takes it again.
        const auto encoded = encoded_versions.lock();
        if (encoded->repository == repo) return encoded->json;
    }
    // The first answer of this catalogue; a later publication replaces it.
    return encode_versions(repo);
}

std::optional<Version> get_minecraft_version(std::string_view id) {
    const auto repo = require_repository();
    for (const auto& v : repo->minecraft_versions.versions)
        if (v.id == id) return v;
    return std::nullopt;
}

std::string get_minecraft_latest_version() {
    return require_repository()->minecraft_versions.latest.release;
}

ModloaderSupport modloader_support(const VersionsRepository& repo) {
    ModloaderSupport out;
    for (const auto& f : repo.forge_versions)
        if (!f.all_versions.empty()) out.forge.push_back(f.minecraft_version);
    for (const auto& f : repo.fabric_versions) out.fabric.push_back(f.version);

    // Each game version once, in the order of its first build.
    std::unordered_set<std::string_view> seen, seen_forge;
    // The sets hold views into `repo`, which outlives them. Builds for 1.20.1, 1.20.1, 1.19.4 give
    // 1.20.1, 1.19.4.
    for (const auto& o : repo.optifine_versions) {
        if (seen.insert(o.mcversion).second) out.optifine.push_back(o.mcversion);
        // The Forge test comes first: a build without Forge must not mark its game version as
        // seen, or a later build with it would be dropped.
        if (names_forge_build(o) && seen_forge.insert(o.mcversion).second)
            out.optifine_forge.push_back(o.mcversion);
    }

    // Follows the order of Mojang's list; versions without a NeoForge prefix are skipped.
    for (const auto& v : repo.minecraft_versions.versions) {
        const auto prefix = neoforge_prefix_for_mc(v.id);
        if (!prefix) continue;
        const bool any = std::any_of(repo.neoforge_versions.begin(), repo.neoforge_versions.end(),
                                     [&](const std::string& n) { return n.starts_with(*prefix); });
        if (any) out.neoforge.push_back(v.id);
    }
    return out;
}

ModloaderSupport get_modloader_support() {
    return modloader_support(*require_repository());
}

}  // namespace wrenfold::api::version_list_repository
