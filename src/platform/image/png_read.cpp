#include "platform/image/png_read.hpp"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

namespace wrenfold::image::png {

namespace {

constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// Adam7's passes: first column and row, column and row steps.
constexpr int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                               {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};

// The rows of image data a picture has: one a row, or those of every
// non-empty pass.
std::uint64_t data_rows(std::uint32_t width, std::uint32_t height, bool interlaced) {
    if (!interlaced) return height;
    std::uint64_t rows = 0;
    for (const auto& p : kPasses)
        if (width > static_cast<std::uint32_t>(p[0]) && height > static_cast<std::uint32_t>(p[1]))
            rows += (height - p[1] + p[3] - 1) / p[3];
    return rows;
}

// One libpng read of a file in memory. libpng reports failures by longjmp,
// so each step that may fail (read_header, read_picture) sets its own jump
// point and holds nothing with a destructor; the clean-up is here.
struct Reader {
    explicit Reader(std::span<const std::uint8_t> b) : bytes(b) {
        png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, &on_error, &on_warning);
        if (png) info = png_create_info_struct(png);
    }
    ~Reader() {
        if (png) png_destroy_read_struct(&png, &info, nullptr);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    static Reader& of(png_structp p) { return *static_cast<Reader*>(png_get_error_ptr(p)); }

    static void on_error(png_structp p, png_const_charp message) {
        Reader& self = of(p);
        std::snprintf(self.failure, sizeof self.failure, "%s", message ? message : "unreadable PNG");
        png_longjmp(p, 1);
    }

    // libpng goes on after a warning. The one that matters: the image data
    // inflate past the last row (after at most one row more, libpng stops
    // inflating and says so). The read ends there.
    static void on_warning(png_structp p, png_const_charp message) {
        if (!message || !std::string_view(message).ends_with("Extra compressed data in IDAT")) return;
        of(p).data_go_on = true;
        png_error(p, "image data past the last row");
    }

    // The sequential reader's input.
    static void on_read(png_structp p, png_bytep out, std::size_t n) {
        Reader& self = of(p);
        if (self.bytes.size() - self.at < n) png_error(p, "the file is cut short");
        std::memcpy(out, self.bytes.data() + self.at, n);
        self.at += n;
    }

    // The progressive reader's steps: the chunks before the image data, then
    // each row of each pass as it is inflated.
    static void on_info(png_structp p, png_infop info) {
        Reader& self = of(p);
        if (png_get_image_width(p, info) != self.width || png_get_image_height(p, info) != self.height)
            png_error(p, "the header changed");
        png_set_expand(p);  // palette to RGB, grey below 8 bits to 8, tRNS to alpha
        png_set_strip_16(p);
        png_set_gray_to_rgb(p);
        png_set_add_alpha(p, 0xff, PNG_FILLER_AFTER);
        png_set_interlace_handling(p);
        png_read_update_info(p, info);
        if (png_get_rowbytes(p, info) != std::size_t{self.width} * 4) png_error(p, "unexpected row size");
        self.rows_expected = data_rows(self.width, self.height, png_get_interlace_type(p, info) != PNG_INTERLACE_NONE);
    }

    static void on_row(png_structp p, png_bytep row, png_uint_32 y, int) {
        Reader& self = of(p);
        // Interlaced pictures pass every row each pass, without data where the
        // pass has none for it.
        if (!row || y >= self.height) return;
        png_progressive_combine_row(p, self.pixels + std::size_t{y} * self.width * 4, row);
        ++self.rows_seen;
    }

    static void on_end(png_structp p, png_infop) { of(p).reached_end = true; }

    std::span<const std::uint8_t> bytes;
    std::size_t at = 0;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char failure[200] = {};
    bool data_go_on = false;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint8_t* pixels = nullptr;  // height rows of width × 4 bytes
    std::uint64_t rows_expected = 0;
    std::uint64_t rows_seen = 0;
    bool reached_end = false;  // IEND
};

// What every read sets: no side limit here (the caller checks the stated
// size itself, so that it can report it), every ancillary chunk but tRNS
// skipped unread, compressed ones too.
void configure(Reader& r) {
    png_set_user_limits(r.png, PNG_UINT_31_MAX, PNG_UINT_31_MAX);
    png_set_chunk_malloc_max(r.png, kPngChunkLimit);
    png_set_chunk_cache_max(r.png, 16);
    png_set_keep_unknown_chunks(r.png, PNG_HANDLE_CHUNK_NEVER, nullptr, -1);
    // Checksums are not what bounds memory; files that other readers show
    // with a damaged checksum are shown here as well.
    png_set_crc_action(r.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
    png_set_option(r.png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    png_set_benign_errors(r.png, 1);
}

// The chunks before the image data, through the sequential reader.
bool read_header(Reader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    configure(r);
    png_set_read_fn(r.png, &r, &Reader::on_read);
    png_read_info(r.png, r.info);
    return true;
}

// The whole file through the progressive reader, which inflates the image
// data only as far as the rows need and stops at the first byte past them.
bool read_picture(Reader& r) {
    if (setjmp(png_jmpbuf(r.png))) return false;
    configure(r);
    png_set_progressive_read_fn(r.png, nullptr, &Reader::on_info, &Reader::on_row, &Reader::on_end);
    png_process_data(r.png, r.info, const_cast<png_bytep>(r.bytes.data()), r.bytes.size());
    return true;
}

}  // namespace

bool is_png(std::span<const std::uint8_t> bytes) {
    return bytes.size() >= sizeof kSignature && std::memcmp(bytes.data(), kSignature, sizeof kSignature) == 0;
}

std::optional<Size> measure(std::span<const std::uint8_t> bytes) {
    Reader r(bytes);
    if (!r.info || !read_header(r)) return std::nullopt;
    return Size{png_get_image_width(r.png, r.info), png_get_image_height(r.png, r.info)};
}

Rgba decode(std::span<const std::uint8_t> bytes) {
    Size size;
    {
        Reader header(bytes);
        if (!header.info) throw DecodeError("out of memory");
        if (!read_header(header)) throw DecodeError(header.failure);
        size = {png_get_image_width(header.png, header.info), png_get_image_height(header.png, header.info)};
    }
    if (size.width > kMaxSide || size.height > kMaxSide) throw too_large(size.width, size.height);
    Rgba out;
    out.width = static_cast<int>(size.width);
    out.height = static_cast<int>(size.height);
    out.pixels.resize(std::size_t{size.width} * size.height * 4);

    Reader r(bytes);
    if (!r.info) throw DecodeError("out of memory");
    r.width = size.width;
    r.height = size.height;
    r.pixels = out.pixels.data();
    const bool read = read_picture(r);
    if (r.data_go_on)
        throw DecodeError(
            fmt::format("the image data go on past the {}×{} pixels its header states", size.width, size.height));
    if (!read) throw DecodeError(r.failure);
    if (r.rows_expected == 0) throw DecodeError("the file ends before its image data");
    if (r.rows_seen < r.rows_expected)
        throw DecodeError(fmt::format("{} after {} of {} rows",
                                      r.reached_end ? "the image data end" : "the file is cut short", r.rows_seen,
                                      r.rows_expected));
    return out;
}

}  // namespace wrenfold::image::png
