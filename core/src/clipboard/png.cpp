/*
 * Encodes and decodes PNG in memory through libpng, whose errors come back by longjmp rather than
 * by return value. Both entry points follow one pattern: a Codec is handed to libpng as error and
 * I/O pointer, setjmp is armed, and a later libpng error lands in that branch, which frees
 * libpng's structures and returns a failed Result. Decoding reads the header, checks it, registers
 * conversions, and only then allocates and reads the pixels.
 */
#include "clipboard/png.h"

#include <png.h>

#include <cstring>
#include <string>

namespace tovra {

namespace {

// The buffers live here and not as locals made after setjmp, because a longjmp would skip their
// destructors.
struct Codec {
  std::string error;
  std::span<const uint8_t> input;
  size_t offset = 0;
  std::vector<uint8_t>* output = nullptr;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  bool too_large = false;
  bool wrong_format = false;
};

void on_error(png_structp png, png_const_charp text) {
  auto* codec = static_cast<Codec*>(png_get_error_ptr(png));
  codec->error = text ? text : "erro no PNG";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

void read_bytes(png_structp png, png_bytep out, png_size_t length) {
  auto* codec = static_cast<Codec*>(png_get_io_ptr(png));
  // offset never passes the input's size, so this subtraction cannot wrap, as offset + length
  // could.
  if (codec->input.size() - codec->offset < length) png_error(png, "PNG truncado");
  std::memcpy(out, codec->input.data() + codec->offset, length);
  codec->offset += length;
}

void write_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* codec = static_cast<Codec*>(png_get_io_ptr(png));
  codec->output->insert(codec->output->end(), data, data + length);
}

// Memory needs no flush, but libpng given no function would use its default, which treats the
// pointer as a FILE.
void flush_bytes(png_structp) {}

}  // namespace

Result<std::vector<uint8_t>> encode_png(const clip::Image& image) {
  // The division rounds down, so the exact product is needed as well: 2×3 pixels need 24 bytes,
  // and 25 passes the first test (25 / 4 / 2 = 3) but not the second.
  if (image.width > 0x7fffffff || image.height > 0x7fffffff ||
      image.rgba.size() / 4 / (image.width ? image.width : 1) != image.height ||
      image.rgba.size() != image.width * image.height * 4) {
    return fail("imagem com tamanho inconsistente");
  }
  std::vector<uint8_t> out;
  Codec codec;
  codec.output = &out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (!png) return fail("PNG indisponível");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, info ? &info : nullptr);
    return fail(codec.error.empty() ? std::string("PNG indisponível") : codec.error);
  }
  png_set_write_fn(png, &codec, write_bytes, flush_bytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(image.width),
               static_cast<png_uint_32>(image.height), 8, PNG_COLOR_TYPE_RGB_ALPHA,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_write_info(png, info);
  const size_t stride = static_cast<size_t>(image.width) * 4;
  for (uint64_t y = 0; y < image.height; ++y) {
    png_write_row(png, image.rgba.data() + y * stride);
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

Result<clip::Image> decode_png(std::span<const uint8_t> file, uint64_t max_bytes, PngInput input) {
  Codec codec;
  codec.input = file;
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &codec, on_error, on_warning);
  if (!png) return fail("PNG indisponível");
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
    if (codec.too_large) return fail("imagem grande demais");
    if (codec.wrong_format) return fail("formato de imagem inesperado");
    return fail(codec.error.empty() ? std::string("PNG indisponível") : codec.error);
  }
  png_set_read_fn(png, &codec, read_bytes);
  // The sides are checked below with the size, so that a refusal always says why.
  png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
  // No ancillary chunk (text, profiles) may make the decoder allocate more than this.
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_read_info(png, info);
  const png_uint_32 width = png_get_image_width(png, info);
  const png_uint_32 height = png_get_image_height(png, info);
  const int depth = png_get_bit_depth(png, info);
  const int colour = png_get_color_type(png, info);
  // Widened to 64 bits first: 65536 × 65536 would wrap to 0 in 32 bits and pass.
  if (width == 0 || height == 0 || width > kPngMaxSide || height > kPngMaxSide ||
      static_cast<uint64_t>(width) * height * 4 > max_bytes) {
    // Set before png_error, which does not return; the setjmp branch picks its message by this
    // flag.
    codec.too_large = true;
    png_error(png, "imagem grande demais");
  }
  if (input == PngInput::rgba_only) {
    if (depth != 8 || colour != PNG_COLOR_TYPE_RGB_ALPHA) {
      codec.wrong_format = true;
      png_error(png, "formato de imagem inesperado");
    }
  } else {
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
    if (depth == 16) png_set_strip_16(png);
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA) {
      png_set_gray_to_rgb(png);
    }
    // Adds an opaque alpha where none exists yet. A 16-bit grey pixel goes from 2 bytes to 1, then
    // to 3 as RGB, then to 4 here.
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
  }
  // This and the conversions must be registered before png_read_update_info, which works out the
  // row size from them.
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  // The rows below are width × 4 bytes apart, so a longer row would write past its own.
  if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * 4) {
    codec.wrong_format = true;
    png_error(png, "formato de imagem inesperado");
  }
  codec.pixels.assign(static_cast<size_t>(width) * height * 4, 0);
  codec.rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) {
    codec.rows[y] = codec.pixels.data() + static_cast<size_t>(y) * width * 4;
  }
  png_read_image(png, codec.rows.data());
  // Reads on to the closing chunk, so a file cut off after its pixels still fails.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return clip::Image{width, height, std::move(codec.pixels)};
}

}  // namespace tovra
