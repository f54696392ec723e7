#pragma once

// The numbers of the ZIP format (APPNOTE.TXT) that the reader and the writer
// share: record signatures, fixed header sizes, the ZIP64 extra field and the
// general-purpose flags. Constants only.

#include <cstddef>
#include <cstdint>

namespace wrenfold::zip::format {

inline constexpr std::uint32_t kLocalSignature = 0x04034b50;
inline constexpr std::uint32_t kCentralSignature = 0x02014b50;
inline constexpr std::uint32_t kEocdSignature = 0x06054b50;
inline constexpr std::uint32_t kEocd64Signature = 0x06064b50;
inline constexpr std::uint32_t kEocd64LocatorSignature = 0x07064b50;
// The central directory's digital signature record, which may end it.
inline constexpr std::uint32_t kDigitalSignature = 0x05054b50;

// The fixed parts of the records, before their names, extras and comments.
inline constexpr std::size_t kLocalSize = 30;
inline constexpr std::size_t kCentralSize = 46;
inline constexpr std::size_t kEocdSize = 22;

inline constexpr std::uint16_t kZip64ExtraId = 0x0001;
// A 32-bit field set to this says its value is in the ZIP64 extra field.
inline constexpr std::uint32_t k32 = 0xFFFFFFFF;

inline constexpr std::uint16_t kFlagDataDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUtf8 = 0x0800;

}  // namespace wrenfold::zip::format
