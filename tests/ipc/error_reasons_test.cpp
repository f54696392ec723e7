// Failures the page says in sentences of their own: each keeps its display
// text (the one logged and shown behind "Details") and answers, beside it,
// the name of its sentence and, where it wraps a cause, the cause's kind.

#include <exception>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "game/sessions.hpp"
#include "ipc/invoke.hpp"
#include "platform/error.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/task.hpp"
#include "platform/uuid.hpp"
#include "profile/profiles_manager.hpp"
#include "profile/skin_library/skin_library.hpp"
#include "profile/token_upkeep.hpp"

namespace wrenfold::ipc {
namespace {

// The common form in which a row's failure is judged, however it came about. Some functions return
// an Error, some throw, and some fail behind a command; of(), caught() and answered() bring these
// to one text and one class, so a single loop can check them.
struct Failure {
    std::string text;
    ErrorClass kind;
};

// For functions that build their failure and return it without throwing.
Failure of(const Error& e) { return {e.what(), e.error_class()}; }

// For calls that throw. Text and class are read from the exception_ptr, so the type thrown does
// not matter.
Failure caught(const std::function<void()>& fail) {
    try {
        fail();
    } catch (...) {
        const std::exception_ptr e = std::current_exception();
        return {error_text(e), classify(e)};
    }
    // A call that returns normally is reported here, and the empty Failure lets the remaining rows
    // run.
    ADD_FAILURE() << "nothing was thrown";
    return {};
}

// For failures seen from outside: runs the command by name and reads the error from its answer, so
// the handler's own conversion is covered as well.
Failure answered(std::string_view command, const std::string& args) {
    const Answer a = invoke(command, args);
    EXPECT_FALSE(a.ok()) << a.json;
    return {a.error_text(), a.error_class};
}

std::string name_arg(const std::string& name) { return R"({"name":)" + json::Writer::quote(name) + "}"; }

// The reason is the name of a sentence followed by its arguments, separated by bars. A cause left
// out means that no kind may be sent beside it.
struct Row {
    const char* name;
    std::function<Failure()> fail;
    std::string text;
    std::string reason;
    ErrorClass cause = {};  // the kind sent beside the reason
};

// These two serve as input and as expectation: a row passes one as the cause and expects the same
// kind and status back.
const ErrorClass kOffline{ErrorKind::Offline, 0};
const ErrorClass kServer{ErrorKind::Http, 503};

// Text and reason carry the same arguments but treat them differently: for version "a|b" the text
// keeps the bar, while the reason says "a/b", since a bar there would start another argument.
std::vector<Row> rows() {
    using namespace game;
    return {
        {"a loader's version list offline",
         [] { return of(loader_list_failure("Fabric", "1.21", "meta: Could not resolve host: meta.test", kOffline)); },
         "Не удалось получить список версий Fabric для 1.21: meta: Could not resolve host: meta.test",
         "err.start.loaderList|Fabric|1.21", kOffline},
        {"the OptiFine list behind a failing server",
         [] { return of(optifine_list_failure("1.20.1", "versions: HTTP 503", kServer)); },
         "Не удалось получить список версий OptiFine для 1.20.1: versions: HTTP 503", "err.start.optifineList|1.20.1",
         kServer},
        {"the OptiFine list for a cause of no kind",
         [] { return of(optifine_list_failure("1.20.1", "mystery", {})); },
         "Не удалось получить список версий OptiFine для 1.20.1: mystery", "err.start.optifineList|1.20.1"},
        {"a version that names a bar", [] { return of(optifine_missing_failure("a|b", false)); },
         "OptiFine недоступен для версии a|b", "err.start.optifineMissing|a/b"},
        {"OptiFine with Fabric", [] { return of(optifine_loader_failure("Fabric")); },
         "OptiFine несовместим с Fabric: он работает только с Forge или без загрузчика модов",
         "err.start.optifineLoader|Fabric"},
        {"OptiFine with Forge where it has none", [] { return of(optifine_missing_failure("1.8", true)); },
         "OptiFine для 1.8 пока не поддерживает Forge — можно запустить OptiFine без загрузчика модов",
         "err.start.optifineNoForge|1.8"},
        {"no account to play with",
         [] { return of(account_failure({.account = {}, .error = "the store is unreadable", .error_class = {ErrorKind::File, 0}})); },
         "Не удалось получить профиль аккаунта: the store is unreadable", "err.start.account", {ErrorKind::File, 0}},
        {"an expired sign-in", [] { return of(session_expired_failure("Steve")); },
         "Сессия аккаунта Steve истекла — войдите в него заново", "err.game.sessionExpired|Steve"},
        {"a blank log upload", [] { return answered("upload_logs_to_pastebin", R"({"content":"  \n"})"); },
         "Нечего выгружать", "err.logs.nothingToUpload"},
        {"the token of a Microsoft account that is gone",
         [] {
             // A fresh random id belongs to no stored account, so the search fails before any
             // token is at hand.
             return caught([] { runtime::spawn(profile::token_upkeep::microsoft_access_token(Uuid::random())).wait(); });
         },
         "Microsoft аккаунт не найден", "err.account.microsoftGone"},
        {"a rename to a taken name",
         [] {
             // Both accounts have to exist before the rename: ReasonA is the one renamed and
             // ReasonB holds the name it asks for.
             EXPECT_TRUE(invoke("add_free_account", name_arg("ReasonA")).ok());
             EXPECT_TRUE(invoke("add_free_account", name_arg("ReasonB")).ok());
             std::string uuid;
             // The rename wants an id, so the one of ReasonA is looked up by name in the account
             // list.
             for (const auto& a : json::from_text<std::vector<profile::AnyProfile>>(invoke("get_all_accounts").json))
                 if (a.username() == "ReasonA") uuid = a.unique_id().to_string();
             return answered("rename_free_account",
                             fmt::format(R"({{"uuid":"{}","newName":"ReasonB"}})", uuid));
         },
         "Аккаунт с таким именем уже существует", "acc.rename.taken"},
        {"a rename of an account that is gone",
         [] {
             return answered("rename_free_account", R"({"uuid":"99999999-9999-4999-8999-999999999999","newName":"Q"})");
         },
         "Аккаунт не найден", "acc.rename.gone"},
        {"a skin that is no PNG", [] { return caught([] { profile::skin_library::validate_skin("GIF89a"); }); },
         "Файл не является PNG", "skins.error.notPng"},
    };
}

TEST(IpcErrorReasons, EachFailureAnswersItsTextItsSentenceAndItsCausesKind) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        const Failure f = row.fail();
        EXPECT_EQ(f.text, row.text);
        EXPECT_EQ(f.kind.reason, row.reason);
        // Kind and status must be the cause's, because the sentence names only what failed and the
        // page learns why from these.
        EXPECT_EQ(f.kind.kind, row.cause.kind);
        EXPECT_EQ(f.kind.status, row.cause.status);
        // The reason comes first and the cause's fields follow unchanged. For the OptiFine list
        // behind a failing server this is
        // ,"reason":"err.start.optifineList|1.20.1","kind":"http","status":503.
        EXPECT_EQ(kind_fields_json(f.kind),
                  R"(,"reason":)" + json::Writer::quote(row.reason) +
                      kind_fields_json({row.cause.kind, row.cause.status}));
    }
}

// A wrapping failure of its own sentence keeps its cause's kind; one that
// names none takes its cause's sentence with the kind.
TEST(IpcErrorReasons, WrappingKeepsTheCausesKindAndTheOwnSentence) {
    // The cause has a sentence of its own, so the two checks below can tell whose sentence was
    // kept.
    const auto cause = std::make_exception_ptr(Error("gone", ErrorClass{.kind = ErrorKind::Offline, .reason = "err.inner"}));
    EXPECT_EQ(Error("outer", cause, "err.outer").error_class(), (ErrorClass{.kind = ErrorKind::Offline, .reason = "err.outer"}));
    EXPECT_EQ(Error("outer", cause).error_class(), (ErrorClass{.kind = ErrorKind::Offline, .reason = "err.inner"}));
    // The bar inside the first argument becomes a slash, so the result still splits into exactly
    // two arguments, 1/2 and 3.
    EXPECT_EQ(error_reason("err.x", {"1|2", "3"}), "err.x|1/2|3");
}

}  // namespace
}  // namespace wrenfold::ipc
