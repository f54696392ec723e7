/*
 * Holds the piecewise JSON reader, Stream, to the results of the tree reader. Each document is
 * handed over in pieces of several sizes, so that tokens, escapes and UTF-8 sequences are split at
 * many places, and the outcome must not depend on where. Good documents must give the same compact
 * text, bad ones must throw Stream::Refused, and records must come out with the same fields or the
 * same error. The expected record outcomes come from from_text, so those cases check agreement,
 * not the wording of an error.
 */
#include "platform/json/stream.hpp"

#include <algorithm>
#include <cstring>

#include <gtest/gtest.h>

namespace wrenfold::json {
namespace {

using namespace std::string_literals;

// The document in pieces of `chunk` bytes, so that tokens cross pieces.
Stream::Source pieces(const std::string& text, std::size_t chunk) {
    // The lambda holds `text` by reference, so the string must outlive the Stream reading it. `at`
    // never passes text.size(), so the subtraction cannot wrap, and once the text is used up each
    // call returns 0.
    return [&text, chunk, at = std::size_t{0}](char* out, std::size_t size) mutable {
        const std::size_t n = std::min({chunk, size, text.size() - at});
        std::memcpy(out, text.data() + at, n);
        at += n;
        return n;
    };
}

// The last size is larger than the longest document here, about 200 kB, so only the room the
// reader offers limits a piece.
constexpr std::size_t kChunks[] = {1, 2, 7, 1 << 20};

TEST(JsonStream, TreesAsTheDocumentHasThemAtEveryChunkSize) {
    struct Case {
        std::string input, compact;
    };
    // Numbers keep their spelling, as 2.50 and -3E-2 show, except that -0 becomes 0. Repeated keys
    // are both kept, in order.
    const Case cases[] = {
        {R"( {"a" : [1, -0, 2.50, 1e2, -3E-2, 18446744073709551616], "b":{"a":1,"a":2}, "c":[]} )",
         R"({"a":[1,0,2.50,1e2,-3E-2,18446744073709551616],"b":{"a":1,"a":2},"c":[]})"},
        {R"(["\"\\\/\b\f\n\r\t", "\u00e9\ud83d\ude00", "\u0000", "é"])", "[\"\\\"\\\\/\\b\\f\\n\\r\\t\",\"é😀\",\"\\u0000\",\"é\"]"},
        {"\xEF\xBB\xBF[true,false,null]", "[true,false,null]"},  // a byte order mark is skipped
        {"[1e-400, 0.0000001e-330]", "[1e-400,0.0000001e-330]"},  // too small for a double: still a number
        {"\"" + std::string(200000, 'x') + "\"", "\"" + std::string(200000, 'x') + "\""},
        {"7", "7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input.substr(0, 60));
        EXPECT_EQ(to_text(parse(c.input)), c.compact);
        for (const std::size_t chunk : kChunks) {
            Stream s(pieces(c.input, chunk));
            const Value v = s.value_after(s.next());
            // The value alone does not prove the document over: this call must pass any trailing
            // space and find nothing more.
            EXPECT_EQ(s.next(), Stream::Token::End);
            EXPECT_EQ(to_text(v), c.compact) << chunk;
        }
    }
    // survey() gives one count per member of the top object: the length of an array, or 0 for
    // anything else. Here files has 3 elements, n and deps give 0, and list has 2; the arrays
    // nested in files and deps add nothing. A document that is itself an array gives no counts.
    const std::string doc = R"({"files":[{"a":[1,2]},{},[]],"n":1,"deps":{"x":[1]},"list":[1,2]})";
    EXPECT_EQ(Stream(doc).survey(), (std::vector<std::size_t>{3, 0, 0, 2}));
    EXPECT_EQ(Stream("[[1,2],[3]]").survey(), std::vector<std::size_t>{});
}

TEST(JsonStream, RefusesWhatTheReaderRefusesAndLeavesItTheError) {
    // The s suffix on the case with \0 keeps the bytes after the NUL. As a plain literal it would
    // end at [1], a valid document.
    const std::string cases[] = {
        "",
        "{} x",
        "[1,]",
        R"({"a":1,})",
        "[01]",
        "[1.]",
        "[-]",
        "[1e400]",
        "[tru]",
        "{\"a\" 1}",
        "[\"a\x01\"]",
        "[\"\xff\"]",
        "[\"\\ud800\"]",
        "[\"\\x\"]",
        "[1]\0junk"s,
        "\"abc",
        std::string(600, '['),
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(text::quoted(std::string_view(input)));
        for (const std::size_t chunk : kChunks) {
            Stream s(pieces(input, chunk));
            // The second next() matters for inputs such as "{} x", whose first value is complete:
            // what is wrong only comes after it.
            EXPECT_THROW(
                {
                    s.value_after(s.next());
                    s.next();
                },
                Stream::Refused)
                << chunk;
        }
        // The starting text stands for no error, so if both calls accepted the input the messages
        // would be equal, and only the last check would fail.
        std::string parse_error = "(accepted)", check_error = "(accepted)";
        try {
            parse(input);
        } catch (const Error& e) {
            parse_error = e.what();
        }
        try {
            check(input);
        } catch (const Error& e) {
            check_error = e.what();
        }
        EXPECT_EQ(check_error, parse_error);
        EXPECT_NE(check_error, "(accepted)");
    }
}

struct Hashes {
    std::optional<std::string> sha1;
    static constexpr std::string_view json_name = "Hashes";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() { return std::make_tuple(field<&Hashes::sha1>("sha1")); }
};

// The array form ["c", [], 3] in the cases below follows the order of json_fields(): path,
// downloads, fileSize. Reordering the fields would change what such an array means.
struct File {
    std::string path;
    std::vector<std::string> downloads;
    std::uint64_t size = 0;
    std::optional<Hashes> hashes;
    Value env;
    static constexpr std::string_view json_name = "File";
    static constexpr auto json_fields() {
        return std::make_tuple(field<&File::path>("path").required().alias("name"), field<&File::downloads>("downloads"),
                               field<&File::size>("fileSize").required(), field<&File::hashes>("hashes"),
                               field<&File::env>("env"));
    }
};

struct Pack {
    std::uint32_t version = 0;
    std::vector<File> files;
    std::map<std::string, std::string> deps;
    static constexpr std::string_view json_name = "Pack";
    static constexpr bool json_object_only = true;
    static constexpr auto json_fields() {
        return std::make_tuple(field<&Pack::version>("version").required(), field<&Pack::files>("files").required(),
                               field<&Pack::deps>("deps"));
    }
};

TEST(JsonStream, RecordsReadAsFromTheTreeWithTheSameErrors) {
    const std::string cases[] = {
        R"({"version":1,"files":[{"path":"a","fileSize":1,"hashes":{"sha1":"x"},"env":{"k":[1]}},
            {"name":"b","fileSize":2,"downloads":["u","v"],"hashes":null}, ["c", [], 3]],
            "deps":{"m":"1","m":"2"},"other":{"deep":[[{}]]}})",
        R"({"version":1,"files":[]})",
        R"({"files":[]})",
        R"({"version":1,"files":[],"version":2})",
        R"({"version":-1,"files":[]})",
        R"({"version":1.5,"files":[]})",
        R"({"version":{"a":1},"files":[]})",
        R"({"version":1,"files":{"a":[1,2]}})",
        R"({"version":1,"files":"many"})",
        R"({"version":1,"files":[{"path":"a"}]})",
        R"({"version":1,"files":[{"path":"a","name":"b","fileSize":1}]})",
        R"({"version":1,"files":[{"path":["a"],"fileSize":1}]})",
        R"({"version":1,"files":[{"path":"a","fileSize":1,"downloads":[1]}]})",
        R"({"version":1,"files":[{"path":"a","fileSize":1,"hashes":[]}]})",
        R"({"version":1,"files":[{"path":"a","fileSize":1,"hashes":{"sha1":{}}}]})",
        R"({"version":1,"files":[],"deps":{"a":{"b":1}}})",
        R"({"version":1,"files":[],"deps":[]})",
        R"([1,[]])",
        R"("pack")",
        R"(null)",
    };
    // What was read, all of it, or the error.
    const auto outcome = [](const auto& read) {
        // Folds a whole record or its error into one string, so a single comparison covers both.
        // The first case starts [1,"a",[],1,"x",{"k":[1]}, which is the version, then path,
        // downloads, size, sha1 and env of the first file.
        try {
            const Pack p = read();
            Writer w;
            w.begin_array();
            w.unsigned_integer(p.version);
            for (const File& f : p.files) {
                w.string(f.path);
                write(w, f.downloads);
                w.unsigned_integer(f.size);
                // Missing hashes and hashes without a sha1 both show as "-", so this comparison
                // does not tell them apart.
                w.string(f.hashes && f.hashes->sha1 ? *f.hashes->sha1 : "-");
                w.value(f.env);
            }
            write(w, p.deps);
            w.end_array();
            return w.take();
        } catch (const Error& e) {
            return std::string(e.what());
        }
    };
    for (const auto& input : cases) {
        SCOPED_TRACE(input);
        const std::string expected = outcome([&] { return from_text<Pack>(input); });
        for (const std::size_t chunk : kChunks) {
            const std::string got = outcome([&] {
                Stream s(pieces(input, chunk));
                // The counts come from a second Stream over the full text, which leaves `s` at the
                // start of its document for the record itself.
                return stream_read_record<Pack>(s, Stream(input).survey());
            });
            EXPECT_EQ(got, expected) << chunk;
            // The files handed out one at a time: the same items and errors, the list left empty.
            const std::string each = outcome([&] {
                Stream s(pieces(input, chunk));
                std::vector<File> handed;
                // The callback owns each File it is given. If the read throws later, the files
                // already handed over are dropped with `handed`, and only the error is compared.
                Pack p = stream_read_record_each<Pack, &Pack::files>(s, Stream(input).survey(),
                                                                    [&](File&& f) { handed.push_back(std::move(f)); });
                EXPECT_TRUE(p.files.empty());
                // Put back after the check that the list is empty, so that outcome() writes this
                // record just as it writes the others.
                p.files = std::move(handed);
                return p;
            });
            EXPECT_EQ(each, expected) << chunk;
        }
    }
}

}  // namespace
}  // namespace wrenfold::json
