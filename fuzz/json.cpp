// The JSON reader and the record codec. The tree holds what nlohmann's reader
// sees (the same documents accepted, the same values), its compact text reads
// back to itself, and a record read from it writes text that reads back to
// the same record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.hpp"
#include "platform/json/codec.hpp"

using namespace wrenfold;

namespace {

enum class Channel { Stable, Beta };
// The pointer parameter is unnamed and never read; its type alone picks the overload, so each enum
// needs a json_enum of its own beside it.
constexpr auto json_enum(Channel*) {
    return json::strict_enum<Channel>({{Channel::Stable, "stable"}, {Channel::Beta, "beta"}});
}
enum class Side { Client, Server, Unknown };
constexpr auto json_enum(Side*) {
    // Unknown is passed as the fallback and has no text in the table, unlike Client and Server.
    return json::enum_with_fallback<Side>(Side::Unknown, {{Side::Client, "client"}, {Side::Server, "server"}});
}

// The three fields take three different paths through the codec: a required one, a plain optional,
// and a list left out of the written text when empty.
struct Inner {
    std::string id;
    std::optional<std::int64_t> size;
    std::vector<std::uint8_t> bytes;

    static constexpr std::string_view json_name = "Inner";
    static constexpr auto json_fields() {
        return std::make_tuple(json::field<&Inner::id>("id").required(), json::field<&Inner::size>("size"),
                               json::field<&Inner::bytes>("bytes").omit_if_empty());
    }
};

// Inheriting the variant's constructors lets a TextOrInner be built straight from a string or an
// Inner.
struct TextOrInner : std::variant<std::string, Inner> {
    using variant_type = std::variant<std::string, Inner>;
    using variant_type::variant;
    static constexpr std::string_view json_untagged = "TextOrInner";
};

// One field for each kind of value the codec is tried on: integers from 8 to 128 bits, signed and
// unsigned, a double, optionals, lists, a map, both enums, the untagged variant and a raw tree.
struct Record {
    bool flag = false;
    std::int8_t tiny = 0;
    std::uint16_t port = 0;
    std::int32_t count = 0;
    std::uint64_t big = 0;
    __int128 wide = 0;
    unsigned __int128 millis = 0;
    double ratio = 0;
    std::string name;
    std::optional<std::string> note;
    std::vector<Inner> items;
    std::map<std::string, std::int32_t> scores;
    Channel channel = Channel::Stable;
    Side side = Side::Client;
    std::vector<TextOrInner> mixed;
    json::Value raw;

    static constexpr std::string_view json_name = "Record";
    static constexpr auto json_fields() {
        using R = Record;
        return std::make_tuple(
            json::field<&R::flag>("flag"), json::field<&R::tiny>("tiny"), json::field<&R::port>("port"),
            json::field<&R::count>("count").alias("n"), json::field<&R::big>("big"), json::field<&R::wide>("wide"),
            json::field<&R::millis>("millis"), json::field<&R::ratio>("ratio"),
            json::field<&R::name>("name").alias("title"), json::field<&R::note>("note").omit_if_absent(),
            json::field<&R::items>("items"), json::field<&R::scores>("scores"), json::field<&R::channel>("channel"),
            json::field<&R::side>("side"), json::field<&R::mixed>("mixed"), json::field<&R::raw>("raw"));
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // accept reports a verdict without throwing, so nlohmann's answer is known before our reader
    // runs and either outcome can be held against it.
    const bool theirs = nlohmann::json::accept(text.begin(), text.end());
    json::Value value;
    try {
        value = json::parse(text);
    } catch (const json::Error& e) {
        // nlohmann's reader stops at a NUL outside a string; ours refuses it.
        const std::string_view why = e.what();
        // A refusal passes if nlohmann refuses too, if the input holds a NUL anywhere, or if our
        // reader hit its recursion limit, as deeply nested arrays may. Refusing any other text
        // that nlohmann accepts aborts.
        FUZZ_CHECK(!theirs || text.find('\0') != std::string_view::npos ||
                   why.find("recursion limit") != std::string_view::npos);
        return 0;
    }
    // Reached only once our reader has accepted the text, so this catches the opposite
    // disagreement.
    FUZZ_CHECK(theirs);
    const std::string compact = json::to_text(value);
    // Compares parsed values, not bytes: { "a" : 1 } and {"a":1} differ as text but match here.
    FUZZ_CHECK(nlohmann::json::parse(compact) == nlohmann::json::parse(text.begin(), text.end()));
    // Either the reparsed tree equals the first, or its compact text comes out the same again.
    FUZZ_CHECK(json::parse(compact) == value || json::to_text(json::parse(compact)) == compact);

    // Valid JSON that does not fit Record is an ordinary input, so the codec's error ends the run
    // quietly.
    try {
        const Record record = json::read<Record>(value);
        const std::string written = json::to_text(record);
        // Record defines no equality, so the round trip is judged by its written text.
        FUZZ_CHECK(json::to_text(json::from_text<Record>(written)) == written);
    } catch (const json::Error&) {
    }
    return 0;
}
