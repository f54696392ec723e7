/*
 * Builds failures that name the file they concern, and finds that name again in a caught one. Both
 * forms of os_failure end in local_failure, which puts the path in the subject and, when there is
 * a context, in the message as well. subject_of rethrows one link of the cause chain after another
 * until one has a subject.
 */
#include "platform/error_subject.hpp"

#include "platform/json/writer.hpp"
#include "platform/text.hpp"

namespace wrenfold {

std::string subject_of(const std::exception_ptr& e) {
    // A wrapping chain is short; the bound keeps a cycle of causes from looping.
    std::exception_ptr at = e;
    for (int depth = 0; at && depth < 16; ++depth) {
        try {
            std::rethrow_exception(at);
        } catch (const Error& err) {
            if (!err.subject().empty()) return err.subject();
            at = err.wrapped();
            // An Error's own cause goes first; a nested exception is looked for only where
            // wrapped() is null.
            if (!at) {
                const auto* nested = dynamic_cast<const std::nested_exception*>(&err);
                at = nested ? nested->nested_ptr() : nullptr;
            }
        } catch (const std::nested_exception& n) {
            // An exception outside the Error family has no subject itself but may wrap one that
            // does.
            at = n.nested_ptr();
        } catch (...) {
            return {};
        }
    }
    return {};
}

namespace {

SubjectError local_failure(std::string_view context, const std::filesystem::path& path, std::string cause,
                           ErrorKind kind) {
    std::string text;
    if (!context.empty()) text = std::string(context) + ' ' + text::quoted(path) + ": ";
    text += cause;
    return SubjectError(std::move(text), ErrorClass{kind, 0}, text::display(path));
}

}  // namespace

SubjectError os_failure(std::string_view context, const std::filesystem::path& path, int err) {
    return local_failure(context, path, text::os_error(err), kind_of_errno(err));
}

SubjectError os_failure(std::string_view context, const std::filesystem::path& path, std::error_code ec) {
    const bool local = ec.category() == std::generic_category() || ec.category() == std::system_category();
    if (local) return os_failure(context, path, ec.value());
    // The number means something only within its own category, so the category's message is used
    // and the kind is File.
    return local_failure(context, path, ec.message(), ErrorKind::File);
}

std::string subject_fields_json(std::string_view subject) {
    if (subject.empty()) return {};
    return ",\"subject\":" + json::Writer::quote(subject);
}

}  // namespace wrenfold
