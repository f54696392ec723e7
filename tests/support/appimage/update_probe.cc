// The program inside the self-update test's AppImages: a stand-in for the
// launcher that updates the AppImage it runs from with the launcher's own
// updater, so the test needs no window.
//
//   update_probe VERSION version   prints VERSION
//   update_probe VERSION update    checks WRENFOLD_TEST_UPDATE_ENDPOINT, then
//                                  downloads, verifies (against the minisign
//                                  key WRENFOLD_TEST_UPDATE_KEY) and installs
//                                  what it offers over $APPIMAGE
//
// "update" prints "updated to V", "no update", or "error KIND: TEXT" (and
// exits 1).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task.hpp"
#include "updater_support/updater.hpp"

namespace {

using namespace wrenfold;
using namespace wrenfold::updater_support;

boost::asio::awaitable<std::string> update(std::string version) {
    const char* endpoint = std::getenv("WRENFOLD_TEST_UPDATE_ENDPOINT");
    const char* key = std::getenv("WRENFOLD_TEST_UPDATE_KEY");
    const Updater updater = UpdaterBuilder(std::move(version), key ? key : "")
                                .endpoints({endpoint ? endpoint : ""})
                                .build();
    const auto offer = co_await updater.check();
    if (!offer) co_return "no update";
    co_await offer->download_and_install([](std::size_t, std::optional<std::uint64_t>) {}, [] {});
    co_return "updated to " + offer->version();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    if (std::strcmp(argv[2], "version") == 0) {
        std::printf("%s\n", argv[1]);
        return 0;
    }
    if (std::strcmp(argv[2], "update") != 0) return 2;
    runtime::start();
    int status = 0;
    try {
        std::printf("%s\n", runtime::spawn(update(argv[1])).wait().c_str());
    } catch (const std::exception& e) {
        std::printf("error %s: %s\n", std::string(kind_name(classify(std::current_exception()).kind)).c_str(),
                    e.what());
        status = 1;
    }
    std::fflush(stdout);
    runtime::stop();
    return status;
}
