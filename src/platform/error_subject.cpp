#include "platform/error_subject.hpp"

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

std::string subject_fields_json(std::string_view subject) {
    if (subject.empty()) return {};
    return ",\"subject\":" + json::Writer::quote(subject);
}

}  // namespace wrenfold
