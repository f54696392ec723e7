/*
 * Runs the updater's commands through ipc::invoke against a scripted HTTP server and compares the
 * whole answer text, the program on disk and the requests the server saw. The fixture points the
 * backend address, the update public key and the AppImage environment at values of its own before
 * each test; offer() publishes a signed manifest and serve() the bytes it links to. An install
 * runs its own check first, then downloads, verifies and replaces the program, so a failure shows
 * as a check or an install error depending on where it arises. The last test calls
 * compare_versions directly and needs no fixture.
 */
#include "updater_support/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/common_config.hpp"
#include "config/origins.hpp"
#include "ipc/invoke.hpp"
#include "platform/json/codec.hpp"
#include "support/http/environment.hpp"
#include "support/http/scripted_server.hpp"
#include "support/recording_window.hpp"
#include "support/temp_dir.hpp"
#include "updater_support/test_signer.hpp"
#include "updater_support/updater_support.hpp"

namespace wrenfold::updater_support {
namespace {

namespace fs = std::filesystem;
using config::common_config::COMMON_CONFIG;
using config::common_config::UpdateChannel;
using testing::TestKey;
using wrenfold::testing::read_file;
using wrenfold::testing::TempDir;
using wrenfold::testing::write_file;
using wrenfold::testing::http::NetworkReset;
using wrenfold::testing::http::Reply;
using wrenfold::testing::http::ScriptedServer;

constexpr std::string_view kCheck = "/api/v1/updater/public/new-updater/check/";
constexpr std::string_view kReleases = "/api/v1/updater/public/new-updater/releases";

// The body of the check endpoint's answer. Absent notes are left out of the JSON, and the command
// is still expected to answer with "notes":null.
struct Manifest {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature;

    static constexpr std::string_view json_name = "Manifest";
    static constexpr auto json_fields() {
        return std::tuple{
            json::field<&Manifest::version>("version"),
            json::field<&Manifest::notes>("notes").omit_if_absent(),
            json::field<&Manifest::url>("url"),
            json::field<&Manifest::signature>("signature"),
        };
    }
};

// Folds success and failure into one string, so a single comparison covers both. A command with
// nothing to return reads as "null", and a failed one starts with "error: ".
std::string answer_of(std::string_view command, std::string_view args = "{}") {
    const auto a = ipc::invoke(command, args);
    return a.ok() ? a.json : "error: " + a.error_text();
}

class UpdaterFlow : public ::testing::Test {
  protected:
    // The members are already constructed here, so the server has an origin and the key exists.
    // Both replacements outlive the fixture object and have to be undone in TearDown.
    void SetUp() override {
        config::origins::replace("backend", backend.origin());
        replace_update_public_key(key.public_key_text());
        // This test process stands for the program inside the mount the runtime sets as APPDIR.
        network.env().set("APPIMAGE", program.string());
        // An install is only supported when APPDIR is the folder this process runs from; any other
        // value tried below makes the updater answer that it is not an AppImage.
        network.env().set("APPDIR", own_folder().string());
        write_file(program, kOld);
        // 0751 differs from common modes such as 0644 and 0755, so a replacement that did not
        // carry the old mode over would be noticed.
        fs::permissions(program, fs::perms(0751));
    }
    void TearDown() override {
        config::origins::reset();
        replace_update_public_key(std::nullopt);
    }

    // /proc/self/exe is a link to the running binary, so this is the folder of the test executable
    // whatever the working directory is.
    static fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

    // The address the updater must ask: channel, platform, architecture, then the running version.
    // For the beta channel it ends in "check/beta/linux/x86_64/2.0.7", and the same 2.0.7 comes
    // back as currentVersion.
    static std::string check_path(std::string_view channel = "stable") {
        return std::string(kCheck) + std::string(channel) + "/linux/x86_64/2.0.7";
    }

    // The channel offers `version`, served as `body` and signed as `signature`.
    void offer(std::string version, std::string signature, std::optional<std::string> notes = "fixes",
               std::string channel = "stable") {
        // Routing the same path again replaces the earlier reply, which lets a test change its
        // offer midway. The manifest's url leads back to this server, to the path that serve()
        // fills.
        backend.route(check_path(channel),
                      Reply::json(json::to_text(Manifest{std::move(version), std::move(notes),
                                                         backend.url("/files/" + channel + ".AppImage"),
                                                         std::move(signature)})));
    }
    // The channel must match the one given to offer(), since it forms the file name in the
    // manifest's url.
    void serve(Reply download, std::string channel = "stable") {
        backend.route("/files/" + channel + ".AppImage", std::move(download));
    }

