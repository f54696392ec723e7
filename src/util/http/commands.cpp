#include "util/http/commands.hpp"

#include "util/http/pastebin.hpp"

namespace wrenfold::util::http {

void register_commands(ipc::CommandTable& t) {
    t.task("upload_logs_to_pastebin", &upload_logs_to_pastebin, ipc::Arg<std::string>{"content"});
}

}  // namespace wrenfold::util::http
