#include "screen_capture/png_encoder.h"

#include <png.h>
#include <zlib.h>

#include <csetjmp>

namespace tavelin::screen_capture {

namespace {

void Append(png_structp png, png_bytep data, png_size_t length) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + length);
}

void Flush(png_structp) {}

}  // namespace

std::optional<std::vector<uint8_t>> encode_png(const uint8_t* pixels,
                                               int width,
                                               int height,
                                               int stride,
                                               int channels,
                                               std::string* error) {
  if (width <= 0 || height <= 0 || (channels != 3 && channels != 4) ||
      stride < width * channels) {
    *error = "bad picture";
    return std::nullopt;
  }
  png_structp png =
      png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    *error = "no encoder";
    return std::nullopt;
  }
  // Kept out of the jump's way: only volatile-free values live across it.
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(width) * height);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    *error = "encoding failed";
    return std::nullopt;
  }
  png_set_write_fn(png, &out, Append, Flush);
  png_set_IHDR(png, info, width, height, 8,
               channels == 4 ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  png_set_compression_level(png, Z_BEST_SPEED);
  png_write_info(png, info);
  for (int y = 0; y < height; ++y) {
    png_write_row(
        png, const_cast<png_bytep>(pixels + static_cast<size_t>(y) * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

}  // namespace tavelin::screen_capture
