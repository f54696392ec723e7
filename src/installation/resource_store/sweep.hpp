#pragma once

// Sweeping blobs nothing uses and the leftovers of blob writes cut short,
// the space statistics, and the legacy store.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "installation/resource_store/records.hpp"
#include "installation/resource_store/store.hpp"

namespace wrenfold::installation::resource_store {

// An unreferenced blob is deleted only once it is this old.
inline constexpr std::int64_t kSweepGraceSeconds = 900;

struct SweepReport {
    std::uint64_t reaped = 0;
    std::uint64_t reclaimed_bytes = 0;
    std::uint64_t uris_pruned = 0;

    static constexpr std::string_view json_name = "SweepReport";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&SweepReport::reaped>("reaped"), field<&SweepReport::reclaimed_bytes>("reclaimed_bytes"),
                          field<&SweepReport::uris_pruned>("uris_pruned")};
    }
};

// A store that cannot be swept: its index or content folder is a file
// failure, a failed reconcile keeps its cause's kind, and a download in
// flight (try again later) has none.
class SweepError : public Error {
  public:
    enum class Kind { Degraded, DownloadInFlight, ContentDirMissing, ReconcileFailed };
    static SweepError degraded();
    static SweepError download_in_flight();
    static SweepError content_dir_missing(const std::filesystem::path& dir);
    static SweepError reconcile_failed(const std::string& text, ErrorClass cause = {});
    Kind kind() const { return kind_; }

  private:
    SweepError(Kind kind, std::string text, ErrorClass c = {}) : Error(std::move(text), c), kind_(kind) {}
    Kind kind_;
};

struct ResourceStoreStats {
    std::uint64_t physical_bytes = 0;
    std::uint64_t logical_bytes = 0;
    std::uint64_t reclaimed_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t store_count = 0;
    std::uint64_t unlinkable_installations = 0;

    static constexpr std::string_view json_name = "ResourceStoreStats";
    static constexpr auto json_fields() {
        using json::field;
        using R = ResourceStoreStats;
        return std::tuple{field<&R::physical_bytes>("physical_bytes"), field<&R::logical_bytes>("logical_bytes"),
                          field<&R::reclaimed_bytes>("reclaimed_bytes"), field<&R::file_count>("file_count"),
                          field<&R::store_count>("store_count"),
                          field<&R::unlinkable_installations>("unlinkable_installations")};
    }
};

struct LegacyStoreInfo {
    std::string path;
    std::uint64_t bytes = 0;

    static constexpr std::string_view json_name = "LegacyStoreInfo";
    static constexpr auto json_fields() {
        using json::field;
        return std::tuple{field<&LegacyStoreInfo::path>("path"), field<&LegacyStoreInfo::bytes>("bytes")};
    }
};

// A content folder of an installation and the root of the store serving it.
struct ServedDir {
    std::filesystem::path dir;
    std::optional<std::filesystem::path> root;
};
// Every installation's three content folders with their stores, in order.
std::vector<std::vector<ServedDir>> served_dirs_of_installations();
// The content folders that `root` serves, out of `served`.
std::vector<std::filesystem::path> linked_dirs_from(const std::vector<std::vector<ServedDir>>& served,
                                                    const std::filesystem::path& root);

// Removes the temporaries of blob writes cut short (is_store_temporary names,
// in the domain folders of the store at `root` and their two-character
// folders) whose status changed at least kSweepGraceSeconds before `now`
// and that no writer holds locked; anything else is left. Gives the number
// removed. Never fails.
std::uint64_t remove_stale_temporaries(const std::filesystem::path& root, std::chrono::system_clock::time_point now);

// Reconciles the store's content folders, then deletes the blobs nothing
// refers to that are at least kSweepGraceSeconds old, and the stale
// temporaries. Throws SweepError.
SweepReport sweep_one_store(Store& store, bool download_in_flight);
// Sweeps every known store; failures are logged.
void sweep_all_stores_best_effort(bool download_in_flight);
// remove_stale_temporaries in every known store root that exists. Blocking;
// never fails.
void remove_stale_temporaries_everywhere();
// The start-up step: remove_stale_temporaries_everywhere off the runtime threads.
boost::asio::awaitable<void> sweep_stale_temporaries();

// Starts sweep_all_stores_best_effort on the blocking pool without waiting,
// told whether the cancellation registry holds a running operation now;
// `failure` (with one "{}") logs a failure of the task itself.
void start_background_sweep(std::string failure);

// The command bodies.
SweepReport sweep_resource_store(bool download_in_flight);
ResourceStoreStats get_resource_store_stats();
std::optional<LegacyStoreInfo> get_legacy_store_info();
void delete_legacy_store();

// The legacy store: "store" in the launcher folder.
std::filesystem::path legacy_store_dir();
// Moves the legacy store to the primary root once, when that does not exist yet.
void migrate_legacy_store();

}  // namespace wrenfold::installation::resource_store
