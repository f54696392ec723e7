#pragma once

// Inside the client: one hop of a request as a libcurl transfer on the
// transfer thread. Only client.cpp uses this.

#include <memory>
#include <string>

#include "platform/net/client.hpp"
#include "platform/net/download.hpp"

namespace wrenfold::net::detail {

// One request without redirect handling; the whole body.
awaitable<Response> fetch(const ClientConfig& config, const Request& request);

// One request without redirect handling; completes with the response head.
awaitable<StreamedResponse> open(const ClientConfig& config, const Request& request);

// The failure of a body past `limit`.
Error too_large(std::string_view url, std::uint16_t status, std::uint64_t limit);

// The address the transfer was sent to, without user info.
std::string shown_url(const std::shared_ptr<Transfer>& transfer);
std::uint16_t status_of(const std::shared_ptr<Transfer>& transfer);

awaitable<std::string> next_piece(const std::shared_ptr<Transfer>& transfer);

// Stops the transfer; pending operations complete with operation_aborted.
void abandon(const std::shared_ptr<Transfer>& transfer);

// The jobs through their sinks on the transfer thread; see Client::download_all.
awaitable<void> download_all(std::shared_ptr<const ClientConfig> config, DownloadList jobs, std::size_t parallel);

// The request of the next hop of `current`, or nothing when `status` ends
// the exchange. Throws net::Error for a redirect that is refused.
std::optional<Request> follow_redirect(const ClientConfig& config, Request& current, std::uint16_t status,
                                       const Headers& headers, int hops);

const Proxy* choose_proxy(const ClientConfig& config, const Url& url);

// How many completions the transfer thread dropped because the runtime of
// the coroutine awaiting them had been stopped (its io_context is gone).
std::uint64_t completions_dropped();

}  // namespace wrenfold::net::detail
