/*
 * Runs the launcher headless against a temporary home folder and checks its saved-skin commands by
 * what they answer, what they log and what they leave on disk. The fixture turns pairs of command
 * and arguments into JSON lines, gives them to one run and sorts the replies into Answer values.
 * What one run leaves for the next lies in that home folder, so a test can damage the index or
 * drop pictures beside it and let the next command meet the change. Error texts, file names and
 * the index layout are compared literally, so rewording any of them breaks tests here.
 */
#include <gtest/gtest.h>

#include <stb/stb_image_write.h>

#include <map>
#include <set>

#include "platform/base64/base64.hpp"
#include "platform/image/encode.hpp"
#include "support/headless.hpp"
#include "support/http/scripted_server.hpp"
#include "support/image/png_fixture.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::profile::skin_library {
namespace {

namespace fs = std::filesystem;
using testing::http::Reply;
using testing::http::ScriptedServer;

// Fills every channel, alpha included, with the same value at four bytes per pixel. The tests call
// this again to get the expected bytes of a stored file, so equal sizes must encode to equal
// bytes. Widening the width first makes the product a std::size_t and not an int.
std::string png(int w, int h) {
    image::Rgba p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, 200)};
    const auto bytes = image::encode_png(p);
    return std::string(bytes.begin(), bytes.end());
}

// Callback for the JPEG writer. The writer may hand over the picture in several pieces, so each
// piece is added to the string behind the context pointer and nothing is overwritten.
void append(void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<char*>(data), static_cast<std::size_t>(size));
}

// A real JPEG whose size can be a valid skin or cape size, so that a refusal can come from the
// format alone. The first 90 is the grey level of the pixels, the last one the encoder's quality.
std::string jpeg(int w, int h) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(w) * h * 3, 90);
    std::string out;
    stbi_write_jpg_to_func(&append, &out, w, h, 3, rgb.data(), 90);
    return out;
}

// One command's reply, taken apart. A command that answers null still has a value in ok, which is
// how the tests tell it from a refusal; err stays empty on success, so comparing it with an empty
// string checks that a command went through.
struct Answer {
    std::optional<json::Value> ok;
    std::string err;
    std::string bytes;
    std::string fields;  // what goes beside an error's text, as the line has it
};

class SkinLibrary : public ::testing::Test {
  protected:
    fs::path dir() const { return home_ / "data" / ".minecraft" / "launcher_skins"; }
    fs::path index() const { return dir() / "index.json"; }

    // Writes an input picture into the home folder, outside the skin folder, and gives its full
    // path for a filePath argument. The same name overwrites the earlier file.
    std::string file(const std::string& name, const std::string& bytes) {
        testing::write_file(home_ / name, bytes);
        return (home_ / name).string();
    }

