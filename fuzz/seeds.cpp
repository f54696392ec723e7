// Writes the first corpus of a fuzz target into a folder: small inputs of the
// shapes the tests use (their fixtures are mostly built inline, not files)
// and, given the tests' folder, its JSON fixtures as the target's input.
//   fuzz_seeds <target> <folder> [<tests folder>]
#include <unistd.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <zlib.h>

#include "platform/image/encode.hpp"
#include "platform/nbt/nbt.hpp"
#include "platform/yamux/frame.hpp"
#include "platform/zip/writer.hpp"

using namespace wrenfold;
using namespace std::literals;

namespace {

// Builds the archive in an anonymous memory file, because the writer works on a descriptor, and
// returns its bytes. A name ending in a slash becomes a directory and its content is ignored.
// `method` applies to the files alone.
std::string zip_of(const std::vector<std::pair<std::string, std::string>>& files, std::uint16_t method) {
    const int fd = ::memfd_create("seed", 0);
    {
        // The block destroys the writer before the descriptor is read back and closed.
        zip::Writer w(fd);
        for (const auto& [name, content] : files) {
            if (name.ends_with('/'))
                w.add_directory(name);
            else
                w.add_file(name, content, {.method = method, .modified = 0});
        }
        w.finish();
    }
    // Seeking to the end yields the size. It also moves the file offset there, so the bytes are
    // read with pread from an explicit 0.
    std::string out(static_cast<std::size_t>(::lseek(fd, 0, SEEK_END)), '\0');
    (void)::pread(fd, out.data(), out.size(), 0);
    ::close(fd);
    return out;
}

// `length` is separate from the payload because only data frames use it as a byte count: a window
// update of 4096 carries no payload, while "hello" is passed with 5. The caller has to keep the
// two in step for data.
std::string yamux(std::uint8_t type, std::uint16_t flags, std::uint32_t id, std::uint32_t length,
                  std::string payload = {}) {
    return yamux::encode_frame({.type = type, .flags = flags, .stream_id = id, .length = length}, payload.data(),
                               payload.size());
}

// A server's unmasked frame.
std::string ws(std::uint8_t first, const std::string& payload) {
    // The first byte goes out as given and holds the final-fragment bit and the opcode: 0x81 is a
    // whole text message, 0x01 opens a fragmented one and 0x80 ends it.
    std::string out(1, static_cast<char>(first));
    if (payload.size() < 126) {
        out += static_cast<char>(payload.size());
    } else {
        // From 126 bytes on, the marker 126 is followed by the length in two bytes, high byte
        // first: 200 becomes 126, 0x00, 0xC8. The eight-byte form is not built, so a payload may
        // have at most 65535 bytes.
        out += static_cast<char>(126);
        out += static_cast<char>(payload.size() >> 8);
        out += static_cast<char>(payload.size() & 0xFF);
    }
    return out + payload;
}

// The author list mixes a string, an object and a bare number, so a reader meets each kind of
// element.
const char* const kFabric =
    R"({"name":"Sodium","version":"0.5.8","description":"Fast","authors":["A",{"name":"B","contact":{}},3],"icon":"assets/sodium/icon.png"})";
// Contributors are an object from name to role here, not a list.
const char* const kQuilt =
    R"({"quilt_loader":{"id":"qid","version":"2","metadata":{"name":"Q","description":"d","icon":"i.png","contributors":{"Zed":"Owner","Ann":"Artist"}}}})";
// Has a version placeholder, a name padded with spaces, authors in one string and a multi-line
// description.
const char* const kToml =
    "modLoader=\"javafml\"\nloaderVersion=\"[47,)\"\n[[mods]]\nmodId=\"m\"\nversion=\"${file.jarVersion}\"\n"
    "displayName=\"  My Mod \"\nauthors=\"A, B\"\ndescription='''\nLong\n'''\nlogoFile=\"logo.png\"\n";
// The top level is an array, and the entry has both `authorList`, with a number in it, and
// `authors`.
const char* const kMcmod =
    R"([{"name":"M","version":"1","description":"D","authorList":["x",2],"authors":"ignored","logoFile":"l.png"}])";
// The first file has two downloads, hashes and an env; the second has an empty download list and
// neither of the others.
const char* const kMrpack = R"({"formatVersion":1,"game":"minecraft","name":"P","versionId":"1",
    "files":[{"path":"mods/a.jar","downloads":["https://cdn/data/P1/versions/V1/a.jar","https://other/a.jar"],
              "fileSize":10,"hashes":{"sha1":"0123456789012345678901234567890123456789"},"env":{"server":"required","client":"unsupported"}},
             {"path":"config/x.toml","downloads":[],"fileSize":3}],
    "dependencies":{"minecraft":"1.20.1","fabric-loader":"0.15.0"}})";
