/*
 * Builds PNG and animated GIF files in memory. PNG goes through stb_image_write, which calls back
 * into zlib_compress for the deflate step and into append for the output. GIF is written by hand
 * into one growing vector: header, 256-entry palette and loop block, then for each frame a control
 * block, an image descriptor and the LZW data. A fresh LzwWriter per frame appends straight to
 * that vector, so the order of the writes is the file layout.
 */
#include "platform/image/encode.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

namespace {

// PNG data through zlib: stb's own deflate is many times slower, and a first
// start encodes every built-in icon. Allocated with malloc, as stb frees it.
unsigned char* zlib_compress(unsigned char* data, int data_len, int* out_len, int quality) {
    // The worst-case size for this input, so compress2 cannot run out of room. `size` goes in as
    // the capacity and comes back as the length really used.
    uLongf size = compressBound(static_cast<uLong>(data_len));
    auto* out = static_cast<unsigned char*>(std::malloc(size));
    if (!out) return nullptr;
    if (compress2(out, &size, data, static_cast<uLong>(data_len), std::clamp(quality, 1, 9)) != Z_OK) {
        std::free(out);
        return nullptr;
    }
    *out_len = static_cast<int>(size);
    return out;
}

}  // namespace

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
// Must be defined before the include below, because the stb implementation is compiled there and
// picks up the macro.
#define STBIW_ZLIB_COMPRESS zlib_compress
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#include <stb/stb_image_write.h>
#pragma GCC diagnostic pop

namespace wrenfold::image {

namespace {

// stb's write callback; `context` is the vector that encode_png passes in.
void append(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
}

// Low byte first, as GIF stores its numbers: 300 becomes 0x2C 0x01.
void put16(std::vector<std::uint8_t>& out, int v) {
    out.push_back(static_cast<std::uint8_t>(v & 0xff));
    out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xff));
}

// GIF's variable-width LZW, packed least significant bit first into
// sub-blocks of at most 255 bytes.
class LzwWriter {
  public:
    explicit LzwWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void encode(const std::vector<std::uint8_t>& indices) {
        constexpr int min_code_size = 8;
        // Codes 0 to 255 stand for the indices themselves, 256 clears the table, 257 ends the
        // data, and 258 is the first free one. Codes therefore start 9 bits wide.
        const int clear = 1 << min_code_size;
        const int end = clear + 1;
        out_.push_back(min_code_size);
        std::unordered_map<std::uint32_t, int> table;
        int next = end + 1;
        int width = min_code_size + 1;
        emit(clear, width);
        // Code of the longest run matched so far; -1 means no index has been read yet.
        int prefix = -1;
        for (const std::uint8_t k : indices) {
            if (prefix < 0) {
                prefix = k;
                continue;
            }
            // A run is its prefix's code plus one more index. Codes stay below 4096, so the
            // shifted pair is unique: prefix 258 followed by 3 gives 66051.
            const std::uint32_t key = (static_cast<std::uint32_t>(prefix) << 8) | k;
            if (const auto it = table.find(key); it != table.end()) {
                prefix = it->second;
                continue;
            }
            emit(prefix, width);
            table.emplace(key, next);
            // A decoder adds each entry one code later than this side does. The width therefore
            // grows when code 512 is assigned, not 511: at that point the decoder has just filled
            // 511 and expects 10 bits next.
            if (next >= (1 << width)) ++width;
            if (next == 4095) {
                // The table is full: start afresh.
                emit(clear, width);
                // `prefix = k` below still runs after a reset, so the index that broke the run
                // starts the first run of the new table.
                table.clear();
                next = end + 1;
                width = min_code_size + 1;
            } else {
                ++next;
            }
            prefix = k;
        }
        if (prefix >= 0) emit(prefix, width);
        emit(end, width);
        flush();
        out_.push_back(0);  // block terminator
    }

  private:
    // Fewer than 8 bits wait between calls, so even a 12-bit code fits in `bits_`. Code 256 at 9
    // bits writes 0x00 and keeps a 1; code 5 then makes 11, which writes 0x0B and keeps two bits.
    void emit(int code, int width) {
        bits_ |= static_cast<std::uint32_t>(code) << nbits_;
        nbits_ += width;
        while (nbits_ >= 8) {
            byte(static_cast<std::uint8_t>(bits_ & 0xff));
            bits_ >>= 8;
            nbits_ -= 8;
        }
    }
    void byte(std::uint8_t b) {
        block_.push_back(b);
        // The length in front of a sub-block is a single byte, so 255 is the most it can state.
        if (block_.size() == 255) write_block();
    }
    void write_block() {
        out_.push_back(static_cast<std::uint8_t>(block_.size()));
        out_.insert(out_.end(), block_.begin(), block_.end());
        block_.clear();
    }
    void flush() {
        if (nbits_ > 0) byte(static_cast<std::uint8_t>(bits_ & 0xff));
        bits_ = 0;
        nbits_ = 0;
        // An empty sub-block would be a lone zero length, which is the terminator that encode()
        // writes itself.
        if (!block_.empty()) write_block();
    }

    std::vector<std::uint8_t>& out_;
    std::vector<std::uint8_t> block_;
    std::uint32_t bits_ = 0;
    int nbits_ = 0;
};

}  // namespace

std::vector<std::uint8_t> encode_png(const Rgba& picture) {
    std::vector<std::uint8_t> out;
    if (!stbi_write_png_to_func(&append, &out, picture.width, picture.height, 4, picture.pixels.data(),
                                picture.width * 4))
        throw std::runtime_error("PNG encoding failed");
    return out;
}

std::vector<std::uint8_t> encode_gif(int width, int height, const std::vector<std::uint32_t>& palette,
                                     const std::vector<IndexedFrame>& frames, int delay_cs) {
    std::vector<std::uint8_t> out = {'G', 'I', 'F', '8', '9', 'a'};
    put16(out, width);
    put16(out, height);
    out.push_back(0xF7);  // global table of 256 colours
    out.push_back(0);     // background
    out.push_back(0);     // aspect
    for (int i = 0; i < 256; ++i) {
        // Colours are 0xRRGGBB. The table must have 256 entries, so a short palette is filled up
        // with black.
        const std::uint32_t c = i < static_cast<int>(palette.size()) ? palette[i] : 0;
        out.push_back(static_cast<std::uint8_t>(c >> 16));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
        out.push_back(static_cast<std::uint8_t>(c));
    }
    // Loop forever.
    const std::uint8_t loop[] = {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 3, 1, 0, 0, 0};
    out.insert(out.end(), std::begin(loop), std::end(loop));
    for (const auto& frame : frames) {
        const std::uint8_t control[] = {0x21, 0xF9, 4, 0x04, 0, 0, 0, 0};
        out.insert(out.end(), std::begin(control), std::end(control));
        // The delay is bytes 4 and 5 of the 8-byte block just appended, low byte first.
        out[out.size() - 4] = static_cast<std::uint8_t>(delay_cs & 0xff);
        out[out.size() - 3] = static_cast<std::uint8_t>((delay_cs >> 8) & 0xff);
        out.push_back(0x2C);
        put16(out, 0);
        put16(out, 0);
        put16(out, width);
        put16(out, height);
        out.push_back(0);
        LzwWriter(out).encode(frame.indices);
    }
    out.push_back(0x3B);
    return out;
}

}  // namespace wrenfold::image
