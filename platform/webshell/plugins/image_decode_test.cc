#include "webshell/plugins/image_decode.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace webshell::plugins {
namespace {

// A PNG made by the toolkit of a width x height pixbuf filled with `rgba`.
std::vector<uint8_t> Png(int width, int height, bool alpha, uint32_t rgba) {
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
  gdk_pixbuf_fill(pixbuf, rgba);
  gchar* data = nullptr;
  gsize size = 0;
  EXPECT_TRUE(
      gdk_pixbuf_save_to_buffer(pixbuf, &data, &size, "png", nullptr, nullptr));
  g_object_unref(pixbuf);
  std::vector<uint8_t> png(data, data + size);
  g_free(data);
  return png;
}

uint32_t Crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xffffffffu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k)
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

void PutBigEndian(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i)
    at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

TEST(ImageDecodeTest, DecodesToRgbaRowsTopToBottom) {
  std::string error;
  auto with_alpha = Png(2, 1, true, 0x10203040);
  auto image = DecodeImage(with_alpha.data(), with_alpha.size(), &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->width, 2);
  EXPECT_EQ(image->height, 1);
  EXPECT_EQ(image->rgba,
            (std::vector<uint8_t>{16, 32, 48, 64, 16, 32, 48, 64}));

  // Without alpha: opaque.
  auto opaque = Png(1, 2, false, 0x0a0b0c00);
  image = DecodeImage(opaque.data(), opaque.size(), &error);
  ASSERT_TRUE(image) << error;
  EXPECT_EQ(image->rgba,
            (std::vector<uint8_t>{10, 11, 12, 255, 10, 11, 12, 255}));
}

TEST(ImageDecodeTest, RefusesWhatIsNoImage) {
  const std::vector<std::vector<uint8_t>> inputs = {
      {}, {1, 2, 3}, {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'}};
  for (const auto& bytes : inputs) {
    std::string error;
    EXPECT_FALSE(DecodeImage(bytes.data(), bytes.size(), &error));
    EXPECT_EQ(error.rfind("cannot read image: ", 0), 0u) << error;
  }
}

// The header alone decides: a small file claiming one row of pixels more
// than the bound allows is refused without its pixels being made.
TEST(ImageDecodeTest, RefusesImagesLargerThanTheBoundFromTheirHeader) {
  auto png = Png(1, 1, true, 0xffffffff);
  ASSERT_GT(png.size(), 33u);
  ASSERT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  PutBigEndian(&png[16], 4096);
  PutBigEndian(&png[20], 4097);
  PutBigEndian(&png[29], Crc32(&png[12], 17));
  std::string error;
  EXPECT_FALSE(DecodeImage(png.data(), png.size(), &error));
  EXPECT_EQ(error, "image too large");
}

TEST(ImageDecodeTest, PixbufsLargerThanTheBoundAreNotRead) {
  // The pixels are never read, so one byte stands for them all.
  guchar pixel[4] = {};
  GdkPixbuf* huge =
      gdk_pixbuf_new_from_data(pixel, GDK_COLORSPACE_RGB, TRUE, 8, 5000, 5000,
                               5000 * 4, nullptr, nullptr);
  std::string error;
  EXPECT_FALSE(ImageFromPixbuf(huge, &error));
  EXPECT_EQ(error, "image too large");
  g_object_unref(huge);
}

}  // namespace
}  // namespace webshell::plugins
