#pragma once

// The Node relay fake (tests/support/node/relay.mjs, on
// @chainsafe/libp2p-yamux) as a child process: its JSON announcement lines
// are read from its standard output, its commands written to its standard
// input. Killed when dropped. Needs `npm ci --prefix tests/support/node`.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process/child.hpp"
#include "platform/unique_fd.hpp"

namespace wrenfold::testing::coop {

class NodeRelay {
  public:
    // `args`: the mode and its options, as relay.mjs documents them.
    explicit NodeRelay(std::vector<std::string> args);
    ~NodeRelay();

    // The next line it printed (without the line feed), or nothing once it
    // ended; waits at most `bound_seconds`.
    std::optional<std::string> line(int bound_seconds = 60);
    // A number of the first JSON line that holds `key` ("port", "ws_port").
    std::uint16_t port(const std::string& key);
    void command(const std::string& line);
    // Its exit code, after it ended by itself (within the bound).
    int wait(int bound_seconds = 120);

    // Whether the peers are installed; a test skips with this text otherwise.
    static bool installed();

  private:
    std::optional<process::Child> child_;
    std::unique_ptr<process::PipeReader> out_;
    UniqueFd in_;
    std::vector<std::string> seen_;
};

}  // namespace wrenfold::testing::coop
