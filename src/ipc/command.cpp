/*
 * Backs the command table's templates with argument lookup, error answers, and the registration
 * and search of commands. A nullptr from find_argument becomes a missing-argument error or an
 * empty optional in decode. add and find rely on the same sort order, so their two comparisons
 * must change together.
 */
#include "ipc/command.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

#include "platform/error_subject.hpp"
#include "platform/runtime/task.hpp"

namespace wrenfold::ipc {

void missing_argument(std::string_view command, std::string_view key) {
    throw Error(fmt::format("missing required argument `{}` for command `{}`", key, command), ErrorKind::Invalid);
}

void invalid_argument(std::string_view command, std::string_view key, const json::Error& e) {
    throw Error(fmt::format("invalid args `{}` for command `{}`: {}", key, command, e.what()), ErrorKind::Invalid);
}

const json::Value* find_argument(const Invocation& inv, std::string_view key) {
    if (!inv.args)
        throw Error(fmt::format("command `{}` takes JSON arguments, not a byte body", inv.name), ErrorKind::Invalid);
    // Arguments that are JSON but no object count as having no keys: optional ones come out empty,
    // required ones are reported missing.
    if (!inv.args->is_object()) return nullptr;
    return inv.args->find(key);
}

void answer_error(Responder& r, const std::exception_ptr& error) {
    r.err_json(json::Writer::quote(error_text(error)), classify(error), subject_of(error));
}

void CommandTable::spawn_task(boost::asio::awaitable<void> body) {
    runtime::spawn(std::move(body)).detach();
}

void CommandTable::add(Command c) {
    c.after_start = after_start_;
    if (find(c.name)) throw std::logic_error(fmt::format("command {} registered twice", c.name));
    // Kept sorted by length, then content, for an allocation-free lookup.
    const auto less = [](const Command& a, const Command& b) {
        // Length decides first: "zoo" sorts before "alpha" because 3 < 5.
        return a.name.size() != b.name.size() ? a.name.size() < b.name.size() : a.name < b.name;
    };
    // Inserting shifts or reallocates entries, so a pointer from find holds only until the next
    // add.
    commands_.insert(std::upper_bound(commands_.begin(), commands_.end(), c, less), std::move(c));
}

const Command* CommandTable::find(std::string_view name) const {
    const auto it =
        std::lower_bound(commands_.begin(), commands_.end(), name, [](const Command& c, std::string_view n) {
            return c.name.size() != n.size() ? c.name.size() < n.size() : c.name < n;
        });
    // The search stops at the first entry not below the name, which may be a different command.
    return it != commands_.end() && it->name == name ? &*it : nullptr;
}

std::string no_such_command(std::string_view name) {
    return fmt::format("no such command `{}`", name);
}

}  // namespace wrenfold::ipc