    // Commands of one run may finish in any order: one per run unless they may.
    std::vector<Answer> run(const std::vector<std::pair<std::string, std::string>>& commands) {
        // Ids count from 1 in the order of the commands, and the replies are looked up by these
        // ids below, so the result keeps the order of the commands even when the launcher finishes
        // them in another. The arguments are pasted in as they are and must already be JSON text.
        std::vector<std::string> lines;
        for (std::size_t i = 0; i < commands.size(); ++i)
            lines.push_back(fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", i + 1, commands[i].first,
                                        commands[i].second));
        const auto result = testing::run_headless(home_.path(), lines);
        EXPECT_EQ(result.exit_code, 0) << result.stderr_text;
        // The warnings of every run so far, from the launcher's log files.
        log_.clear();
        // With the error code given, a log folder that does not exist yet yields an end iterator
        // and no exception, and the log text just stays empty.
        std::error_code ec;
        for (fs::recursive_directory_iterator it(home_ / "data" / "Wrenfold" / "logs", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file()) log_ += testing::read_file(it->path());
        std::vector<Answer> out;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            Answer a;
            if (const auto* line = result.answer(static_cast<int>(i + 1))) {
                if (const auto* ok = line->find("ok")) a.ok = *ok;
                if (const auto* err = line->find("err"); err && err->is_string()) {
                    a.err = err->as_string();
                    const std::string text = json::to_text(*line);
                    const std::string head = R"("err":)" + json::to_text(*err);
                    // Keeps what follows the error in the line. For
                    // {"id":1,"err":"x","kind":"http"} the head is "err":"x" and the rest is
                    // ,"kind":"http"} before the brace is cut off.
                    a.fields = text.substr(text.find(head) + head.size());
                    a.fields.pop_back();  // the line's closing brace
                }
                if (const auto* b = line->find("bytes_b64")) a.bytes = base64::decode(b->as_string()).value_or("");
            } else {
                // A missing reply fails the test but still leaves an empty Answer in its place, so
                // the indexes of the later answers stay right.
                ADD_FAILURE() << commands[i].first << " got no answer";
            }
            out.push_back(std::move(a));
        }
        return out;
    }
    // Runs a single command to its end, so whatever it wrote is on disk before the next statement
    // looks. Taking the first element is valid because run gives one Answer per command.
    Answer one(const std::string& cmd, const std::string& args = "{}") { return run({{cmd, args}})[0]; }

    json::Value saved(const std::string& name, const std::string& variant, const std::string& bytes) {
        // The name is quoted as JSON, which lets tests pass tabs and line breaks; the variant and
        // the path are put in unescaped.
        const Answer a = one("save_skin_from_file", fmt::format(R"({{"name":{},"variant":"{}","filePath":"{}"}})",
                                                                json::Writer::quote(name), variant,
                                                                file("upload.png", bytes)));
        EXPECT_TRUE(a.ok) << a.err;
        // After a failed save the caller gets a null value. The failure is already recorded, but
        // id_of needs an entry that has an "id".
        return a.ok.value_or(json::Value());
    }
    static std::string id_of(const json::Value& entry) { return entry.find("id")->as_string(); }
    // The texts of the indexes set aside so far.
    std::multiset<std::string> set_aside() const {
        // A multiset, since the set-aside names differ from run to run and their order is not
        // fixed, while two equal texts must still count as two. The skin folder has to exist when
        // this is called.
        std::multiset<std::string> out;
        for (const auto& e : fs::directory_iterator(dir()))
            if (e.path().filename().string().starts_with("index.json.corrupt-"))
                out.insert(testing::read_file(e.path()));
        return out;
    }
    std::vector<json::Value> listed() {
        const Answer a = one("get_saved_skins");
        return a.ok ? a.ok->items() : std::vector<json::Value>{};
    }

    testing::TempDir home_{"headless-skin-library"};
    std::string log_;
};

TEST_F(SkinLibrary, FirstSaveCreatesTheFolderAndTheIndexInItsIndentedForm) {
    // Listing an empty library must not create anything; the folder check two lines down covers
    // this command and the failed read together.
    EXPECT_EQ(json::to_text(*one("get_saved_skins").ok), "[]");
    EXPECT_EQ(one("read_saved_skin", R"({"id":"x"})").err, "No such file or directory");
    EXPECT_FALSE(fs::exists(dir()));

    // A blank name is replaced by a numbered one, and "Slim" with a capital is not taken for
    // "slim" but falls back to classic.
    const json::Value first = saved("  ", "Slim", png(64, 64));
    EXPECT_EQ(first.find("name")->as_string(), "Скин 1");
    EXPECT_EQ(first.find("variant")->as_string(), "classic");
    const std::string id = id_of(first);
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 text form of a UUID, index 14 is the first digit of the third group, which
    // holds the version: 8 digits, a dash, 4 digits and a dash come before it.
    EXPECT_EQ(id[14], '4');
    EXPECT_EQ(testing::read_file(dir() / (id + ".png")), png(64, 64));
    const json::Value second = saved(" Alex ", "slim", png(64, 32));
    // Pins the whole file: two spaces per level, this key order, no line break at the end, and
    // Cyrillic written as it is and not as escapes. " Alex " has been trimmed.
    EXPECT_EQ(testing::read_file(index()),
              "[\n  {\n    \"id\": \"" + id + "\",\n    \"name\": \"Скин 1\",\n    \"variant\": \"classic\",\n"
              "    \"has_cape\": false\n  },\n  {\n    \"id\": \"" + id_of(second) +
                  "\",\n    \"name\": \"Alex\",\n    \"variant\": \"slim\",\n    \"has_cape\": false\n  }\n]");
    EXPECT_EQ(one("read_saved_skin", R"({"id":")" + id + R"("})").bytes, png(64, 64));
    saved("third", "classic", png(64, 64));
    // The number follows the count of entries and not the last number used: three skins are
    // stored, only one of them named by number, and the next is 4.
    EXPECT_EQ(saved("\t \n", "", png(64, 64)).find("name")->as_string(), "Скин 4");

    // An entry with extra keys and a stale has_cape reads normally; the file decides.
    std::string text = testing::read_file(index());
    // The searched text is 17 characters long, and only its first occurrence, that of the first
    // entry, is replaced.
    text.replace(text.find("\"has_cape\": false"), 17, "\"has_cape\": true, \"extra\": 1");
    testing::write_file(index(), text);
    const auto list = listed();
    ASSERT_EQ(list.size(), 4u);
    EXPECT_FALSE(list[0].find("has_cape")->as_bool());
    // The cape is put there without a command, so the index still says false for this entry; the
    // listing has to look for the file.
    testing::write_file(dir() / (id_of(list[1]) + ".cape.png"), png(2, 1));
    EXPECT_TRUE(listed()[1].find("has_cape")->as_bool());
}

