/*
 * Turns a caught failure into the kind, status, host and reason that go beside its text as JSON
 * fields. Error::error_class and classify call each other down a chain of causes: an Error without
 * a kind asks classify about its cause, and classify turns to a nested exception where the outer
 * one yields no kind. Error numbers go through two tables, one for local calls and one for
 * sockets, the second falling back on the first.
 */
#include "platform/error.hpp"

#include "platform/json/writer.hpp"

#include <cerrno>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "platform/json/writer.hpp"

namespace wrenfold {

std::string_view kind_name(ErrorKind kind) {
    // Without a default label, a compiler that warns about unhandled enumerators can point out a
    // kind added later; the return after the switch answers for a value outside the enumeration.
    switch (kind) {
        case ErrorKind::Unknown: return "unknown";
        case ErrorKind::Cancelled: return "cancelled";
        case ErrorKind::NotConfigured: return "notConfigured";
        case ErrorKind::Offline: return "offline";
        case ErrorKind::Timeout: return "timeout";
        case ErrorKind::Slow: return "slow";
        case ErrorKind::Refused: return "refused";
        case ErrorKind::Broken: return "broken";
        case ErrorKind::Unresolved: return "unresolved";
        case ErrorKind::LookupTimeout: return "lookupTimeout";
        case ErrorKind::ProxyRefused: return "proxyRefused";
        case ErrorKind::Unreadable: return "unreadable";
        case ErrorKind::Http: return "http";
        case ErrorKind::Disk: return "disk";
        case ErrorKind::Permission: return "permission";
        case ErrorKind::File: return "file";
        case ErrorKind::Invalid: return "invalid";
        case ErrorKind::Unsupported: return "unsupported";
        case ErrorKind::Damaged: return "damaged";
        case ErrorKind::Missing: return "missing";
        case ErrorKind::Program: return "program";
    }
    return "unknown";
}

ErrorKind kind_of_errno(int err) {
    switch (err) {
        case 0: return ErrorKind::Unknown;
        case ENOSPC:
        case EDQUOT: return ErrorKind::Disk;
        case EACCES:
        case EPERM:
        case EROFS: return ErrorKind::Permission;
        case ECANCELED: return ErrorKind::Cancelled;
        default: return ErrorKind::File;
    }
}

// Each field brings its own leading comma, so the result must follow a field already written in
// the same object.
std::string kind_fields_json(ErrorClass c) {
    std::string out = c.reason.empty() ? std::string() : ",\"reason\":" + json::Writer::quote(c.reason);
    // An Unknown class leaves with its reason at most; a status or host it holds is not written.
    if (c.kind == ErrorKind::Unknown) return out;
    out += ",\"kind\":\"";
    out += kind_name(c.kind);
    out += '"';
    if (c.kind == ErrorKind::Http && c.status != 0) out += ",\"status\":" + std::to_string(c.status);
    if (!c.host.empty()) out += ",\"host\":" + json::Writer::quote(c.host);
    return out;
}

std::string error_reason(std::string_view name, std::initializer_list<std::string_view> args) {
    std::string out(name);
    for (std::string_view arg : args) {
        out += '|';
        // The arguments "a|b" and "c" after the name "x" give "x|a/b|c", which still splits into a
        // name and two arguments. The name is copied unchanged, so it must hold no bar itself.
        for (char ch : arg) out += ch == '|' ? '/' : ch;
    }
    return out;
}

ErrorClass Error::error_class() const {
    if (class_.kind != ErrorKind::Unknown || !cause_) return class_;
    ErrorClass c = classify(cause_);
    // Kind, status and host come from the cause together, so a wrapped 404 keeps its status; a
    // reason set here replaces the cause's.
    if (!class_.reason.empty()) c.reason = class_.reason;
    return c;
}

ErrorKind kind_of_socket_errno(int err) {
    switch (err) {
        case ETIMEDOUT: return ErrorKind::Timeout;
        case ECONNREFUSED: return ErrorKind::Refused;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: return ErrorKind::Broken;
        case ENETUNREACH:
        case ENETDOWN:
        case EHOSTUNREACH: return ErrorKind::Offline;
        // Numbers without a case above keep their local kind: EACCES is Permission, and one that
        // neither table lists is File.
        default: return kind_of_errno(err);
    }
}

namespace {

ErrorClass own_class(const std::exception& e) {
    if (const auto* ex = dynamic_cast<const Error*>(&e)) return ex->error_class();
    if (const auto* ex = dynamic_cast<const std::system_error*>(&e)) {
        const auto& cat = ex->code().category();
        if (cat == std::generic_category() || cat == std::system_category())
            return {kind_of_errno(ex->code().value()), 0};
        // A number of another category is no errno value, so it is not looked up in the table.
        return {};
    }
    if (const auto* ex = dynamic_cast<const boost::system::system_error*>(&e)) {
        if (ex->code() == boost::asio::error::operation_aborted) return {ErrorKind::Cancelled, 0};
        const auto& cat = ex->code().category();
        if (cat == boost::system::generic_category() || cat == boost::system::system_category())
            return {kind_of_socket_errno(ex->code().value()), 0};
        // Asio's resolver codes have a category of their own, which the test above does not match.
        if (ex->code() == boost::asio::error::host_not_found ||
            ex->code() == boost::asio::error::host_not_found_try_again)
            return {ErrorKind::Unresolved, 0};
    }
    return {};
}

}  // namespace

ErrorClass classify(const std::exception& e) {
    const ErrorClass own = own_class(e);
    if (own.kind != ErrorKind::Unknown) return own;
    // A failure thrown with std::throw_with_nested: the kind of what it wraps.
    if (const auto* n = dynamic_cast<const std::nested_exception*>(&e); n && n->nested_ptr())
        return classify(n->nested_ptr());
    // The kind is Unknown here, but own may still carry a reason, which an empty class would lose.
    return own;
}

ErrorClass classify(const std::exception_ptr& e) {
    // std::rethrow_exception needs a non-null pointer, so null is answered before it.
    if (!e) return {};
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return classify(ex);
    } catch (...) {
        return {};
    }
}

}  // namespace wrenfold
