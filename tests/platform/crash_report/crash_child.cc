// The crashing program of the crash-report test: starts crash reporting for
// the endpoint and release it is given, then dies of an exception that a
// second thread does not catch.
//
//   wrenfold_crash_child ENDPOINT RELEASE

#include <stdexcept>
#include <thread>

#include "platform/crash_report/client.hpp"

int main(int argc, char** argv) {
    if (argc != 3) return 2;
    wrenfold::crash_report::Options options;
    options.endpoint = argv[1];
    options.release = argv[2];
    auto guard = wrenfold::crash_report::init(options);
    std::thread([] { throw std::runtime_error("boom with access_token=abc123"); }).join();
    return 0;  // not reached: the exception ends the process
}