    // Nothing but the old program in its folder, byte for byte, with its mode.
    void expect_old_program() const {
        // The comparison sits inside EXPECT_TRUE so that a mismatch prints the short message and
        // not the contents of the program.
        EXPECT_TRUE(read_file(program) == kOld) << "the old program changed";
        EXPECT_EQ(fs::status(program).permissions(), fs::perms(0751));
        // One entry means that no partial download or temporary file was left beside the program.
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
    }

    static inline const std::string kOld = "#!old program\n" + std::string(1000, 'o');
    // 14 bytes of heading and 700000 of filling make 700014 bytes, much longer than the old
    // program's 1014, so the two cannot be confused by size or content.
    static inline const std::string kNew = "#!new program\n" + std::string(700000, 'n');

    // Members are built in this order and destroyed in reverse. The network reset therefore
    // outlives the server, and dir must stay above program, whose path is made from it.
    NetworkReset network;
    ScriptedServer backend;
    TempDir dir{"updater"};
    fs::path program = dir / "Wrenfold.AppImage";
    // Each test gets a new fixture and so a new key; expected texts cannot contain a fixed key id.
    TestKey key = TestKey::generate();
    wrenfold::testing::ScopedRecordingWindow window;
};

TEST_F(UpdaterFlow, CheckAnswersTheOfferOfTheChannel) {
    const struct {
        std::string version;
        std::optional<std::string> notes;
        std::string expected;
    } cases[] = {
        // Notes travel as text, markup and all.
        {"2.0.8", "<b>fixes</b>", R"({"version":"2.0.8","currentVersion":"2.0.7","notes":"<b>fixes</b>"})"},
        {"2.1.0-rc.1", std::nullopt, R"({"version":"2.1.0-rc.1","currentVersion":"2.0.7","notes":null})"},
        {"10.0.0+build.5", "n", R"({"version":"10.0.0+build.5","currentVersion":"2.0.7","notes":"n"})"},
        {"2.0.7", "same", "null"},
        {"2.0.7+other.build", "same", "null"},
        {"2.0.7-beta.2", "older", "null"},
        {"1.99.99", "older", "null"},
        {"latest", "x", R"(error: update check failed: "latest" is not a valid version)"},
        {"2.0.08", "x", R"(error: update check failed: "2.0.08" is not a valid version)"},
    };
    for (const auto& c : cases) {
        // The signature has to name the same version as the manifest, or the check would refuse
        // the offer for that reason and hide the one under test. No download is routed, since a
        // check needs only the manifest.
        offer(c.version, key.sign_release(kNew, c.version), c.notes);
        EXPECT_EQ(answer_of("check_for_update"), c.expected) << c.version;
    }

    // 204 is the endpoint's way to say there is no update, so it is an ordinary "null" and not an
    // error like the 500 below.
    backend.route(check_path(), Reply::status(204));
    EXPECT_EQ(answer_of("check_for_update"), "null");
    backend.route(check_path(), Reply::status(500));
    EXPECT_EQ(
        answer_of("check_for_update"),
        "error: update check failed: the update endpoint answered with status: 500 Internal Server Error");
    // The signature is missing too, but the error names only the url.
    backend.route(check_path(), Reply::json(R"({"version":"3.0.0"})"));
    EXPECT_EQ(
        answer_of("check_for_update"),
        "error: update check failed: the update endpoint's answer is not an update: missing field `url`");

    // The beta channel asks its own address.
    COMMON_CONFIG->lock()->network_settings.update_channel = UpdateChannel::Beta;
    // The stable path still holds the incomplete manifest from above, so a check that ignored the
    // channel setting would fail here with an error.
    offer("2.0.8-beta.1", key.sign_release(kNew, "2.0.8-beta.1"), "b", "beta");
    EXPECT_EQ(answer_of("check_for_update"),
              R"({"version":"2.0.8-beta.1","currentVersion":"2.0.7","notes":"b"})");
    // Without an argument, requests() covers both channels' checks.
    for (const auto& r : backend.requests()) EXPECT_EQ(r.method, "GET");
}

// Each round checks a full install: the new bytes, the old mode, an otherwise empty folder and the
// progress events.
TEST_F(UpdaterFlow, VerifiedUpdateReplacesTheProgramAndKeepsItsMode) {
    // A minisign signature covers either a hash of the file or the file itself, and the updater
    // has to accept both forms.
    for (const bool prehashed : {true, false}) {
        // The first round has replaced the program, so the second must put the old one back, and
        // must also drop the recorded events, or the growing count checked below would start over
        // midway.
        write_file(program, kOld);
        window->clear();
        offer("2.0.8", key.sign_release(kNew, "2.0.8", prehashed));
        serve(Reply::text(kNew).slowly(100000, std::chrono::milliseconds(0)));
        ASSERT_EQ(answer_of("download_and_install_update"), "null");
        EXPECT_TRUE(read_file(program) == kNew) << "the new program is not in place";
        EXPECT_EQ(fs::status(program).permissions(), fs::perms(0751));
        EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

        // Progress grows to the whole download, each event with the announced length.
        ASSERT_FALSE(window->events().empty());
        // The comparison with last is strict. Starting from 0, it rejects an event that reports no
        // bytes as well as two events with the same count, and the final one must reach 700014.
        std::uint64_t last = 0;
        for (const auto& [event, payload] : window->events()) {
            EXPECT_EQ(event, "updater://progress");
            const auto p = json::from_text<DownloadProgress>(payload);
            EXPECT_GT(p.downloaded, last);
            EXPECT_EQ(p.content_length, kNew.size());
            last = p.downloaded;
        }
        EXPECT_EQ(last, kNew.size());
    }
}

// APPIMAGE names a link here. The install has to write to the link's target; renaming the new file
// over the link would leave real.AppImage with the old bytes and turn the link into a plain file.
TEST_F(UpdaterFlow, LinkedAppImageIsReplacedBehindItsLink) {
    const fs::path real = dir / "real.AppImage";
    // Renaming keeps the 0751 set in SetUp, which is why the mode can be checked on the target at
    // the end.
    fs::rename(program, real);
    fs::create_symlink(real, program);
    offer("2.0.8", key.sign_release(kNew, "2.0.8"));
    serve(Reply::text(kNew));
    ASSERT_EQ(answer_of("download_and_install_update"), "null");
    EXPECT_TRUE(fs::is_symlink(program));
    EXPECT_TRUE(read_file(real) == kNew) << "the new program is not in place";
    EXPECT_EQ(fs::status(real).permissions(), fs::perms(0751));
}

TEST_F(UpdaterFlow, FailedInstallsLeaveTheOldProgram) {
    const auto other = TestKey::generate();
    // This key shares the id of the trusted one but not its key material, so the lookup by id
    // succeeds and only the signature check itself can refuse it.
    const auto twin = TestKey::generate(key.key_id());
    // Whether the signature matches the file can be told only once the bytes are there, so that
    // failure is an install error, while the ones visible in the signature alone are check errors.
    const std::string bad_sig = "update install failed: the update's signature is not valid: ";
    // A signature whose trusted comment does not hold is refused with the offer.
    const std::string bad_offer = "update check failed: the update's signature is not valid: ";
    // The cases cover both stages. The truncated download breaks off after 350007 of 700014 bytes
    // and fails as a transfer; the short body is a complete reply of 5000 bytes, so only the
    // signature can reveal that it is not the offered program.
    const struct {
        std::string name;
        std::string signature;
        Reply download;
        std::string expected;  // the error, or its start when it ends in ": "
    } cases[] = {
        {"signature of other bytes", key.sign_release(kNew + "x", "2.0.8"), Reply::text(kNew),
         bad_sig + "the signature does not match the file"},
        {"key with the trusted key's id", twin.sign_release(kNew, "2.0.8"), Reply::text(kNew),
         bad_offer + "the signature's trusted comment does not match its global signature"},
        {"wrong key", other.sign_release(kNew, "2.0.8"), Reply::text(kNew),
         bad_offer + "the signature was made with key "},
        {"truncated download", key.sign_release(kNew, "2.0.8"), Reply::text(kNew).reset_after(kNew.size() / 2),
         "update install failed: "},
        {"short body, honest length", key.sign_release(kNew, "2.0.8"), Reply::text(kNew.substr(0, 5000)),
         bad_sig + "the signature does not match the file"},
        {"missing download", key.sign_release(kNew, "2.0.8"), Reply::status(404),
         "update install failed: Download request failed with status: 404 Not Found"},
        {"malformed signature", "untrusted comment: x\nnot a signature\n", Reply::text(kNew),
         "update check failed: the signature is not a minisign signature"},
    };
    for (const auto& c : cases) {
        offer("2.0.8", c.signature);
        serve(c.download);
        const std::string got = answer_of("download_and_install_update");
        // Texts ending in "key " are compared by their start as well, because a generated key id
        // follows that differs from run to run.
        if (c.expected.ends_with(": ") || c.expected.ends_with("key "))
            EXPECT_TRUE(got.starts_with("error: " + c.expected)) << c.name << ": " << got;
        else
            EXPECT_EQ(got, "error: " + c.expected) << c.name;
        // Checked after each case, so a leftover file is reported with the case that caused it.
        expect_old_program();
    }
}

// What is offered is the version its signature names: an older build, signed
// as what it is, is not offered under a newer number, nor is a build whose
// signature names no version or a version its key did not sign.
TEST_F(UpdaterFlow, AnOfferIsTheVersionItsSignatureNames) {
    const std::string older = "#!older program\n" + std::string(5000, 'p');
    std::string forged = key.sign_release(older, "1.9.0");
    // Both texts are 13 characters long, so only the named version changes. The signature over the
    // file still holds, but the global signature also covers the trusted comment and no longer
    // matches. If the signature did not contain "version:1.9.0", replace() would throw on the
    // failed search.
    forged.replace(forged.find("version:1.9.0"), 13, "version:2.0.8");
    const struct {
        std::string name, signature, expected;
    } cases[] = {
        {"an older build", key.sign_release(older, "1.9.0"),
         R"(the update's signature is for version "1.9.0", not for the offered "2.0.8")"},
        {"the running build", key.sign_release(older, "2.0.7"),
         R"(the update's signature is for version "2.0.7", not for the offered "2.0.8")"},
        {"no version named", key.sign(older), "the update's signature does not name its version"},
        {"a version the key did not sign", forged,
         "the update's signature is not valid: the signature's trusted comment does not match its global signature"},
    };
    // Both commands must give the same check error, which shows that an install does not skip the
    // check of the named version.
    for (const auto& c : cases) {
        offer("2.0.8", c.signature);
        serve(Reply::text(older));
        EXPECT_EQ(answer_of("check_for_update"), "error: update check failed: " + c.expected) << c.name;
        EXPECT_EQ(answer_of("download_and_install_update"), "error: update check failed: " + c.expected) << c.name;
        expect_old_program();
    }
    // The bytes were there to fetch in each case, so an empty list proves that the offers were
    // refused before a download began.
    EXPECT_TRUE(backend.requests("/files/stable.AppImage").empty());
}

TEST_F(UpdaterFlow, InstallNeedsAnAppImageAndAFreshOffer) {
    offer("2.0.8", key.sign_release(kNew, "2.0.8"));
    serve(Reply::text(kNew));
    // This check succeeds, and yet the install below fails: an install asks the endpoint again and
    // does not rely on an earlier answer.
    EXPECT_NE(answer_of("check_for_update"), "null");

    // The offer is gone by the time the user asks for it.
    backend.route(check_path(), Reply::status(204));
    EXPECT_EQ(answer_of("download_and_install_update"), "error: no update is available any more");

    // From here to the last part the offer is good, so each failure comes from the environment
    // alone.
    offer("2.0.8", key.sign_release(kNew, "2.0.8"));
    for (const char* appimage : {"", "relative/Wrenfold.AppImage"}) {
        network.env().set("APPIMAGE", appimage);
        EXPECT_TRUE(answer_of("download_and_install_update").starts_with("error: update install failed: "));
    }
    // An unset variable has a message of its own, unlike the values that are set but unusable.
    network.env().unset("APPIMAGE");
    EXPECT_EQ(answer_of("download_and_install_update"),
              "error: update install failed: the launcher is not running from an AppImage");
    // An absolute path that exists is not enough: a folder is refused too.
    network.env().set("APPIMAGE", dir.path().string());
    EXPECT_TRUE(answer_of("download_and_install_update").ends_with("is not a regular file"));
    network.env().set("APPIMAGE", program.string());
    // APPIMAGE and APPDIR inherited from another program's AppImage: this process runs from no mount of it.
    for (const std::string& appdir : {dir.path().string(), std::string(), std::string("relative")}) {
        // APPIMAGE is valid again, so the answer depends on APPDIR alone. The first value is an
        // existing folder that does not hold this executable.
        network.env().set("APPDIR", appdir);
        // The support query and the install have to agree, so that the interface does not offer an
        // install that will be refused.
        EXPECT_EQ(updater_install_support(), "notAnAppImage") << appdir;
        EXPECT_EQ(answer_of("download_and_install_update"),
                  "error: update install failed: the launcher is not running from an AppImage")
            << appdir;
    }
    network.env().unset("APPDIR");
    EXPECT_EQ(updater_install_support(), "notAnAppImage");
    // The value from SetUp makes the install supported again, which shows that the refusals above
    // came from APPDIR.
    network.env().set("APPDIR", own_folder().string());
    EXPECT_EQ(updater_install_support(), "supported");
    expect_old_program();
    // Nothing was downloaded for an install that could not happen.
    EXPECT_TRUE(backend.requests("/files/stable.AppImage").empty());

    // A channel switched after the check: the install follows the new channel.
    COMMON_CONFIG->lock()->network_settings.update_channel = UpdateChannel::Beta;
    // The stable offer of 2.0.8 is still routed. The beta program has four more bytes, so the
    // content on disk tells which channel was followed.
    offer("2.0.9-beta.1", key.sign_release(kNew + "beta", "2.0.9-beta.1"), std::nullopt, "beta");
    serve(Reply::text(kNew + "beta"), "beta");
    ASSERT_EQ(answer_of("download_and_install_update"), "null");
    EXPECT_TRUE(read_file(program) == kNew + "beta") << "the beta program is not in place";
}

TEST_F(UpdaterFlow, UnconfiguredServiceOrKey) {
    replace_update_public_key("");
    EXPECT_EQ(answer_of("check_for_update"),
              "error: failed to build the updater: no update-signing public key is configured in this build");
    // A key that cannot be read is reported while the updater is built, apart from the case of no
    // configured key.
    replace_update_public_key("garbage");
    EXPECT_TRUE(
        answer_of("download_and_install_update")
            .starts_with("error: failed to build the updater: the update-signing public key is unusable: "));

    // With a usable key in place again, the failures that follow can only come from the address.
    replace_update_public_key(key.public_key_text());
    // The bracket of the IPv6 host is never closed, so this is no url at all. The ftp address
    // below does parse and is refused at a later step, with a different message.
    config::origins::replace("backend", "http://[::1");
    EXPECT_TRUE(answer_of("check_for_update").starts_with("error: updater endpoint is not a valid url: "));
    config::origins::replace("backend", "ftp://127.0.0.1");
    EXPECT_TRUE(
        answer_of("download_and_install_update").starts_with("error: failed to set the updater endpoint: "));

    config::origins::replace("backend", std::nullopt);
    // Taken from the exception itself, so the test follows its wording; it requires that the
    // commands pass the message on without a prefix of their own.
    const std::string not_configured =
        "error: " + std::string(config::origins::NotConfigured("backend").what());
    EXPECT_EQ(answer_of("check_for_update"), not_configured);
    EXPECT_EQ(answer_of("download_and_install_update"), not_configured);
    EXPECT_EQ(answer_of("get_launcher_releases", R"({"page":1,"pageSize":10})"), not_configured);
    expect_old_program();
}

TEST_F(UpdaterFlow, ReleasesComePageByPage) {
    // Replies are chosen by the query. The trailing "&" keeps "page=1" from matching page=10, and
    // it relies on pageSize coming after page, as the list of queries at the end confirms.
    backend.handle(std::string(kReleases), [](const wrenfold::testing::http::CapturedRequest& r) {
        if (r.query.find("page=1&") != std::string::npos)
            return Reply::json(
                R"({"items":[{"version":"2.0.7","channel":"stable","notes":"<i>a</i>","pub_date":"2024-05-01T10:00:00Z","x":1},)"
                R"({"version":"2.0.6","channel":"stable","notes":"b","pub_date":null}],"page":1,"page_count":2,"total":3,"extra":true})");
        if (r.query.find("page=2&") != std::string::npos)
            return Reply::json(
                R"({"items":[{"version":"2.0.5","channel":"stable","notes":"c"}],"page":2,"page_count":2,"total":3})");
        if (r.query.find("page=3&") != std::string::npos)
            return Reply::json(
                R"({"items":[{"version":"2.0.4","channel":"stable"}],"page":3,"page_count":2,"total":3})");
        return Reply::json(R"({"items":[],"page":0,"page_count":2,"total":3})");
    });
    // The unknown keys "x" and "extra" are dropped from the answer, and the notes keep their
    // markup.
    EXPECT_EQ(
        answer_of("get_launcher_releases", R"({"page":1,"pageSize":2})"),
        R"({"items":[{"version":"2.0.7","channel":"stable","notes":"<i>a</i>","pub_date":"2024-05-01T10:00:00Z"},)"
        R"({"version":"2.0.6","channel":"stable","notes":"b","pub_date":null}],"page":1,"page_count":2,"total":3})");
    // The server left pub_date out here, and the answer carries it as null, just as it does for an
    // explicit null.
    EXPECT_EQ(
        answer_of("get_launcher_releases", R"({"page":2,"pageSize":2})"),
        R"({"items":[{"version":"2.0.5","channel":"stable","notes":"c","pub_date":null}],"page":2,"page_count":2,"total":3})");
    // An entry without notes fails the whole page.
    const std::string failed = answer_of("get_launcher_releases", R"({"page":3,"pageSize":2})");
    EXPECT_TRUE(failed.starts_with(
        "error: Failed to parse launcher releases response (HTTP 200 OK): missing field `notes`"))
        << failed;
    COMMON_CONFIG->lock()->network_settings.update_channel = UpdateChannel::Beta;
    // Zero for page and size is passed on as given; the updater does not raise it to a lowest
    // value.
    EXPECT_EQ(answer_of("get_launcher_releases", R"({"page":0,"pageSize":0})"),
              R"({"items":[],"page":0,"page_count":2,"total":3})");

    // The server records requests in the order they came, so this one comparison checks the
    // parameters, their order and the channel read from the settings at each call.
    std::vector<std::string> queries;
    for (const auto& r : backend.requests(kReleases)) queries.push_back(r.query);
    EXPECT_EQ(queries, (std::vector<std::string>{
                           "channel=stable&page=1&pageSize=2", "channel=stable&page=2&pageSize=2",
                           "channel=stable&page=3&pageSize=2", "channel=beta&page=0&pageSize=0"}));
}

// The order follows semantic versioning: fewer identifiers come first when the rest is equal,
// numbers rank below words, and numbers compare by value, so beta.2 is lower than beta.11. The
// largest part accepted is 18446744073709551615, the top of 64 bits; one more is refused below.
TEST(UpdaterVersions, SemanticVersionPrecedence) {
    // Each is lower than the next.
    const char* ordered[] = {"1.0.0-alpha",
                             "1.0.0-alpha.1",
                             "1.0.0-alpha.beta",
                             "1.0.0-beta",
                             "1.0.0-beta.2",
                             "1.0.0-beta.11",
                             "1.0.0-rc.1",
                             "1.0.0",
                             "1.0.1",
                             "1.10.0",
                             "18446744073709551615.0.0"};
    // Stops one short of the end because each step reads the next entry. Comparing both ways also
    // catches a result that ignores the order of its arguments.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        EXPECT_LT(compare_versions(ordered[i], ordered[i + 1]), 0) << ordered[i];
        EXPECT_GT(compare_versions(ordered[i + 1], ordered[i]), 0) << ordered[i];
    }
    EXPECT_EQ(compare_versions("1.0.0+a", "1.0.0+b"), 0);
    // Each breaks one rule, such as too few or too many parts, a leading "v", an empty pre-release
    // or a pre-release number with a leading zero.
    for (const char* bad :
         {"1.0", "1.0.0.0", "v1.0.0", "1.0.0-", "1.0.0-01", "1..0", "18446744073709551616.0.0", ""})
        EXPECT_THROW(compare_versions(bad, "1.0.0"), UpdaterError) << bad;
}

}  // namespace
}  // namespace wrenfold::updater_support
