/*
 * Connects the page's skin commands to the library in skin_library.hpp. Handlers that only touch
 * the disk are registered as blocking work, while the download is a coroutine that fetches first
 * and then hands the disk part to a blocking worker. Pictures from a local file and from a URL end
 * in the same store_skin(), so both meet the same checks. Failures leave the handlers as
 * exceptions.
 */
#include "profile/skin_library/commands.hpp"

#include "ipc/command.hpp"
#include "platform/net/status.hpp"
#include "platform/net/url.hpp"
#include "platform/paths/read_file.hpp"
#include "platform/runtime/blocking.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "util/http/client.hpp"

namespace wrenfold::profile::skin_library {

namespace {

using ipc::Arg;

// The path functions have already refused an id with a separator before this reads the file. The
// bytes are copied one by one into unsigned form, as ipc::Bytes wants.
ipc::Bytes file_bytes(const std::filesystem::path& path) {
    const std::string bytes = paths::read_file(path);
    return ipc::Bytes{std::vector<std::uint8_t>(bytes.begin(), bytes.end())};
}

SavedSkin save_from_file(const std::string& name, const std::string& variant, const std::string& file_path) {
    return store_skin(name, variant, paths::read_file(file_path));
}

// One plain GET with the shared client's own settings: no retry, no time-out of its own.
boost::asio::awaitable<SavedSkin> save_from_url(std::string name, std::string variant, std::string url) {
    const auto client = util::http::get_http_client();
    net::Request request;
    // A copy, not a move: the error below still needs `url` to name the host.
    request.url = url;
    const net::Response response = co_await client.send(std::move(request));
    // The text stays the status alone; the server it came from goes beside it.
    if (response.status < 200 || response.status > 299)
        throw Error(
            "HTTP " + net::status_text(response.status),
            ErrorClass{ErrorKind::Http, static_cast<std::uint16_t>(response.status), net::host_of(url)});
    // store_skin() takes views, so the closure owns the strings behind them for the whole call. A
    // 204 answer passes the status test above, but its empty body then fails the PNG check.
    auto store = [name = std::move(name), variant = std::move(variant), body = std::move(response.body)] {
        return store_skin(name, variant, body);
    };
    // Decoding, file writes and the wait for index_lock() all block, so they run away from the
    // coroutine's own thread.
    co_return co_await runtime::spawn_blocking(std::move(store));
}

}  // namespace

// The Arg names follow the order of the handler's parameters. Nearly all are strings, so two
// swapped names would still compile and would mix up the values.
void register_commands(ipc::CommandTable& table) {
    table.blocking("get_saved_skins", [] { return load_index(); });
    table.blocking(
        "read_saved_skin", [](const std::string& id) { return file_bytes(saved_skin_path(id)); }, Arg<std::string>{"id"});
    table.blocking(
        "read_saved_skin_cape", [](const std::string& id) { return file_bytes(saved_cape_path(id)); },
        Arg<std::string>{"id"});
    table.blocking("save_skin_from_file", &save_from_file, Arg<std::string>{"name"}, Arg<std::string>{"variant"},
                   Arg<std::string>{"filePath"});
    table.task("save_skin_from_url", &save_from_url, Arg<std::string>{"name"}, Arg<std::string>{"variant"},
               Arg<std::string>{"url"});
    table.blocking("replace_saved_skin", &replace_saved_skin, Arg<std::string>{"id"}, Arg<std::string>{"filePath"});
    table.blocking("set_saved_skin_cape", &set_saved_skin_cape, Arg<std::string>{"id"}, Arg<std::string>{"filePath"});
    // remove_cape_file() returns quietly on a bad id, so the path is built first for its exception
    // alone; the page then gets an error instead of a false success.
    table.blocking(
        "clear_saved_skin_cape",
        [](const std::string& id) {
            saved_cape_path(id);  // refuses an id that could reach outside the library
            remove_cape_file(id);
        },
        Arg<std::string>{"id"});
    table.blocking("update_saved_skin", &update_saved_skin, Arg<std::string>{"id"}, Arg<std::string>{"name"},
                   Arg<std::string>{"variant"});
    table.blocking("duplicate_saved_skin", &duplicate_saved_skin, Arg<std::string>{"id"});
    table.blocking("delete_saved_skin", &delete_saved_skin, Arg<std::string>{"id"});
}

}  // namespace wrenfold::profile::skin_library
