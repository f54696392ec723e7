// What the real commands answer when their work fails: beside the text, the
// failure's kind and the file or folder it is about, through every re-throw
// on the way to the answer. Each row provokes one failure (as root, write
// failures come from a file where a folder should be).

#include <gtest/gtest.h>

#include <functional>

#include <fmt/format.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "coop/api.hpp"
#include "installation/fixture.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/writer.hpp"
#include "support/coop/coop_fake.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/social/backend_fakes.hpp"
#include "support/zip/fixture_zip.hpp"

namespace wrenfold::ipc {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::write_file;

// Gives the rows one installation environment with its network replies scripted. The rows run one
// after another in a single instance, so whatever one row changes is still changed for those after
// it.
class CommandAnswers : public testing::InstallationTest {
  protected:
    // The base comes first because it prepares the folders the rest builds on. The three paste
    // entries all lead to one scripted server, so a row scripts its reply there whichever of them
    // the command picks.
    void SetUp() override {
        InstallationTest::SetUp();
        for (const char* entry : {"paste_mclogs", "paste_hastebin", "paste_pasters"})
            config::origins::replace(entry, paste.origin());
        testing::social::seed_backend_account("FAKETOKEN-answers");
        coop::api::TEST_set_timings({std::chrono::milliseconds(20), std::chrono::seconds(60)});
    }
    // Undoes the seeding and the timings before the base takes its environment down; both are set
    // through free functions, outside this object, and would otherwise reach later tests.
    void TearDown() override {
        coop::api::TEST_set_timings({});
        testing::social::seed_signed_out();
        InstallationTest::TearDown();
    }

