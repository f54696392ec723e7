#include "support/coop/node_relay.hpp"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <stdexcept>


#include "platform/runtime/task.hpp"
#include "platform/runtime/timeout.hpp"

namespace wrenfold::testing::coop {

namespace {

const std::filesystem::path kPeers = std::filesystem::path(WRENFOLD_TEST_SUPPORT_DIR) / "node";

}  // namespace

bool NodeRelay::installed() {
    return std::filesystem::exists(kPeers / "node_modules" / "libp2p-yamux-7") &&
           std::filesystem::exists(kPeers / "node_modules" / "ws");
}

NodeRelay::NodeRelay(std::vector<std::string> args) {
    process::Command command{.program = "node", .args = {(kPeers / "relay.mjs").string()}};
    for (auto& a : args) command.args.push_back(std::move(a));
    child_.emplace(process::Child::spawn(
        command, {.in = process::Stdio::Pipe, .out = process::Stdio::Pipe, .err = process::Stdio::Inherit, .kill_on_drop = true}));
    in_ = child_->take_stdin();
    out_ = std::make_unique<process::PipeReader>(child_->take_stdout());
}

NodeRelay::~NodeRelay() {
    if (child_) child_->kill();
}

std::optional<std::string> NodeRelay::line(int bound_seconds) {
    auto read = [this]() -> boost::asio::awaitable<std::optional<std::string>> { co_return co_await out_->read_line(); };
    auto text = runtime::spawn(runtime::with_timeout(read(), std::chrono::seconds(bound_seconds))).wait();
    if (text && !text->empty() && text->back() == '\n') text->pop_back();
    return text;
}

std::uint16_t NodeRelay::port(const std::string& key) {
    const auto in = [&](const std::string& text) -> std::optional<std::uint16_t> {
        const auto at = text.find("\"" + key + "\":");
        if (at == std::string::npos) return std::nullopt;
        return static_cast<std::uint16_t>(std::stoul(text.substr(at + key.size() + 3)));
    };
    // One announcement may hold several ports.
    for (const auto& text : seen_)
        if (auto p = in(text)) return *p;
    while (auto text = line()) {
        seen_.push_back(*text);
        if (auto p = in(*text)) return *p;
    }
    throw std::runtime_error("the relay ended before announcing " + key);
}

void NodeRelay::command(const std::string& line) {
    const std::string text = line + "\n";
    if (::write(in_.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        throw std::runtime_error("the relay does not take commands");
}

int NodeRelay::wait(int bound_seconds) {
    auto status = runtime::spawn(runtime::with_timeout(child_->wait(), std::chrono::seconds(bound_seconds))).wait();
    return status.shell_code();
}

}  // namespace wrenfold::testing::coop
