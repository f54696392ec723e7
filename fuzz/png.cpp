// The picture reader on PNG input (skins, capes and heads come from outside):
// a picture is read to RGBA of its stated size or refused with a
// DecodeError, within kMaxSide, and its header's size is the one measured.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "platform/image/decode.hpp"

using namespace wrenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> bytes(data, size);
    image::Rgba picture;
    try {
        picture = image::decode(bytes);
    } catch (const image::DecodeError&) {
        return 0;
    }
    FUZZ_CHECK(picture.width > 0 && picture.height > 0);
    FUZZ_CHECK(static_cast<std::uint32_t>(picture.width) <= image::kMaxSide);
    FUZZ_CHECK(static_cast<std::uint32_t>(picture.height) <= image::kMaxSide);
    FUZZ_CHECK(picture.pixels.size() == static_cast<std::size_t>(picture.width) * picture.height * 4);
    const auto measured = image::measure(bytes);
    FUZZ_CHECK(measured && measured->width == static_cast<std::uint32_t>(picture.width) &&
               measured->height == static_cast<std::uint32_t>(picture.height));
    return 0;
}
