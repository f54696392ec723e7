// NBT documents ("servers.dat"): reading never fails other than with
// nbt::Error, and what was read writes back to bytes that read the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "check.hpp"
#include "platform/nbt/nbt.hpp"

using namespace wrenfold;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    nbt::Document doc;
    try {
        doc = nbt::read(std::span(data, size));
    } catch (const nbt::Error&) {
        return 0;
    }
    // Floats compare by their bytes here: a NaN is not equal to itself.
    const auto bytes = nbt::write(doc);
    const auto again = nbt::write(nbt::read(bytes));
    FUZZ_CHECK(bytes == again);
    return 0;
}
