/*
 * Checks how an image file is recognised and from which folders it may be read. The first test
 * gives bytes straight to the type sniffer. The others build a temporary tree of folders, links
 * and special files and read paths in it through the fixture, whose read passes a fixed list of
 * allowed folders and whose refusal turns the result or the exception into text. A path is served
 * only when its name, its real location, its file type, its size and its content all pass.
 */
#include "platform/image/local_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/paths/read_file.hpp"
#include "support/temp_dir.hpp"

namespace wrenfold::image {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using testing::TempDir;
using testing::write_file;

// The 8-byte PNG signature with plain text behind it. It is no picture that could be decoded,
// which is enough here because the type is told from the first bytes.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a picture";

// Borrows the string's bytes, so the string has to outlive the span.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(LocalImage, SniffsImagesByTheirFirstBytes) {
    struct Case {
        std::string bytes;
        bool svg;
        std::optional<std::string> type;
    };
    // WEBP and WAVE files both start with RIFF and a length; the name at offset 8 tells them
    // apart. The s suffix keeps the NUL bytes of that length in the string.
    const Case cases[] = {
        {kPng, false, "image/png"},
        {"\xFF\xD8\xFF\xE0 jfif", false, "image/jpeg"},
        {"GIF89a....", false, "image/gif"},
        {"GIF87a....", false, "image/gif"},
        {"BM" + std::string(30, '\0'), false, "image/bmp"},
        {"RIFF\x10\0\0\0WEBPVP8 "s, false, "image/webp"},
        {"RIFF\x10\0\0\0WAVEfmt "s, false, std::nullopt},
        {"<html><script>alert(1)</script>", false, std::nullopt},
        {"", false, std::nullopt},
        // SVG text only where an SVG is expected.
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", true, "image/svg+xml"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- drawn -->\n<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" "
         "\"x.dtd\">\n<svg>",
         true, "image/svg+xml"},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", false, std::nullopt},
        {kPng, true, std::nullopt},
        {"<svgx>", true, std::nullopt},
        {"<html><svg>", true, std::nullopt},
        {"<?xml version=\"1.0\"", true, std::nullopt},
        // Entity declarations are not taken.
        {"<!DOCTYPE svg [<!ENTITY a \"b\">]><svg>", true, std::nullopt},
    };
    // The flag selects one of two separate sets: with it set, PNG bytes are refused just as SVG
    // text is without it.
    for (const auto& c : cases) EXPECT_EQ(sniff_image_type(bytes_of(c.bytes), c.svg), c.type) << c.bytes;
}

class LocalImageFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        fs::create_directories(icons_);
        fs::create_directories(skins_);
    }
    // The third folder is never created, so each read also shows that an allowed folder that does
    // not exist does not spoil the others.
    LocalImage read(const fs::path& p) { return read_local_image(p, {icons_, skins_, dir_ / "missing"}); }
    // Both kinds of exception become text, with a prefix on read errors, so that one table can
    // tell a refusal by rule from a file that could not be read. "served" matches none of the
    // expected reasons.
    std::string refusal(const fs::path& p) {
        try {
            read(p);
        } catch (const LocalImageRefused& e) {
            return e.what();
        } catch (const paths::ReadError& e) {
            return std::string("read error: ") + e.what();
        }
        return "served";
    }

    // Has to stay the first member: icons_ and skins_ are built from it, and members are
    // initialised in the order of their declaration.
    TempDir dir_{"local-image"};
    fs::path icons_ = dir_ / "icons";
    fs::path skins_ = dir_ / "game" / "launcher_skins";
};

