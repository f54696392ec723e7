#pragma once

// A failure about one file or item of the player's (a modpack's
// "mods/sodium.jar"). The answer names it beside the failure's kind, so that
// the page can say which one failed in its own sentence instead of reading
// the display text.

#include <exception>
#include <filesystem>
#include <string>
#include <system_error>
#include <string_view>

#include "platform/error.hpp"

namespace wrenfold {

// Keeps its cause, and with it the cause's kind; or is born with a kind of
// its own.
class SubjectError : public Error {
  public:
    SubjectError(std::string message, std::exception_ptr cause, std::string subject)
        : Error(std::move(message), std::move(cause)) {
        set_subject(std::move(subject));
    }
    SubjectError(std::string message, ErrorClass c, std::string subject) : Error(std::move(message), c) {
        set_subject(std::move(subject));
    }
};

// The failure of a local call on `path` (open, write, rename, link...):
// "<context> "<path>": <the system's text> (os error N)", or the system's
// text alone for an empty context; its kind from the error number
// (kind_of_errno) and the path as its subject, so that the page can name
// both without reading the wording. Throw what it returns.
SubjectError os_failure(std::string_view context, const std::filesystem::path& path, int err);
SubjectError os_failure(std::string_view context, const std::filesystem::path& path, std::error_code ec);

// What a caught failure is about: the outermost subject named on the way to
// its cause (through Error causes and std::nested_exception); empty when
// none names one.
std::string subject_of(const std::exception_ptr& e);

// The answer's field beside the text and kind: `,"subject":"mods/a.jar"`,
// nothing for an empty subject.
std::string subject_fields_json(std::string_view subject);

}  // namespace wrenfold
