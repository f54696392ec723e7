/*
 * Converts between NBT bytes and a tree of Tag values. read() walks the bytes once with a Reader
 * whose position only moves forward, and write() walks the tree once with a Writer that appends to
 * one buffer; both recurse through payload() for nested lists and compounds. On the wire a tag is
 * its type byte, its name and its payload, while list elements are bare payloads under one shared
 * type. Strings cross between UTF-8 and Java's encoding at the edge, so the tree holds UTF-8.
 * Whatever the format cannot express throws, and no partial result is returned.
 */
#include "platform/nbt/nbt.hpp"

#include "platform/text.hpp"

#include <bit>
#include <cstring>

#include <fmt/format.h>

namespace wrenfold::nbt {

// Linear search; with duplicate names the first entry wins. The pointer goes into the entries
// vector, so appending or removing entries may invalidate it.
Tag* Compound::find(std::string_view name) {
    for (auto& [k, v] : entries)
        if (k == name) return &v;
    return nullptr;
}

const Tag* Compound::find(std::string_view name) const {
    for (const auto& [k, v] : entries)
        if (k == name) return &v;
    return nullptr;
}

// A replaced entry keeps its place in the order, and later duplicates of the name stay as they
// are. An append may move the other entries in memory, so pointers from find() must not be kept
// across it.
void Compound::set(std::string_view name, Tag value) {
    if (Tag* t = find(name))
        *t = std::move(value);
    else
        entries.emplace_back(std::string(name), std::move(value));
}

bool Compound::operator==(const Compound& o) const {
    // Order counts: the same entries in another order compare unequal.
    return entries == o.entries;
}

bool List::operator==(const List& o) const {
    // Two empty lists with different element types are unequal, since the type is written to the
    // file even when there are no items.
    return element_type == o.element_type && items == o.items;
}

// ---- modified UTF-8 ----------------------------------------------------------------

namespace {

// Surrogates are encoded like any other unit from 0x800 up, in three bytes. NUL fails the first
// test and falls to the two-byte branch, giving C0 80, so the output has no zero byte.
void put_unit(std::string& out, std::uint32_t u) {
    // One UTF-16 unit in Java's encoding: NUL takes two bytes.
    if (u != 0 && u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// Decodes one sequence of up to `max_len` bytes at `i`; returns 0 for invalid.
std::uint32_t decode(std::string_view s, std::size_t& i, int max_len) {
    // Needs i < s.size(). Bad input throws, so a result of 0 is a real NUL, and i moves only on
    // success. Surrogates are let through, for each caller to treat in its own way.
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 6 ? 2 : (b0 >> 4) == 14 ? 3 : (b0 >> 3) == 30 ? 4 : 0;
    if (len == 0 || len > max_len || i + static_cast<std::size_t>(len) > s.size()) throw Error("invalid UTF-8 in a string");
    // The mask keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    std::uint32_t c = len == 1 ? b0 : (b0 & (0x7F >> len));
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
        if ((b & 0xC0) != 0x80) throw Error("invalid UTF-8 in a string");
        c = (c << 6) | (b & 0x3F);
    }
    static constexpr std::uint32_t min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
    // Java writes NUL as C0 80, the one overlong form allowed.
    const bool java_nul = len == 2 && c == 0;
    // A value below the minimum for its length is an overlong form: C1 81 decodes to 0x41, under
    // 0x80, and is refused.
    if ((c < min_for_len[len] && !java_nul) || c > 0x10FFFF) throw Error("invalid UTF-8 in a string");
    i += static_cast<std::size_t>(len);
    return c;
}

}  // namespace

std::string to_modified_utf8(std::string_view utf8) {
    std::string out;
    out.reserve(utf8.size());
    for (std::size_t i = 0; i < utf8.size();) {
        const std::uint32_t c = decode(utf8, i, 4);
        // In proper UTF-8 a surrogate may not appear on its own, and a pair is written as one
        // four-byte sequence.
        if (c >= 0xD800 && c <= 0xDFFF) throw Error("invalid UTF-8 in a string");
        if (c >= 0x10000) {
            // Splits the 20 bits above 0x10000 into two units. U+1F600 gives v = 0xF600, so the
            // units are D83D and DE00, and four bytes of input become six.
            const std::uint32_t v = c - 0x10000;
            put_unit(out, 0xD800 | (v >> 10));
            put_unit(out, 0xDC00 | (v & 0x3FF));
        } else {
            put_unit(out, c);
        }
    }
    return out;
}

std::string from_modified_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // At most three bytes, because this encoding has no four-byte form: larger code points
        // come as surrogate pairs.
        std::uint32_t c = decode(s, i, 3);
        if (c >= 0xD800 && c <= 0xDBFF && i < s.size()) {
            // The next unit is read through a copy of the position. If it is no low surrogate, i
            // stays put and the unit is decoded again as a character of its own.
            std::size_t j = i;
            const std::uint32_t low = decode(s, j, 3);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // Reverses the split: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                i = j;
            }
        }
        // A lone surrogate cannot be UTF-8: it reads as U+FFFD.
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        text::append_utf8(out, static_cast<char32_t>(c));
    }
    return out;
}