TEST_F(LocalImageFiles, ServesImagesOfTheLaunchersFolders) {
    write_file(icons_ / "netherrack.png", kPng);
    write_file(skins_ / "a.PNG", kPng);
    write_file(icons_ / "drawn.svg", "<svg viewBox=\"0 0 1 1\"/>");
    // A link inside a folder to a picture in another of them.
    fs::create_symlink(skins_ / "a.PNG", icons_ / "linked.png");

    const auto png = read(icons_ / "netherrack.png");
    EXPECT_EQ(png.content_type, "image/png");
    EXPECT_EQ(std::string(png.bytes.begin(), png.bytes.end()), kPng);
    // The file is named a.PNG, so the extension is matched without regard to case.
    EXPECT_EQ(read(skins_ / "a.PNG").content_type, "image/png");
    EXPECT_EQ(read(icons_ / "drawn.svg").content_type, "image/svg+xml");
    EXPECT_EQ(read(icons_ / "linked.png").content_type, "image/png");
    // A folder named through a link is the folder it leads to.
    fs::create_directory_symlink(icons_, dir_ / "icons-link");
    EXPECT_EQ(read_local_image(icons_ / "netherrack.png", {dir_ / "icons-link"}).content_type, "image/png");
    EXPECT_EQ(read_local_image(dir_ / "icons-link" / "netherrack.png", {icons_}).content_type, "image/png");
}

TEST_F(LocalImageFiles, RefusesWhatIsNotAnImageOfTheLaunchersFolders) {
    write_file(dir_ / "outside.png", kPng);
    // The folder's name begins with that of the allowed one, so comparing paths as plain text
    // prefixes would let it in; whole components have to match.
    write_file(dir_ / "icons-evil" / "x.png", kPng);
    write_file(icons_ / "notes.txt", "text");
    write_file(icons_ / "page.png", "<html><script>alert(1)</script></html>");
    write_file(icons_ / "svg-as.png", "<svg/>");
    write_file(icons_ / "png-as.svg", kPng);
    fs::create_directories(icons_ / "folder.png");
    fs::create_symlink(dir_ / "outside.png", icons_ / "escape.png");
    // Leads from inside an allowed folder back to its parent. The path "up/outside.png" has no
    // dots in it, so it can be refused only once its links are resolved.
    fs::create_directory_symlink(dir_.path(), icons_ / "up");
    // Opening a pipe for reading normally blocks until something writes to it, so a reader that
    // does not guard against this would hang the test here.
    ASSERT_EQ(::mkfifo((icons_ / "pipe.png").c_str(), 0600), 0);
    // Larger than the limit, without writing it out.
    { std::ofstream{icons_ / "huge.png"} << kPng; }
    // One byte over the limit. Growing the file by its size leaves a hole, so hardly any disk
    // space is used.
    fs::resize_file(icons_ / "huge.png", kLocalImageLimit + 1);

    struct Case {
        fs::path path;
        std::string why;
    };
    // Each file breaks one rule, and the reason shows which check caught it. Dot components are
    // refused as such, even where "." would lead to a place inside the folder. The names page.png
    // and png-as.svg pass the name check and fail on their content.
    const Case cases[] = {
        {dir_ / "outside.png", "outside the launcher's folders"},
        {dir_ / "icons-evil" / "x.png", "outside the launcher's folders"},
        {icons_ / "escape.png", "outside the launcher's folders"},
        {icons_ / "up" / "outside.png", "outside the launcher's folders"},
        {icons_ / ".." / "outside.png", "component"},
        {icons_ / "." / "netherrack.png", "component"},
        {"icons/x.png", "not an absolute path"},
        {"", "not an absolute path"},
        {icons_ / "notes.txt", "not an image file name"},
        {icons_ / "page.png", "not an image"},
        {icons_ / "svg-as.png", "not an image"},
        {icons_ / "png-as.svg", "not an image"},
        {icons_ / "folder.png", "not a regular file"},
        {icons_ / "pipe.png", "not a regular file"},
        {icons_ / "huge.png", "larger than the limit"},
        {icons_ / "absent.png", "read error"},
        {"/etc/passwd", "not an image file name"},
    };
    for (const auto& c : cases) EXPECT_NE(refusal(c.path).find(c.why), std::string::npos) << c.path << ": " << refusal(c.path);
    // No folder at all: nothing is served.
    write_file(icons_ / "ok.png", kPng);
    EXPECT_THROW(read_local_image(icons_ / "ok.png", {}), LocalImageRefused);
}

}  // namespace
}  // namespace wrenfold::image