TEST_F(SkinLibrary, ImagesAreCheckedBeforeAnythingIsWritten) {
    // Returns only the error text, with the same name and variant each time, so the picture is the
    // one thing that differs between the calls.
    const auto refusal = [&](const std::string& bytes) {
        return one("save_skin_from_file",
                   R"({"name":"x","variant":"classic","filePath":")" + file("bad.png", bytes) + R"("})")
            .err;
    };
    EXPECT_EQ(refusal(png(64, 48)), "Скин должен быть 64×64 или 64×32 пикселя (получено 64×48)");
    EXPECT_EQ(refusal(png(128, 128)), "Скин должен быть 64×64 или 64×32 пикселя (получено 128×128)");
    EXPECT_EQ(refusal(jpeg(64, 64)), "Файл не является PNG");
    // Eight bytes are just the PNG signature with no header after it. The 60 bytes of the next
    // case do include the header with its valid size, so that one gets as far as decoding and
    // fails there with another text.
    EXPECT_EQ(refusal(png(64, 64).substr(0, 8)), "Файл не является PNG");
    EXPECT_TRUE(refusal(png(64, 64).substr(0, 60)).starts_with("Не удалось прочитать изображение: "));
    // A 2 MB file whose 64 × 64 pixels come with 2 GiB of image data.
    EXPECT_EQ(refusal(testing::image::png_bomb(64, 64, 2ull << 30)),
              "Не удалось прочитать изображение: the image data go on past the 64×64 pixels its header states");
    std::string huge = png(64, 64);
    // The width is a big-endian number in bytes 16 to 19. 64 is 00 00 00 40, and with 0x13 in byte
    // 18 it reads 0x1340, or 4928. The pixel data no longer fit the header, yet the answer names
    // the size, so the size is checked before decoding.
    huge[18] = 0x13;  // the header claims 4928 pixels wide
    EXPECT_EQ(refusal(huge), "Скин должен быть 64×64 или 64×32 пикселя (получено 4928×64)");
    EXPECT_EQ(one("save_skin_from_file", R"({"name":"x","variant":"classic","filePath":"/no/such"})").err,
              "No such file or directory");
    // None of the refusals above may have created the skin folder, not even an empty one.
    EXPECT_FALSE(fs::exists(dir()));

    const std::string id = id_of(saved("skin", "slim", png(64, 64)));
    const auto cape = [&](const std::string& bytes) {
        return one("set_saved_skin_cape", R"({"id":")" + id + R"(","filePath":")" + file("cape.png", bytes) + R"("})")
            .err;
    };
    EXPECT_EQ(cape(png(64, 64)), "skins.error.capeShape");
    EXPECT_EQ(cape(jpeg(64, 32)), "skins.error.notPng");
    std::string wide = png(64, 32);
    // Byte 17 stands two places above the lowest, so the width becomes 0x200040, which is 2097152
    // + 64.
    wide[17] = 0x20;  // 2097216 × 32: unreadable before any pixel is decoded
    EXPECT_EQ(cape(wide), "skins.error.unreadable");
    // The answer carries only a message key, so the measured size has to be found in the log. The
    // log text covers the earlier runs too, which is why both lines can be checked after the third
    // refusal.
    EXPECT_NE(log_.find("cape rejected: 64x64 is not 2:1"), std::string::npos) << log_;
    EXPECT_NE(log_.find("cape image unreadable: "), std::string::npos);
    EXPECT_FALSE(fs::exists(dir() / (id + ".cape.png")));
    // Twice as wide as high is enough, at any of these scales. Each cape replaces the one before,
    // so the 2×1 at the end of the list is what the next command reads back.
    for (const auto& [w, h] : {std::pair{64, 32}, {128, 64}, {2, 1}}) EXPECT_EQ(cape(png(w, h)), "") << w;
    EXPECT_EQ(one("read_saved_skin_cape", R"({"id":")" + id + R"("})").bytes, png(2, 1));
    EXPECT_EQ(one("replace_saved_skin", R"({"id":")" + id + R"(","filePath":")" + file("n.png", png(64, 32)) + R"("})")
                  .err,
              "");
    EXPECT_EQ(testing::read_file(dir() / (id + ".png")), png(64, 32));
    EXPECT_EQ(one("replace_saved_skin", R"({"id":"nope","filePath":")" + file("n.png", png(64, 32)) + R"("})").err,
              "Скин не найден");
}