// ---- reading -------------------------------------------------------------------------

namespace {

// Bounds the recursion of Reader::payload. The root is at depth 0, so a value at depth 512 is
// still read and one at 513 is refused.
constexpr int kMaxDepth = 512;

class Reader {
  public:
    explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}

    bool at_end() const { return pos_ == b_.size(); }

    template <class T>
    T number() {
        using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                     std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                        std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        need(sizeof(T));
        U u = 0;
        // Big-endian: bytes 01 02 become 0x0102, or 258. Working in an unsigned type of the same
        // width lets bit_cast restore signed and floating values bit for bit.
        for (std::size_t k = 0; k < sizeof(T); ++k) u = static_cast<U>((u << 8) | b_[pos_ + k]);
        pos_ += sizeof(T);
        return std::bit_cast<T>(u);
    }

    std::string string() {
        const auto len = number<std::uint16_t>();
        // The prefix counts encoded bytes, not characters.
        need(len);
        std::string_view raw(reinterpret_cast<const char*>(b_.data() + pos_), len);
        pos_ += len;
        return from_modified_utf8(raw);
    }

    std::size_t length() {
        const auto n = number<std::int32_t>();
        if (n < 0) throw Error(fmt::format("negative length {} at byte {}", n, pos_ - 4));
        return static_cast<std::size_t>(n);
    }

    template <class T>
    std::vector<T> array() {
        const std::size_t n = length();
        // Checked before the vector is allocated, so a huge claimed length fails without claiming
        // the memory.
        need(n * sizeof(T));
        std::vector<T> out(n);
        for (auto& v : out) v = number<T>();
        return out;
    }

    TagType type() {
        const auto t = number<std::uint8_t>();
        // 12 is the last enumerator, so the cast yields a named TagType.
        if (t > 12) throw Error(fmt::format("unknown tag type {} at byte {}", t, pos_ - 1));
        return static_cast<TagType>(t);
    }

    Tag payload(TagType t, int depth) {
        if (depth > kMaxDepth) throw Error("tags nested too deeply");
        switch (t) {
            case TagType::Byte:
                return {number<std::int8_t>()};
            case TagType::Short:
                return {number<std::int16_t>()};
            case TagType::Int:
                return {number<std::int32_t>()};
            case TagType::Long:
                return {number<std::int64_t>()};
            case TagType::Float:
                return {number<float>()};
            case TagType::Double:
                return {number<double>()};
            case TagType::ByteArray:
                return {array<std::int8_t>()};
            case TagType::String:
                return {string()};
            case TagType::List: {
                List l;
                l.element_type = type();
                const std::size_t n = length();
                // An empty list may declare End, or any other type, which is kept so that writing
                // it back gives the same byte.
                if (l.element_type == TagType::End && n > 0) throw Error("a list of end tags");
                // Every element takes at least one byte: a length beyond the data fails at once.
                need(n);
                for (std::size_t k = 0; k < n; ++k) l.items.push_back(payload(l.element_type, depth + 1));
                return {std::move(l)};
            }
            case TagType::Compound: {
                Compound c;
                while (true) {
                    const TagType et = type();
                    if (et == TagType::End) break;
                    // Read in a statement of its own: as arguments of one call, the name and the
                    // payload could be evaluated in either order. Duplicate names are kept as
                    // separate entries.
                    std::string name = string();
                    c.entries.emplace_back(std::move(name), payload(et, depth + 1));
                }
                return {std::move(c)};
            }
            case TagType::IntArray:
                return {array<std::int32_t>()};
            case TagType::LongArray:
                return {array<std::int64_t>()};
            case TagType::End:
                break;
        }
        throw Error("an end tag where a value was expected");
    }

