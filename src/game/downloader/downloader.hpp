#pragma once

// What every game-file download shares: the per-file result record and the
// progress interface that downloads and installer steps report through.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "game/downloader/verify.hpp"
#include "platform/json/codec.hpp"

namespace wrenfold::game::downloader {

using verify::VerifyStatus;

// The record of one file of a batch. The path is held as its bytes alone: a
// batch keeps thousands of these, and a std::filesystem::path also keeps a
// list of its parts.
struct DownloadOutput {
    std::string path;
    // Of the last attempt; 200 when none was needed, 0 when no answer came.
    std::uint16_t status = 200;
    VerifyStatus verification = VerifyStatus::Unverified;

    bool operator==(const DownloadOutput&) const = default;
};

// "<path>: (verification: <word>) Status: <status>\n" ("Status: no
// response" for 0), the path as UTF-8 with invalid bytes replaced.
void download_result_to_fmt(std::string& sink, const DownloadOutput& output);
std::string to_string(const DownloadOutput& output);

// What the progress counts: items, bytes, archives, or nothing (an installer runs).
enum class DownloadPhase { Verifying, Downloading, Unpacking, Installing };

constexpr auto json_enum(DownloadPhase*) {
    return json::strict_enum<DownloadPhase>({{DownloadPhase::Verifying, "verifying"},
                                             {DownloadPhase::Downloading, "downloading"},
                                             {DownloadPhase::Unpacking, "unpacking"},
                                             {DownloadPhase::Installing, "installing"}});
}

// What holds a download while its bytes do not move: nothing, a server
// that has been silent a while, or a file about to be tried again.
enum class LinkState { Moving, Waiting, Retrying };

class Reporter {
  public:
    virtual ~Reporter() = default;
    // Retrying: the attempt about to be made, of how many.
    virtual void set_link(LinkState link, std::uint32_t attempt, std::uint32_t attempts) {
        (void)link;
        (void)attempt;
        (void)attempts;
    }
    virtual void set_phase(DownloadPhase phase, std::uint64_t max) = 0;
    virtual void set_item(std::string_view item) = 0;
    virtual void progress(std::uint64_t amount) = 0;
    virtual void add_max(std::uint64_t amount) = 0;
    virtual void rewind(std::uint64_t amount) = 0;
    virtual void done() = 0;
};

// One reporter shared by every download of a launch. Each call holds the lock
// for that one call; no call suspends, so a plain mutex serves (the progress
// of a body arrives in a synchronous callback). The lock is taken before the
// main window's.
class LockedReporter {
  public:
    explicit LockedReporter(std::unique_ptr<Reporter> reporter) : reporter_(std::move(reporter)) {}

    template <class F>
    decltype(auto) with(F&& f) {
        std::lock_guard guard(mutex_);
        return std::forward<F>(f)(*reporter_);
    }

  private:
    std::mutex mutex_;
    std::unique_ptr<Reporter> reporter_;
};

using SharedReporter = std::shared_ptr<LockedReporter>;

template <class R, class... Args>
SharedReporter make_reporter(Args&&... args) {
    return std::make_shared<LockedReporter>(std::make_unique<R>(std::forward<Args>(args)...));
}

}  // namespace wrenfold::game::downloader
