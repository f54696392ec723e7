#pragma once

// The Yamux frame header: 12 bytes, big-endian: version (0), type, flags,
// stream id, length. For Data the length counts the payload that follows;
// for WindowUpdate it is the window delta, for Ping the opaque value, for
// GoAway the reason code.

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>

namespace wrenfold::yamux {

inline constexpr std::size_t kHeaderSize = 12;
inline constexpr std::uint8_t kVersion = 0;

enum class FrameType : std::uint8_t { Data = 0, WindowUpdate = 1, Ping = 2, GoAway = 3 };

namespace flag {
inline constexpr std::uint16_t SYN = 0x1;
inline constexpr std::uint16_t ACK = 0x2;
inline constexpr std::uint16_t FIN = 0x4;
inline constexpr std::uint16_t RST = 0x8;
}  // namespace flag

namespace go_away {
inline constexpr std::uint32_t Normal = 0;
inline constexpr std::uint32_t ProtocolError = 1;
inline constexpr std::uint32_t InternalError = 2;
}  // namespace go_away

struct Header {
    std::uint8_t version = kVersion;
    std::uint8_t type = 0;  // a FrameType when valid; kept raw so that a bad one can be reported
    std::uint16_t flags = 0;
    std::uint32_t stream_id = 0;
    std::uint32_t length = 0;

    bool has(std::uint16_t f) const { return (flags & f) != 0; }
};

inline void encode_header(const Header& h, unsigned char* out) {
    out[0] = h.version;
    out[1] = h.type;
    out[2] = static_cast<unsigned char>(h.flags >> 8);
    out[3] = static_cast<unsigned char>(h.flags);
    for (int i = 0; i < 4; ++i) out[4 + i] = static_cast<unsigned char>(h.stream_id >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) out[8 + i] = static_cast<unsigned char>(h.length >> (24 - 8 * i));
}

inline Header decode_header(const unsigned char* in) {
    Header h;
    h.version = in[0];
    h.type = in[1];
    h.flags = static_cast<std::uint16_t>((in[2] << 8) | in[3]);
    for (int i = 0; i < 4; ++i) h.stream_id = (h.stream_id << 8) | in[4 + i];
    for (int i = 0; i < 4; ++i) h.length = (h.length << 8) | in[8 + i];
    return h;
}

// One whole frame (header and payload) as the bytes of one transport write.
inline std::string encode_frame(const Header& h, const char* payload = nullptr, std::size_t size = 0) {
    std::string out(kHeaderSize + size, '\0');
    encode_header(h, reinterpret_cast<unsigned char*>(out.data()));
    if (size) std::copy(payload, payload + size, out.data() + kHeaderSize);
    return out;
}

}  // namespace wrenfold::yamux
