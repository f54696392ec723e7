#include "platform/error_subject.hpp"

#include <cstring>

#include "platform/json/writer.hpp"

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
            if (!at) {
                const auto* nested = dynamic_cast<const std::nested_exception*>(&err);
                at = nested ? nested->nested_ptr() : nullptr;
            }
        } catch (const std::nested_exception& n) {
            at = n.nested_ptr();
        } catch (...) {
            return {};
        }
    }
    return {};
}

SubjectError os_failure(std::string_view context, const std::filesystem::path& path, int err) {
    std::string text(context);
    text += ' ';
    text += path.string();
    text += ": ";
    text += std::strerror(err);
    return SubjectError(std::move(text), ErrorClass{kind_of_errno(err), 0}, path.string());
}

SubjectError os_failure(std::string_view context, const std::filesystem::path& path, std::error_code ec) {
    const bool local = ec.category() == std::generic_category() || ec.category() == std::system_category();
    if (local) return os_failure(context, path, ec.value());
    return SubjectError(std::string(context) + ' ' + path.string() + ": " + ec.message(), ErrorClass{ErrorKind::File, 0},
                        path.string());
}

std::string subject_fields_json(std::string_view subject) {
    if (subject.empty()) return {};
    return ",\"subject\":" + json::Writer::quote(subject);
}

}  // namespace wrenfold
