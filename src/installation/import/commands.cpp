/*
 * Connects the page's import commands to the launcher layouts and the archive importer. Detection
 * and scanning are plain blocking calls, while the two imports are coroutines that go through
 * run_registered, which makes them cancellable under an operation id and moves the work to the
 * blocking pool. import_each carries a batch through one source and collects successes and
 * failures side by side, so that one bad instance does not stop the others.
 */
#include "installation/import/commands.hpp"

#include <algorithm>
#include <limits>

#include <boost/asio/awaitable.hpp>

#include "installation/import/archive.hpp"
#include "installation/import/progress.hpp"
#include "ipc/command.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "platform/log.hpp"
#include "platform/runtime/blocking.hpp"

namespace wrenfold::installation::import {

namespace fs = std::filesystem;
using boost::asio::awaitable;
using progress::Phase;

namespace {

const auto& logger() {
    static const auto log = log::get("installation::import");
    return log;
}

std::optional<fs::path> as_path(const std::optional<std::string>& root) {
    return root ? std::optional<fs::path>(fs::path(*root)) : std::nullopt;
}

// Runs an import on the blocking pool under its operation id. Errors of the
// import keep their text; anything else that ended the job is named as such.
template <class R, class F>
awaitable<R> run_registered(std::string operation_id, F work) {
    auto registration = cancellation::register_operation(operation_id);
    const cancellation::CancelWatch watch = registration.watch();
    std::exception_ptr failure;
    std::optional<R> result;
    auto job = [work = std::move(work), watch]() { return work(watch); };
    try {
        result.emplace(co_await runtime::spawn_blocking(std::move(job)));
    } catch (const Error&) {
        // Rethrown unchanged; the registration ends with its destructor on this way out.
        throw;
    } catch (...) {
        // Only stored here, so that the registration is released first and the wrapping below
        // happens outside the handler.
        failure = std::current_exception();
    }
    // Ends the registration before the outcome is handed back, not whenever the frame is
    // destroyed.
    registration.reset();
    if (failure) throw Error(fmt::format("Import task failed: {}", error_text(failure)), failure);
    co_return std::move(*result);
}

}  // namespace

std::vector<registry::DetectedLauncher> detect_launchers() {
    const auto dirs = common::data_dirs();
    std::vector<registry::DetectedLauncher> out;
    // Relies on the enum values counting up from 0 in the order of kNames, since the index is cast
    // to a kind.
    for (std::size_t i = 0; i < kind::LauncherKind::kNames.size(); ++i)
        out.push_back(registry::detect(kind::LauncherKind{static_cast<kind::LauncherKind::Value>(i)}, dirs));
    return out;
}

std::vector<common::ExternalInstance> scan_launcher_instances(std::string_view kind,
                                                              const std::optional<std::string>& root) {
    const auto resolved = registry::resolve_root(kind::LauncherKind::parse(kind), as_path(root));
    return resolved.source->list(resolved.root);
}

namespace {

// Why `id` did not come over: the failure's text with its kind and subject.
IncompleteImport incomplete_of(const std::string& id, const std::exception_ptr& failure) {
    IncompleteImport out{id, error_text(failure), std::nullopt, std::nullopt, std::nullopt};
    const ErrorClass c = classify(failure);
    // An Unknown kind is left out rather than named, and a status is given just for HTTP failures
    // that have one; a status of 0 means none.
    if (c.kind != ErrorKind::Unknown) out.kind = std::string(kind_name(c.kind));
    if (c.kind == ErrorKind::Http && c.status != 0) out.status = c.status;
    if (std::string subject = subject_of(failure); !subject.empty()) out.subject = std::move(subject);
    return out;
}

}  // namespace

// Imports the ids in order. A cancel stops before the next id and returns what has come over so
// far. Throws only when nothing was imported and at least one id failed; otherwise the failures
// are found in `incomplete`.
ImportOutcome import_each(const source::InstanceSource& source, const fs::path& root,
                          const std::vector<std::string>& ids, const std::string& operation_id,
                          const cancellation::CancelWatch& cancel) {
    const auto total = static_cast<std::uint32_t>(
        std::min<std::size_t>(ids.size(), std::numeric_limits<std::uint32_t>::max()));
    ImportOutcome out;
    std::vector<std::string> failures;
    // The answer when nothing came over: the first failure's kind and subject.
    std::exception_ptr first_failure;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (cancel.is_cancelled()) break;
        const std::string& id = ids[i];
        // Reports the ids dealt with before this one: 3 ids send 0, 1 and 2 of 3, and the closing
        // message after the loop sends 3 of 3.
        progress::emit(operation_id, static_cast<std::uint32_t>(std::min<std::size_t>(i, total)), total,
                       Phase::Copying);
        try {
            auto imported = source.import(root, id);
            // An instance with missing files still counts as imported, so it appears in both
            // `installations` and `incomplete`. The reason joins the kMissingFiles text and the
            // number with a bar, so 4 missing files end in "|4".
            if (imported.missing > 0) {
                logger()->error("Imported {} with {} file(s) missing", id, imported.missing);
                out.incomplete.push_back({.id = id,
                                          .reason = fmt::format("{}|{}", kMissingFiles, imported.missing),
                                          .missing = imported.missing_names});
            }
            out.installations.push_back(std::move(imported.installation));
        } catch (const source::UnreadableInstance& e) {
            logger()->warn("Failed to import {} instance {}: {}", operation_id, id, e.what());
            failures.push_back(fmt::format("{}: {}", id, e.what()));
            // Carries the source's own reason in place of the message text, and no kind, status or
            // subject.
            out.incomplete.push_back({id, e.reason()});
            if (!first_failure) first_failure = std::current_exception();
        } catch (const std::exception& e) {
            logger()->warn("Failed to import {} instance {}: {}", operation_id, id, e.what());
            failures.push_back(fmt::format("{}: {}", id, e.what()));
            out.incomplete.push_back(incomplete_of(id, std::current_exception()));
            if (!first_failure) first_failure = std::current_exception();
        }
    }
    // Sent after a cancel or failures as well, and before the throw below, so the progress display
    // ends in each case.
    progress::emit(operation_id, total, total, Phase::Done);
    if (out.installations.empty() && !failures.empty()) {
        std::string joined;
        // Joins the failures as "a: x; b: y". The error takes its class from the first of them, as
        // a single error cannot carry several.
        for (const auto& f : failures) joined += (joined.empty() ? "" : "; ") + f;
        throw Error(joined, first_failure);
    }
    return out;
}