TEST_F(SkinLibrary, CopyRenameDeleteAndIdsThatCouldEscape) {
    const std::string id = id_of(saved("Steve", "slim", png(64, 64)));
    const auto plain = id_of(saved("Plain", "classic", png(64, 32)));
    one("set_saved_skin_cape", R"({"id":")" + id + R"(","filePath":")" + file("c.png", png(64, 32)) + R"("})");

    // The copy has an id of its own and its own cape file, so later changes to the original do not
    // reach it.
    const json::Value copy = *one("duplicate_saved_skin", R"({"id":")" + id + R"("})").ok;
    EXPECT_EQ(copy.find("name")->as_string(), "Steve (копия)");
    EXPECT_EQ(copy.find("variant")->as_string(), "slim");
    EXPECT_TRUE(copy.find("has_cape")->as_bool());
    EXPECT_EQ(testing::read_file(dir() / (id_of(copy) + ".cape.png")), png(64, 32));
    EXPECT_FALSE(one("duplicate_saved_skin", R"({"id":")" + plain + R"("})").ok->find("has_cape")->as_bool());

    // A blank name in an update keeps the old one, unlike in a save, where it gets a number. An
    // unknown variant does not keep the old value: the skin was slim and becomes classic.
    const json::Value renamed = *one("update_saved_skin", R"({"id":")" + id + R"(","name":"   ","variant":"Slim"})").ok;
    EXPECT_EQ(renamed.find("name")->as_string(), "Steve");
    EXPECT_EQ(renamed.find("variant")->as_string(), "classic");
    EXPECT_TRUE(renamed.find("has_cape")->as_bool());

    // Taken after the copies and the rename, and used twice: an unknown id and the ids with path
    // parts below must both leave the index byte for byte the same.
    const std::string before = testing::read_file(index());
    EXPECT_EQ(json::to_text(*one("delete_saved_skin", R"({"id":"no-such"})").ok), "null");
    EXPECT_EQ(testing::read_file(index()), before);

    one("clear_saved_skin_cape", R"({"id":")" + id + R"("})");
    EXPECT_FALSE(fs::exists(dir() / (id + ".cape.png")));
    // Clearing a cape that is already gone succeeds as well.
    EXPECT_EQ(json::to_text(*one("clear_saved_skin_cape", R"({"id":")" + id + R"("})").ok), "null");

    // A file beside the folder that an id with "/" would reach.
    testing::write_file(dir().parent_path() / "victim.png", "keep");
    // Both files really exist where "../victim" would lead, so a command that joined the id to the
    // folder would find them and read or delete them instead of answering that there is no such
    // skin.
    testing::write_file(dir().parent_path() / "victim.cape.png", "keep");
    for (const char* cmd : {"read_saved_skin", "read_saved_skin_cape", "delete_saved_skin", "duplicate_saved_skin",
                            "clear_saved_skin_cape"})
        EXPECT_EQ(one(cmd, R"({"id":"../victim"})").err, "Скин не найден") << cmd;
    // The JSON escape makes this ..\victim, the same climb written with a backslash.
    EXPECT_EQ(one("update_saved_skin", R"({"id":"..\\victim","name":"a","variant":"slim"})").err, "Скин не найден");
    EXPECT_EQ(testing::read_file(dir().parent_path() / "victim.png"), "keep");
    EXPECT_EQ(testing::read_file(dir().parent_path() / "victim.cape.png"), "keep");
    EXPECT_EQ(testing::read_file(index()), before);

    EXPECT_EQ(json::to_text(*one("delete_saved_skin", R"({"id":")" + id + R"("})").ok), "null");
    EXPECT_FALSE(fs::exists(dir() / (id + ".png")));
    // Steve, Plain and a copy of each made four; Steve itself is gone.
    EXPECT_EQ(listed().size(), 3u);
}

