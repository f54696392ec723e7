#pragma once

// SipHash-c-d over a byte stream, fed in pieces. SipHash-1-3 keys the search
// cache; the keyed form guards against nothing here, so both keys are zero.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace wrenfold::hash {

template <int CompressionRounds, int FinalizationRounds>
class SipHasher {
  public:
    constexpr explicit SipHasher(std::uint64_t k0 = 0, std::uint64_t k1 = 0)
        : v0_(k0 ^ 0x736f6d6570736575ull),
          v1_(k1 ^ 0x646f72616e646f6dull),
          v2_(k0 ^ 0x6c7967656e657261ull),
          v3_(k1 ^ 0x7465646279746573ull) {}

    constexpr SipHasher& update(std::string_view bytes) {
        for (const char c : bytes) {
            tail_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(c)) << (8 * (length_ % 8));
            ++length_;
            if (length_ % 8 == 0) {
                absorb(tail_);
                tail_ = 0;
            }
        }
        return *this;
    }
    constexpr SipHasher& update_u8(std::uint8_t byte) {
        const char c = static_cast<char>(byte);
        return update(std::string_view(&c, 1));
    }
    // Eight bytes, least significant first.
    constexpr SipHasher& update_u64_le(std::uint64_t value) {
        char bytes[8] = {};
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
        return update(std::string_view(bytes, 8));
    }

    // The digest of everything fed so far; the hasher may go on being fed.
    constexpr std::uint64_t finish() const {
        SipHasher s = *this;
        s.absorb(s.tail_ | (static_cast<std::uint64_t>(s.length_ & 0xff) << 56));
        s.v2_ ^= 0xff;
        for (int i = 0; i < FinalizationRounds; ++i) s.round();
        return s.v0_ ^ s.v1_ ^ s.v2_ ^ s.v3_;
    }

  private:
    static constexpr std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

    constexpr void round() {
        v0_ += v1_;
        v1_ = rotl(v1_, 13);
        v1_ ^= v0_;
        v0_ = rotl(v0_, 32);
        v2_ += v3_;
        v3_ = rotl(v3_, 16);
        v3_ ^= v2_;
        v0_ += v3_;
        v3_ = rotl(v3_, 21);
        v3_ ^= v0_;
        v2_ += v1_;
        v1_ = rotl(v1_, 17);
        v1_ ^= v2_;
        v2_ = rotl(v2_, 32);
    }
    constexpr void absorb(std::uint64_t m) {
        v3_ ^= m;
        for (int i = 0; i < CompressionRounds; ++i) round();
        v0_ ^= m;
    }

    std::uint64_t v0_, v1_, v2_, v3_;
    std::uint64_t tail_ = 0;  // the bytes of the unfinished word
    std::uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

constexpr std::uint64_t siphash13(std::string_view bytes, std::uint64_t k0 = 0, std::uint64_t k1 = 0) {
    return SipHasher13(k0, k1).update(bytes).finish();
}

}  // namespace wrenfold::hash
