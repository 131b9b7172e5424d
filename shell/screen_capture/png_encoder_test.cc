#include "screen_capture/png_encoder.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tavelin::screen_capture {
namespace {

// Decodes with the toolkit's own loader: what any viewer would read.
std::vector<uint8_t> Decode(const std::vector<uint8_t>& png,
                            int* width,
                            int* height,
                            int* channels) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  EXPECT_TRUE(gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr));
  EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
  GdkPixbuf* picture = gdk_pixbuf_loader_get_pixbuf(loader);
  std::vector<uint8_t> out;
  if (picture) {
    *width = gdk_pixbuf_get_width(picture);
    *height = gdk_pixbuf_get_height(picture);
    *channels = gdk_pixbuf_get_n_channels(picture);
    int stride = gdk_pixbuf_get_rowstride(picture);
    const uint8_t* pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < *height; ++y) {
      out.insert(out.end(), pixels + y * stride,
                 pixels + y * stride + *width * *channels);
    }
  }
  g_object_unref(loader);
  return out;
}

TEST(PngEncoderTest, PicturesDecodeToTheirOwnPixels) {
  struct Case {
    int width, height, channels, padding;
  };
  const Case cases[] = {
      {1, 1, 3, 0}, {7, 5, 3, 3}, {64, 33, 4, 0}, {13, 2, 4, 12}};
  for (const Case& c : cases) {
    const int stride = c.width * c.channels + c.padding;
    std::vector<uint8_t> pixels(static_cast<size_t>(stride) * c.height, 0xEE);
    std::vector<uint8_t> expected;
    for (int y = 0; y < c.height; ++y) {
      for (int i = 0; i < c.width * c.channels; ++i) {
        uint8_t v = static_cast<uint8_t>((y * 31 + i * 7) ^ (i >> 2));
        pixels[static_cast<size_t>(y) * stride + i] = v;
        expected.push_back(v);
      }
    }
    std::string error;
    auto png = encode_png(pixels.data(), c.width, c.height, stride, c.channels,
                          &error);
    ASSERT_TRUE(png) << error;
    int width = 0, height = 0, channels = 0;
    EXPECT_EQ(Decode(*png, &width, &height, &channels), expected)
        << c.width << "x" << c.height;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(channels, c.channels);
  }
}

TEST(PngEncoderTest, ImpossiblePicturesAreRefused) {
  uint8_t pixel[4] = {};
  std::string error;
  EXPECT_FALSE(encode_png(pixel, 0, 1, 3, 3, &error));
  EXPECT_FALSE(encode_png(pixel, 1, 1, 2, 3, &error));  // stride too short
  EXPECT_FALSE(encode_png(pixel, 1, 1, 4, 2, &error));  // no such layout
  EXPECT_EQ(error, "bad picture");
}

}  // namespace
}  // namespace tavelin::screen_capture