// One file is required and one is not, so both outcomes of the filter in the pack_index target are
// reached.
const char* const kCurseForge = R"({"minecraft":{"version":"1.20.1","modLoaders":[{"id":"forge-47.2.0","primary":true}]},
    "manifestType":"minecraftModpack","manifestVersion":1,"name":"Pack","version":"1.0","author":"me",
    "files":[{"projectID":1,"fileID":2,"required":true},{"projectID":3,"fileID":4,"required":false}],"overrides":"overrides"})";


// A PNG chunk with its length and CRC.
std::string png_chunk(std::string_view type, std::string_view data) {
    std::string out;
    // Writes the highest byte first. `shift` has to be signed: it runs 24, 16, 8, 0 and the loop
    // ends at -8.
    const auto put32 = [&out](std::uint32_t v) {
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(v >> shift));
    };
    // The length counts the data alone, while the CRC below covers type and data. An empty IEND
    // therefore has length 0 but still a CRC over its four type letters.
    put32(static_cast<std::uint32_t>(data.size()));
    std::string body = std::string(type) + std::string(data);
    out += body;
    put32(static_cast<std::uint32_t>(::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
    return out;
}

// A PNG of `width` × `height` RGBA whose image data inflate to `inflated`
// zero bytes (more than the rows need makes a bomb), ended by IEND or not.
std::string png_of_zeros(std::uint32_t width, std::uint32_t height, std::size_t inflated, bool end = true) {
    std::string ihdr;
    for (std::uint32_t v : {width, height})
        for (int shift = 24; shift >= 0; shift -= 8) ihdr.push_back(static_cast<char>(v >> shift));
    // The explicit 5 keeps the zero bytes; without it the string would end at the first of them.
    ihdr += std::string("\x08\x06\x00\x00\x00", 5);
    const std::string zeros(inflated, '\0');
    // compressBound gives the worst-case size, so one call has room enough. `packed_size` goes in
    // as the capacity and comes back as the bytes used, to which the buffer is then trimmed.
    std::string packed(::compressBound(zeros.size()), '\0');
    uLongf packed_size = packed.size();
    ::compress2(reinterpret_cast<Bytef*>(packed.data()), &packed_size, reinterpret_cast<const Bytef*>(zeros.data()),
                zeros.size(), 9);
    packed.resize(packed_size);
    // `inflated` is not compared with the width and height, so callers can pair a small header
    // with too much or too little image data.
    std::string out = "\x89PNG\r\n\x1a\n"s + png_chunk("IHDR", ihdr) + png_chunk("IDAT", packed);
    if (end) out += png_chunk("IEND", "");
    return out;
}

// A 64 × 64 skin of a few colours through the launcher's own encoder.
std::string skin_png() {
    image::Rgba skin{64, 64, std::vector<std::uint8_t>(64 * 64 * 4)};
    // Pixels are numbered row by row. Pixel 65 is row 1, column 1: red is 455 cut to a byte, 199,
    // green is 3, and alpha is opaque because the column is below 32. The right half of each row
    // is transparent.
    for (std::size_t i = 0; i < skin.pixels.size(); i += 4) {
        const std::size_t pixel = i / 4;
        skin.pixels[i] = static_cast<std::uint8_t>(pixel * 7);
        skin.pixels[i + 1] = static_cast<std::uint8_t>(pixel / 64 * 3);
        skin.pixels[i + 2] = 0x80;
        skin.pixels[i + 3] = pixel % 64 < 32 ? 0xFF : 0;
    }
    const auto bytes = image::encode_png(skin);
    return std::string(bytes.begin(), bytes.end());
}

// Each known target has to yield at least one seed, since main takes an empty list to mean an
// unknown name.
std::vector<std::string> seeds_of(const std::string& target) {
    std::vector<std::string> out;
    if (target == "nbt") {
        // Covers strings, the byte, short, long, float and double scalars, the three array kinds,
        // an empty list and a list holding an empty compound. The long values do not fit in 32
        // bits.
        nbt::Compound server;
        server.set("name", {std::string("Сервер \xF0\x9F\x98\x80")});
        server.set("ip", {std::string("play.example:25565")});
        server.set("hidden", {std::int8_t{0}});
        server.set("icon", {std::vector<std::int8_t>{1, -2, 3}});
        server.set("ints", {std::vector<std::int32_t>{7, -8}});
        server.set("longs", {std::vector<std::int64_t>{1LL << 40}});
        server.set("f", {1.5f});
        server.set("d", {-2.25});
        server.set("s", {std::int16_t{-300}});
        server.set("l", {std::int64_t{-9000000000}});
        server.set("empty", {nbt::List{}});
        nbt::Compound root;
        root.set("servers", {nbt::List{nbt::TagType::Compound, {nbt::Tag{server}, nbt::Tag{nbt::Compound{}}}}});
        const auto bytes = nbt::write({"", {root}});
        out.emplace_back(bytes.begin(), bytes.end());
        // The literal is split before "a", which is a hex digit and would otherwise be read as
        // part of the escape. The length 12 keeps the embedded zeros.
        out.push_back(std::string("\x0a\x00\x00\x08\x00\x01" "a\x00\x02hi\x00", 12));
    } else if (target == "ini") {
        // Starts with a byte order mark and a key outside any section, mixes both line endings and
        // both comment signs, and repeats [General] with a second `name`. The split after the mark
        // keeps the "b" of "before" out of the escape.
        out.push_back(
            "\xEF\xBB\xBF" "before = 1\r\n; a comment\n# another = one\n\n[General]\n  name  =   My Pack  \n"
            "quoted=\"  kept  \"\nescapes=a\\tb\\nc\\\\d\\\"e\\x41\\q\nhalf=\"x;y\" and \\\"z\\\"\nempty=\n"
            "JvmArgs=-Xmx2G -Dk=v=w\n[ Other ]\nk=first\n[General]\nname=Renamed\n");
        out.push_back("[General]\nConfigVersion=1.2\nInstanceType=OneSix\nname=Fabric 1.20\niconKey=default\n"
                      "JoinServerOnLaunch=false\nOverrideMemory=true\nMaxMemAlloc=4096\n");
    } else if (target == "json") {
        // The large numbers sit on type limits: the greatest unsigned 64-bit value, the least
        // signed 128-bit one and the greatest unsigned 128-bit one. `scores` repeats a key.
        out.push_back(
            R"({"flag":true,"tiny":-5,"port":25565,"n":7,"big":18446744073709551615,"wide":-170141183460469231731687303715884105728,)"
            R"("millis":340282366920938463463374607431768211455,"ratio":0.5e-3,"title":"caf\u00e9 \ud83d\ude00",)"
            R"("note":null,"items":[{"id":"a","size":1,"bytes":[1,2]},{"id":"b"}],"scores":{"x":1,"x":2},)"
            R"("channel":"beta","side":"other","mixed":["t",{"id":"i"}],"raw":[null,1.0,-0,{"k":[]}]})");
        out.push_back(R"([true,0,0,0,0,0,0,1,"n"])");
        out.push_back(R"({"a":1,"a":2})");
    } else if (target == "zip") {
        const std::vector<std::pair<std::string, std::string>> files = {
            {"META-INF/", ""}, {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\r\n"},
            {"fabric.mod.json", kFabric}, {"a/b/c.txt", std::string(300, 'x')}, {"fabric.mod.json", "again"}};
        // The range stops before the last entry, so the archive holds four distinct names. The
        // next seed stores the same four uncompressed.
        out.push_back(zip_of({files.begin(), files.end() - 1}, zip::method::deflated));
        out.push_back(zip_of({files.begin(), files.end() - 1}, zip::method::stored));
        out.push_back(zip_of({{"empty", ""}}, zip::method::stored));
    } else if (target == "png") {
        const std::string skin = skin_png();
        out.push_back(skin);
        out.push_back(skin.substr(0, skin.size() / 2));  // cut short
        // Image data that go on past the last row, ending properly, in
        // garbage, or cut; and data that are one row short.
        const std::size_t rows = 8 * (8 * 4 + 1);
        // A row is one filter byte and 8 pixels of 4 bytes, 33 in all, so 8 rows need exactly 264
        // bytes. The next seed inflates to 1048576 under the same header.
        out.push_back(png_of_zeros(8, 8, rows));
        out.push_back(png_of_zeros(8, 8, 1 << 20));
        out.push_back(png_of_zeros(8, 8, 1 << 20, false) + "garbage");
        const std::string cut = png_of_zeros(8, 8, 1 << 20, false);
        // With no IEND, the last 20 bytes are the IDAT's 4-byte CRC and 16 bytes of its compressed
        // data, so the chunk's length promises more than follows.
        out.push_back(cut.substr(0, cut.size() - 20));
        // 264 - 33 leaves 231 bytes, seven rows of the eight.
        out.push_back(png_of_zeros(8, 8, rows - (8 * 4 + 1)));
    } else if (target == "mod_metadata") {
        // The first byte chooses the metadata file; "\0MANIFEST\0" starts the manifest.
        const char* const texts[] = {kFabric, kQuilt, kToml, kToml, kMcmod};
        // `k` is both the selector byte and the index into `texts`, so the order of the array
        // matters. The TOML text stands twice, for 2 and 3.
        for (int k = 0; k < 5; ++k) out.push_back(std::string(1, static_cast<char>(k)) + texts[k]);
        // The sv suffix keeps the zeros around MANIFEST; a plain literal would end at the first.
        out.push_back(std::string("\x02[[mods]]\nmodId=\"m\"\n\0MANIFEST\0Implementation-Version: 1.2\r\n"sv));
    } else if (target == "pack_index") {
        // The length 1 makes a string of one zero byte, where a bare "\x00" would be empty and the
        // selector lost.
        out.push_back(std::string("\x00", 1) + kMrpack);
        out.push_back(std::string("\x01", 1) + kCurseForge);
    } else if (target == "yamux") {
        using yamux::FrameType;
        namespace flag = yamux::flag;
        const auto data = static_cast<std::uint8_t>(FrameType::Data);
        const auto window = static_cast<std::uint8_t>(FrameType::WindowUpdate);
        const auto ping = static_cast<std::uint8_t>(FrameType::Ping);
        const auto away = static_cast<std::uint8_t>(FrameType::GoAway);
        // The first byte: 0 we are the server (the peer opens odd ids), 1 the client.
        out.push_back(std::string(1, '\0') + yamux(window, flag::SYN, 1, 0) + yamux(data, 0, 1, 5, "hello") +
                      yamux(window, 0, 1, 4096) + yamux(data, flag::FIN, 1, 0));
        // This stream is opened by a data frame that carries SYN itself, then reset, with a ping
        // between and a go-away last.
        out.push_back(std::string(1, '\0') + yamux(data, flag::SYN, 3, 3, "abc") + yamux(ping, flag::SYN, 0, 77) +
                      yamux(window, flag::RST, 3, 0) + yamux(away, 0, 0, 0));
        // As the client we own the odd ids, so the peer opens stream 2, while the ACK names an id
        // of our side.
        out.push_back(std::string(1, '\1') + yamux(window, flag::SYN, 2, 0) + yamux(data, 0, 2, 2, "hi") +
                      yamux(window, flag::ACK, 1, 0) + yamux(data, flag::FIN, 2, 0));
    } else if (target == "websocket") {
        // The first byte seeds how the bytes are cut into receives.
        out.push_back(std::string(1, '\7') + ws(0x81, "hello") + ws(0x82, std::string(200, 'b')) + ws(0x89, "p") + ws(0x8A, "q") +
                      ws(0x01, "frag") + ws(0x80, "ment") + ws(0x88, std::string("\x03\xE8" "bye", 5)));
        // An empty text message, then a close without a status code.
        out.push_back(std::string(1, '\1') + ws(0x81, "") + ws(0x88, ""));
    }
    return out;
}

// The JSON fixtures under the tests' folder (the npm peers' packages left
// out), each as the target's input: as it is for the JSON reader, after the
// byte that chooses the JSON file for the metadata and pack index readers.
std::vector<std::string> fixtures_of(const std::string& target, const std::filesystem::path& tests) {
    namespace fs = std::filesystem;
    // Each file is emitted once per prefix, so two files give pack_index four inputs. The s suffix
    // is what keeps "\x00" one byte long. For the metadata, 2 and 3 are left out because they
    // select TOML.
    std::vector<std::string> prefixes;
    if (target == "json") prefixes = {""};
    if (target == "pack_index") prefixes = {"\x00"s, "\x01"s};
    if (target == "mod_metadata") prefixes = {"\x00"s, "\x01"s, "\x04"s};
    if (prefixes.empty()) return {};
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(tests); it != fs::recursive_directory_iterator(); ++it) {
        if (it->is_directory() && it->path().filename() == "node_modules") {
            // Has to happen before the iterator advances, as the increment is what would descend
            // into the folder.
            it.disable_recursion_pending();
        } else if (it->is_regular_file() && it->path().extension() == ".json" && it->file_size() < 64 * 1024) {
            files.push_back(it->path());
        }
    }
    // Directory order is unspecified; sorting keeps the seed numbers the same from run to run over
    // the same files.
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& file : files) {
        std::ifstream in(file, std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& prefix : prefixes) out.push_back(prefix + text);
    }
    return out;
}

}  // namespace

// Exits with 2 for a wrong call or an unknown target and with 1 when a seed cannot be written.
int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: fuzz_seeds <target> <folder> [<tests folder>]\n");
        return 2;
    }
    const std::string target = argv[1];
    auto seeds = seeds_of(target);
    if (seeds.empty()) {
        std::fprintf(stderr, "fuzz_seeds: no target %s\n", argv[1]);
        return 2;
    }
    if (argc == 4) {
        auto fixtures = fixtures_of(target, argv[3]);
        // Fixtures go after the built-in seeds, which thus keep the lowest numbers.
        std::move(fixtures.begin(), fixtures.end(), std::back_inserter(seeds));
    }
    int n = 0;
    for (const auto& s : seeds) {
        // Numbering starts at seed-0 and a file of that name is overwritten. The folder is not
        // created here, so it has to exist.
        const std::string path = std::string(argv[2]) + "/seed-" + std::to_string(n++);
        std::ofstream out(path, std::ios::binary);
        // The flush brings out errors that buffering would hide until the destructor, which cannot
        // report them.
        if (!(out << s) || !out.flush()) {
            std::fprintf(stderr, "fuzz_seeds: cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
