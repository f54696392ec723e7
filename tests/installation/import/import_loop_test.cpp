// The import loop: instances imported one by one with "copying" before each
// and "done" at the end, failures kept apart, and a cancellation seen
// between instances.

#include <cerrno>
#include <functional>

#include <gtest/gtest.h>

#include "cancellation/cancellation.hpp"
#include "installation/import/commands.hpp"
#include "installation/import/progress.hpp"
#include "platform/error.hpp"
#include "platform/error_subject.hpp"
#include "support/recording_window.hpp"

namespace wrenfold::testing {
namespace {

namespace imp = installation::import;
namespace fs = std::filesystem;

// A source whose imports answer from a script: an error text, or an
// installation named after the id with a missing count.
class ScriptedSource final : public imp::source::InstanceSource {
  public:
    std::function<imp::common::Imported(const std::string&)> on_import;

    std::vector<fs::path> default_roots(const std::vector<fs::path>&) const override { return {}; }
    bool has_instances(const fs::path&) const override { return true; }
    std::optional<fs::path> normalize_root(const fs::path& p) const override { return p; }
    std::vector<imp::common::ExternalInstance> list(const fs::path&) const override { return {}; }
    imp::common::Imported import(const fs::path&, const std::string& id) const override { return on_import(id); }
};

imp::common::Imported made(const std::string& id, std::uint32_t missing = 0) {
    imp::common::Imported out;
    out.installation.id = id;
    out.missing = missing;
    // Two named, the rest only counted.
    if (missing > 0) out.missing_names = {"mods/a.jar", "config/b.toml"};
    return out;
}

std::vector<std::string> progress(const RecordingWindow& window) {
    std::vector<std::string> out;
    for (const auto& p : window.payloads("import:progress")) {
        const auto e = json::from_text<imp::progress::ImportProgress>(p);
        out.push_back(fmt::format("{} {}/{} {}", e.id, e.current, e.total, json::enum_name(e.phase)));
    }
    return out;
}

std::vector<std::string> ids_of(const imp::ImportOutcome& outcome) {
    std::vector<std::string> out;
    for (const auto& i : outcome.installations) out.push_back(i.id);
    return out;
}

TEST(ImportLoop, FailedIdsAreLeftOutNamedWithWhyAndEveryStepIsReported) {
    ScopedRecordingWindow window;
    ScriptedSource source;
    source.on_import = [](const std::string& id) {
        if (id == "y") throw Error("broken");
        if (id == "v") throw os_failure("Failed to create", "/i/v", EACCES);
        if (id == "w")
            throw imp::source::UnreadableInstance("Failed to parse instance: /r/w",
                                                  "import.unreadable.damaged|mmc-pack.json");
        return made(id, id == "z" ? 3 : 0);
    };
    const auto outcome = imp::import_each(source, "/r", {"x", "y", "z", "w", "v"}, "import:prism", {});
    EXPECT_EQ(ids_of(outcome), (std::vector<std::string>{"x", "z"}));
    // A failure of a known kind names it and what it is about, for the page to say.
    EXPECT_EQ(json::to_text(outcome.incomplete),
              R"([{"id":"y","reason":"broken"},)"
              R"({"id":"z","reason":"import.incomplete.missingFiles|3","missing":["mods/a.jar","config/b.toml"]},)"
              R"({"id":"w","reason":"import.unreadable.damaged|mmc-pack.json"},)"
              R"j({"id":"v","reason":"Failed to create \"/i/v\": Permission denied (os error 13)",)j"
              R"("kind":"permission","subject":"/i/v"}])");
    EXPECT_EQ(progress(*window),
              (std::vector<std::string>{"import:prism 0/5 copying", "import:prism 1/5 copying",
                                        "import:prism 2/5 copying", "import:prism 3/5 copying",
                                        "import:prism 4/5 copying", "import:prism 5/5 done"}));
}

TEST(ImportLoop, WhenEveryIdFailsTheirErrorsAreJoined) {
    ScopedRecordingWindow window;
    ScriptedSource source;
    source.on_import = [](const std::string& id) -> imp::common::Imported {
        throw Error(id == "x" ? "a" : id == "y" ? "b" : "c");
    };
    try {
        imp::import_each(source, "/r", {"x", "y", "z"}, "import:mojang", {});
        ADD_FAILURE() << "no error";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "x: a; y: b; z: c");
    }
    EXPECT_EQ(progress(*window).back(), "import:mojang 3/3 done");
}

TEST(ImportLoop, ACancelDuringTheFirstImportFinishesItAndStops) {
    ScopedRecordingWindow window;
    cancellation::Registry registry;
    auto registration = registry.register_operation("import:curseforge");
    ScriptedSource source;
    int calls = 0;
    source.on_import = [&](const std::string& id) {
        ++calls;
        registry.cancel("import:curseforge");
        return made(id);
    };
    const auto outcome =
        imp::import_each(source, "/r", {"a", "b", "c", "d", "e"}, "import:curseforge", registration.watch());
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(ids_of(outcome), (std::vector<std::string>{"a"}));
    EXPECT_EQ(progress(*window),
              (std::vector<std::string>{"import:curseforge 0/5 copying", "import:curseforge 5/5 done"}));
}

TEST(ImportLoop, NoIdsGiveOneDoneAndAnEmptyOutcome) {
    ScopedRecordingWindow window;
    ScriptedSource source;
    source.on_import = [](const std::string& id) { return made(id); };
    const auto outcome = imp::import_each(source, "/r", {}, "import:gdlauncher", {});
    EXPECT_EQ(json::to_text(outcome), R"({"installations":[],"incomplete":[]})");
    EXPECT_EQ(progress(*window), (std::vector<std::string>{"import:gdlauncher 0/0 done"}));
}

}  // namespace
}  // namespace wrenfold::testing