TEST_F(SkinLibrary, AnUnreadableIndexIsSetAsideAndAFailedWriteKeepsTheOldOne) {
    // The first is valid JSON but no list; the second is a list whose entry has no variant. Either
    // one makes the whole index unreadable.
    const std::vector<std::string> broken{R"({"id":"a"})", R"([{"id":"a","name":"b"}])"};
    for (const std::string& text : broken) {
        testing::write_file(index(), text);
        EXPECT_EQ(listed().size(), 0u);
        // There are no pictures to recover from here, so the new index is an empty list.
        EXPECT_EQ(testing::read_file(index()), "[]");
    }
    // Each broken index is kept under a name of its own.
    EXPECT_EQ(set_aside(), std::multiset<std::string>(broken.begin(), broken.end()));
    EXPECT_NE(log_.find("skin index parse failed: "), std::string::npos);
    EXPECT_NE(log_.find("; backing up corrupt index.json"), std::string::npos);

    const std::string id = id_of(saved("a", "classic", png(64, 64)));
    const std::string before = testing::read_file(index());
    fs::create_directories(dir() / "index.json.tmp");  // the write's temporary file cannot be made
    EXPECT_FALSE(one("update_saved_skin", R"({"id":")" + id + R"(","name":"b","variant":"slim"})").err.empty());
    // The new text goes to a temporary file first, so a failure there cannot touch the existing
    // index.
    EXPECT_EQ(testing::read_file(index()), before);
    fs::remove(dir() / "index.json.tmp");

    // Two changes at once both land.
    const std::string other = id_of(saved("c", "classic", png(64, 64)));
    // Both updates belong to one run and may overlap. If each read the index before the other
    // wrote it, one of the two names checked below would be lost.
    const auto answers = run({{"update_saved_skin", R"({"id":")" + id + R"(","name":"first","variant":"slim"})"},
                              {"update_saved_skin", R"({"id":")" + other + R"(","name":"second","variant":"slim"})"}});
    EXPECT_TRUE(answers[0].ok && answers[1].ok);
    const auto list = listed();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].find("name")->as_string(), "first");
    EXPECT_EQ(list[1].find("name")->as_string(), "second");
}