void register_commands(ipc::CommandTable& t) {
    t.blocking("detect_launchers", [] { return detect_launchers(); });
    t.blocking(
        "scan_launcher_instances",
        [](std::string kind, std::optional<std::string> root) { return scan_launcher_instances(kind, root); },
        ipc::Arg<std::string>{"kind"}, ipc::OptArg<std::string>{"root"});
    t.task(
        "import_launcher_instances",
        [](std::string kind, std::optional<std::string> root,
           std::vector<std::string> ids) -> awaitable<ImportOutcome> {
            const auto launcher = kind::LauncherKind::parse(kind);
            auto resolve = [launcher, root] { return registry::resolve_root(launcher, as_path(root)); };
            // Resolving the root runs on the blocking pool too, but before the registration: its
            // errors arrive without the "Import task failed" prefix, and a cancel has no effect on
            // it yet.
            const auto resolved = co_await runtime::spawn_blocking(std::move(resolve));
            // One id for each launcher kind, whatever root or instances were chosen.
            std::string operation_id = fmt::format("import:{}", launcher.name());
            // Captures by value, since the work runs on another thread. The id is copied, not
            // moved, because run_registered needs it as well.
            auto work = [resolved, ids = std::move(ids), operation_id](const cancellation::CancelWatch& w) {
                return import_each(*resolved.source, resolved.root, ids, operation_id, w);
            };
            co_return co_await run_registered<ImportOutcome>(operation_id, std::move(work));
        },
        ipc::Arg<std::string>{"kind"}, ipc::OptArg<std::string>{"root"}, ipc::Arg<std::vector<std::string>>{"ids"});
    t.task(
        "import_modpack_archive",
        [](std::string path) -> awaitable<model::Installation> {
            // The same id serves registration and progress messages, so both refer to the archive
            // by its file name.
            std::string operation_id = archive::operation_id(path);
            auto work = [path = fs::path(path), operation_id](const cancellation::CancelWatch& w) {
                return archive::import_archive(path, operation_id, w);
            };
            co_return co_await run_registered<model::Installation>(operation_id, std::move(work));
        },
        ipc::Arg<std::string>{"path"});
}

}  // namespace wrenfold::installation::import