  private:
    void need(std::size_t n) const {
        // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n might.
        if (b_.size() - pos_ < n) throw Error(fmt::format("unexpected end of data at byte {}", b_.size()));
    }

    std::span<const std::uint8_t> b_;
    std::size_t pos_ = 0;
};

class Writer {
  public:
    template <class T>
    void number(T v) {
        using U = std::conditional_t<sizeof(T) == 1, std::uint8_t,
                                     std::conditional_t<sizeof(T) == 2, std::uint16_t,
                                                        std::conditional_t<sizeof(T) == 4, std::uint32_t, std::uint64_t>>>;
        const U u = std::bit_cast<U>(v);
        // Highest byte first: a four-byte value is shifted by 24, 16, 8 and 0.
        for (int k = static_cast<int>(sizeof(T)) - 1; k >= 0; --k) out.push_back(static_cast<std::uint8_t>(u >> (k * 8)));
    }

    void string(std::string_view s) {
        const std::string m = to_modified_utf8(s);
        // The limit applies to the encoded form, which can be longer than the UTF-8 given, and
        // comes from the two-byte length prefix.
        if (m.size() > 0xFFFF) throw Error(fmt::format("a string of {} bytes is longer than 65535", m.size()));
        number(static_cast<std::uint16_t>(m.size()));
        out.insert(out.end(), m.begin(), m.end());
    }

    void length(std::size_t n) {
        if (n > 0x7FFFFFFF) throw Error("a list or array longer than 2147483647");
        number(static_cast<std::int32_t>(n));
    }

    template <class T>
    void array(const std::vector<T>& v) {
        length(v.size());
        for (const T x : v) number(x);
    }

    void payload(const Tag& t) {
        std::visit(
            [&](const auto& v) {
                using V = std::decay_t<decltype(v)>;
                if constexpr (std::is_arithmetic_v<V>) {
                    number(v);
                } else if constexpr (std::is_same_v<V, std::string>) {
                    string(v);
                } else if constexpr (std::is_same_v<V, List>) {
                    // The items decide the type when there are any; element_type counts only for
                    // an empty list. One type byte serves the whole list, hence the check of every
                    // item before it is written.
                    TagType et = v.items.empty() ? v.element_type : v.items.front().type();
                    for (const auto& item : v.items)
                        if (item.type() != et) throw Error("a list with elements of different types");
                    number(static_cast<std::uint8_t>(et));
                    length(v.items.size());
                    for (const auto& item : v.items) payload(item);
                } else if constexpr (std::is_same_v<V, Compound>) {
                    for (const auto& [name, item] : v.entries) {
                        number(static_cast<std::uint8_t>(item.type()));
                        string(name);
                        payload(item);
                    }
                    // A compound has no length, so this byte is what ends it for a reader.
                    number(static_cast<std::uint8_t>(TagType::End));
                } else {
                    // Left over are the three integer vectors, written as a length and then the
                    // elements.
                    array(v);
                }
            },
            t.value);
    }

    std::vector<std::uint8_t> out;
};

}  // namespace

Document read(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    const TagType t = r.type();
    if (t == TagType::End) throw Error("the document is an end tag");
    Document d;
    d.name = r.string();
    d.root = r.payload(t, 0);
    // The root's payload must use up the input exactly.
    if (!r.at_end()) throw Error("trailing bytes after the root tag");
    return d;
}

std::vector<std::uint8_t> write(const Document& document) {
    Writer w;
    w.number(static_cast<std::uint8_t>(document.root.type()));
    w.string(document.name);
    w.payload(document.root);
    // A member of a local is not moved implicitly on return; without the move the buffer would be
    // copied.
    return std::move(w.out);
}

}  // namespace wrenfold::nbt