TEST_F(SkinLibrary, SavedSkinsOutliveTwoBrokenIndexes) {
    const std::string first = id_of(saved("first", "slim", png(64, 64)));
    const std::string second = id_of(saved("second", "classic", png(64, 32)));
    testing::write_file(dir() / (second + ".cape.png"), png(2, 1));
    const std::vector<std::string> broken{"not json", R"([{"id":"a"}])"};
    for (const std::string& text : broken) {
        SCOPED_TRACE(text);
        testing::write_file(index(), text);
        // Listed from their pictures, named by the creation rule, and written so.
        const auto list = listed();
        std::map<std::string, bool> capes;
        // The order in which the pictures are found is not fixed, so ids and names are checked as
        // sets and no name is tied to an id.
        std::set<std::string> names;
        for (const auto& e : list) {
            capes[e.find("id")->as_string()] = e.find("has_cape")->as_bool();
            names.insert(e.find("name")->as_string());
            // The first skin was saved as slim, but the variant stood only in the index, so
            // recovery falls back to classic.
            EXPECT_EQ(e.find("variant")->as_string(), "classic");
        }
        EXPECT_EQ(capes, (std::map<std::string, bool>{{first, false}, {second, true}}));
        EXPECT_EQ(names, (std::set<std::string>{"Скин 1", "Скин 2"}));
        EXPECT_EQ(json::parse(testing::read_file(index())).items().size(), 2u);
    }
    EXPECT_EQ(set_aside(), std::multiset<std::string>(broken.begin(), broken.end()));
    // A skin saved onto a broken index is listed once.
    testing::write_file(index(), "[");
    const std::string third = id_of(saved("third", "slim", png(64, 64)));
    // A multiset keeps duplicates: the new picture could be listed once from the folder and once
    // as the saved entry, and a plain set would hide that.
    std::multiset<std::string> ids;
    for (const auto& e : listed()) ids.insert(id_of(e));
    EXPECT_EQ(ids, (std::multiset<std::string>{first, second, third}));
    // The library goes on as before.
    const auto renamed = one("update_saved_skin", R"({"id":")" + first + R"(","name":"again","variant":"slim"})");
    ASSERT_TRUE(renamed.ok) << renamed.err;
    EXPECT_EQ(listed().size(), 3u);
}

// A sparse index of 64 GiB: read whole, it would end the run.
TEST_F(SkinLibrary, AnOversizeIndexIsSetAsideUnreadAndTheSkinsListedFromTheirPictures) {
    const std::string id = id_of(saved("kept", "slim", png(64, 64)));
    const std::uint64_t size = std::uint64_t{64} << 30;
    // Growing the file this way leaves a hole where no data were written, so it takes hardly any
    // disk space on file systems that support sparse files.
    fs::resize_file(index(), size);
    const auto list = listed();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(id_of(list[0]), id);
    EXPECT_NE(log_.find("it holds more than the 33554432 bytes an index may"), std::string::npos) << log_;
    std::vector<std::uint64_t> aside;
    for (const auto& e : fs::directory_iterator(dir()))
        if (e.path().filename().string().starts_with("index.json.corrupt-")) aside.push_back(fs::file_size(e.path()));
    // The file set aside still has its full 64 GiB length, so it was kept whole and not cut down
    // to the limit.
    EXPECT_EQ(aside, std::vector<std::uint64_t>{size});
    EXPECT_EQ(json::parse(testing::read_file(index())).items().size(), 1u);
}

TEST_F(SkinLibrary, SavingFromAUrlTakesOnlyAPngThatArrived) {
    ScriptedServer server;
    server.route("/skin.png", Reply::text(png(64, 64)).header("content-type", "image/png"));
    server.route("/page", Reply::text("<html></html>").header("content-type", "text/html"));
    // Gives the whole Answer and not just the error, because the tests below look at the extra
    // fields and at the saved entry too.
    const auto from = [&](const std::string& path) {
        return one("save_skin_from_url", R"({"name":"web","variant":"slim","url":")" + server.url(path) + R"("})");
    };
    const Answer missing = from("/missing");
    EXPECT_EQ(missing.err, "HTTP 404 Not Found");
    // The status and the server it came from go beside the text.
    EXPECT_EQ(missing.fields, R"(,"kind":"http","status":404,"host":"127.0.0.1")");
    // This request succeeds with status 200, so it is the content that is refused.
    EXPECT_EQ(from("/page").err, "Файл не является PNG");
    const Answer ok = from("/skin.png");
    ASSERT_TRUE(ok.ok) << ok.err;
    EXPECT_EQ(testing::read_file(dir() / (id_of(*ok.ok) + ".png")), png(64, 64));
}

}  // namespace
}  // namespace wrenfold::profile::skin_library