  public:
    // The rows provoke their failures through these.
    const fs::path& installations() const { return installs; }
    // Members are destroyed in reverse order, so the two servers are gone before this one, which
    // is declared first.
    testing::http::NetworkReset network;
    testing::http::ScriptedServer paste;
    testing::coop::CoopFake coop;  // points "backend" at itself and puts it back after
};

// What an answer is compared with: the kind by its text name, so a failing test prints something
// readable.
struct Expected {
    std::string kind;
    // Empty means the subject is not checked, not that it must be empty.
    std::string subject;
    // Compared for every row: a failure that is no HTTP reply has to answer 0, not some leftover
    // status.
    std::uint16_t status = 0;
};

// The failure is set up by a function and not by data, because paths exist only once the test runs
// and some rows have to script a server or damage a folder first.
struct Row {
    const char* name;
    // Provokes the failure; the command and its arguments, and what it must answer.
    std::function<std::tuple<std::string, std::string, Expected>(CommandAnswers&, const fs::path& tmp)> provoke;
};

// Building the table touches nothing; each function acts when the loop calls it. Paths go through
// quote(), which adds the quotation marks and escapes, so their placeholders stand bare in the
// JSON, and doubled braces are how fmt writes a literal one.
std::vector<Row> rows() {
    using Call = std::tuple<std::string, std::string, Expected>;
    return {
        {"a skin file that is not there",
         [](CommandAnswers&, const fs::path& tmp) {
             // Neither the file nor its skins folder is made. The subject must be the full path as
             // it was passed in.
             const fs::path file = tmp / "skins" / "gone.png";
             return Call{"save_skin_from_file",
                         fmt::format(R"({{"name":"a","variant":"classic","filePath":{}}})", json::Writer::quote(file.string())),
                         {"file", file.string()}};
         }},
        {"an archive path that is not there",
         [](CommandAnswers&, const fs::path& tmp) {
             const fs::path file = tmp / "gone.zip";
             return Call{"import_modpack_archive", fmt::format(R"({{"path":{}}})", json::Writer::quote(file.string())),
                         {"file", file.string()}};
         }},
        {"an archive path that is a folder",
         [](CommandAnswers&, const fs::path& tmp) {
             // The name ends in .zip, so the ending cannot be the cause of the refusal. The path
             // exists but is no archive, hence "invalid" where the missing file above gives
             // "file".
             const fs::path folder = tmp / "folder.zip";
             fs::create_directories(folder);
             return Call{"import_modpack_archive", fmt::format(R"({{"path":{}}})", json::Writer::quote(folder.string())),
                         {"invalid", folder.string()}};
         }},
        // "config" is a file of the archive and the folder of its next entry.
        {"an archive entry that cannot be written",
         [](CommandAnswers&, const fs::path& tmp) {
             // Unpacking writes "config" as a file and then needs a folder of that name for
             // config/a.cfg. The subject is the path inside the archive, not the place on disk.
             const fs::path archive = tmp / "pack.zip";
             testing::zip::write_zip(archive, {{"config", "a file"}, {"config/a.cfg", "x"}});
             return Call{"import_modpack_archive", fmt::format(R"({{"path":{}}})", json::Writer::quote(archive.string())),
                         {"file", "config"}};
         }},
        {"a Prism instance whose installation folder cannot be made",
         [](CommandAnswers& t, const fs::path& tmp) {
             // The instance itself is complete, with a name, a game version and a file to copy, so
             // the import gets as far as making the installation folder.
             const fs::path prism = tmp / "prism";
             write_file(prism / "instances" / "Pack" / "instance.cfg", "[General]\nname=Pack\n");
             write_file(prism / "instances" / "Pack" / "mmc-pack.json",
                        R"({"formatVersion":1,"components":[{"uid":"net.minecraft","cachedVersion":"1.20.1"}]})");
             write_file(prism / "instances" / "Pack" / ".minecraft" / "options.txt", "x");
             // The folder is replaced by a file, which stops even root from creating anything
             // below it. It stays that way for the rest of the loop, so a row that needs the
             // installations folder has to come before this one.
             fs::remove_all(t.installations());
             write_file(t.installations(), "a file where the installations go");
             return Call{"import_launcher_instances",
                         fmt::format(R"({{"kind":"prism","root":{},"ids":["Pack"]}})", json::Writer::quote(prism.string())),
                         {"file", ""}};
         }},
        {"a paste service that is down",
         [](CommandAnswers& t, const fs::path&) {
             // The body is HTML, which must not turn the failure into an unreadable answer: the
             // status decides, and 503 is carried through to the caller.
             t.paste.route("/1/log", Reply::status(503, "<html>maintenance</html>"));
             return Call{"upload_logs_to_pastebin", R"({"content":"a log"})", {"http", "", 503}};
         }},
        {"a lobby lookup that does not read",
         [](CommandAnswers& t, const fs::path&) {
             // The reply arrives with success but breaks off in the middle of the JSON, so the
             // transport is fine and the content is what fails.
             t.coop.route("/lobbies/answers001", Reply::json(R"({"session":)"));
             return Call{"join_lobby", R"({"sessionId":"answers001"})", {"unreadable", ""}};
         }},
    };
}

// Provokes each failure, runs the real command and compares the classified error, whatever text it
// carries.
TEST_F(CommandAnswers, EachFailureAnswersItsKindAndSubject) {
    const auto table = rows();
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(table[i].name);
        // A folder for each row, so files left by one cannot satisfy or block another.
        const fs::path scratch = tmp / fmt::format("row{}", i);
        fs::create_directories(scratch);
        // Has to come before invoke(), since this call is also what creates the broken state.
        const auto [command, args, expected] = table[i].provoke(*this, scratch);
        const Answer a = invoke(command, args);
        // A command that succeeds has no error class worth reading, so the test stops here and
        // prints what it answered.
        ASSERT_EQ(a.kind, Answer::Kind::Error) << a.json;
        EXPECT_EQ(std::string(kind_name(a.error_class.kind)), expected.kind) << a.json;
        EXPECT_EQ(a.error_class.status, expected.status) << a.json;
        if (!expected.subject.empty()) {
            EXPECT_EQ(a.subject, expected.subject) << a.json;
        }
    }
}

}  // namespace
}  // namespace wrenfold::ipc
