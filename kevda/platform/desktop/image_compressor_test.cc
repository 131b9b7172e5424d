/*
 * Re-encodes real pictures through both the request function and the compressor itself, and has
 * ImageMagick's identify name what came out, so that results are not judged by the library that
 * wrote them. The fixture makes one PNG and one JPEG source of different sizes, which lets a
 * "format width height" text show the source as well as the format. Failure cases check the return
 * value and also that the destination file or output buffer is as it was before the call. Where
 * identify is not installed, the fixture skips the tests.
 */
#include "kevda/platform/desktop/image_compressor.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "util/file/temp_dir_for_test.h"

namespace {

// What ImageMagick reads from a file: "<format> <width> <height>", or empty.
std::string Identify(const std::string& path) {
  // The single quotes keep a space or a non-ASCII name in one shell argument, and dropping stderr
  // makes an unreadable file come back as empty text.
  const std::string command =
      "identify -format '%m %w %h' '" + path + "' 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return {};
  std::string text;
  char buffer[256];
  // At the end of the pipe fread returns 0, which ends the loop.
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    text.append(buffer, n);
  pclose(pipe);
  return text;
}

std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // The empty braces are the end-of-stream iterator; a file that cannot be opened gives an empty
  // vector.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()),
             static_cast<std::streamsize>(bytes.size()));
}

// A gradient picture of the given size, saved as "png" or "jpeg".
bool MakePicture(const std::string& path,
                 const char* type,
                 int width,
                 int height) {
  // No alpha at 8 bits per channel means 3 bytes a pixel, the step the loop below uses.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
  if (!pixbuf)
    return false;
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded beyond width * 3 bytes, so a row's start has to be found with the stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      guchar* p = pixels + y * stride + x * 3;
      // Stays below 255: at width 64 the last column gives 63 * 255 / 64 = 251.
      p[0] = static_cast<guchar>(x * 255 / width);
      p[1] = static_cast<guchar>(y * 255 / height);
      p[2] = static_cast<guchar>((x + y) % 256);
    }
  }
  // The first nullptr declines error details; the second ends the variable list of save options
  // and must be there.
  const gboolean saved =
      gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved;
}

// A PNG that declares 20000 x 20000 pixels in a few bytes.
std::vector<uint8_t> OversizedPngHeader() {
  // 0x4e20 is 20000. At 8 bits per channel in RGB the pixels would take 20000 * 20000 * 3 = 1.2
  // GB, so the refusal has to come from the declared size.
  return {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0, 0, 13, 'I', 'H',
          'D', 'R', 0, 0, 0x4e, 0x20, 0, 0, 0x4e, 0x20, 8, 2, 0, 0, 0, 0x00,
          0x00, 0x00, 0x00,  // CRC not checked
                             // before the size
                             // is known
          0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
}

class ImageCompressorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An empty answer alone does not show that the tool is missing, since /dev/null holds no
    // picture; the shell is therefore asked too.
    if (Identify("/dev/null").empty() &&
        std::system("which identify >/dev/null 2>&1") != 0)
      GTEST_SKIP() << "ImageMagick's identify is not installed";
    png_ = dir_.Path("source.png");
    jpeg_ = dir_.Path("source.jpg");
    ASSERT_TRUE(MakePicture(png_, "png", 64, 48));
    ASSERT_TRUE(MakePicture(jpeg_, "jpeg", 40, 30));
  }

  util::file::TempDirForTest dir_;
  std::string png_;
  std::string jpeg_;
};

// The request's format 1 is PNG and everything else JPEG, while the
// compressor's own format 0 is JPEG and everything else PNG.
TEST_F(ImageCompressorTest, FilesAreWrittenInTheFormatAsked) {
  struct Case {
    const char* name;
    bool through_request;
    // Points at a fixture string, which SetUp has filled before the table is built.
    const std::string* source;
    int32_t format;
    const char* expected;
  } cases[] = {
      {"request 0: png to jpeg", true, &png_, 0, "JPEG 64 48"},
      {"request 1: png to png", true, &png_, 1, "PNG 64 48"},
      {"request 7: jpeg to jpeg", true, &jpeg_, 7, "JPEG 40 30"},
      {"request 1: jpeg to png", true, &jpeg_, 1, "PNG 40 30"},
      {"compressor 0: jpeg", false, &png_, 0, "JPEG 64 48"},
      {"compressor 7: png", false, &jpeg_, 7, "PNG 40 30"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names have no extension, so neither the writer nor identify can take the format from
    // them.
    const std::string out = dir_.Path("out" + std::to_string(n++));
    // Formats 0 and 1 mean the same on both routes; 7 tells them apart, giving JPEG through the
    // request and PNG from the compressor.
    const bool ok = c.through_request
                        ? kevda::CompressImageFile(*c.source, out, c.format, 80)
                        : ImageCompress::GetCompressor()->CompressFile(
                              *c.source, out, c.format, 80);
    EXPECT_TRUE(ok);
    EXPECT_EQ(Identify(out), c.expected);
  }
}

TEST_F(ImageCompressorTest, RequestRecordsAreReadByFieldName) {
  struct Config {
    std::string src_path;
    std::string dst_path;
    int32_t format;
    int32_t quality;
    // Not read by the template, which needs just the other four names; a record may carry more
    // fields.
    uint64_t threshold_bytes;
  } config{png_, dir_.Path("from_config"), 1, 80, 0};
  EXPECT_TRUE(kevda::CompressImageFile(config));
  EXPECT_EQ(Identify(config.dst_path), "PNG 64 48");
}

TEST_F(ImageCompressorTest, QualityShrinksJpegAndIsClampedToPercent) {
  const std::string big = dir_.Path("big.png");
  ASSERT_TRUE(MakePicture(big, "png", 320, 240));
  const std::string low = dir_.Path("low.jpg");
  const std::string high = dir_.Path("high.jpg");
  const std::string over = dir_.Path("over.jpg");
  const std::string under = dir_.Path("under.jpg");
  ASSERT_TRUE(kevda::CompressImageFile(big, low, 0, 10));
  ASSERT_TRUE(kevda::CompressImageFile(big, high, 0, 100));
  // Compares sizes with each other, as exact byte counts depend on the JPEG encoder.
  EXPECT_LT(std::filesystem::file_size(low), std::filesystem::file_size(high));
  // 250 is clamped to 100 and -5 to 0, so both calls must succeed rather than be refused.
  EXPECT_TRUE(kevda::CompressImageFile(big, over, 0, 250));
  EXPECT_TRUE(kevda::CompressImageFile(big, under, 0, -5));
  EXPECT_EQ(Identify(over), "JPEG 320 240");
  EXPECT_EQ(Identify(under), "JPEG 320 240");
}

TEST_F(ImageCompressorTest, NonAsciiPathsAreFound) {
  const std::string source = dir_.Path("图片 é.png");
  const std::string out = dir_.Path("结果 ü.jpg");
  std::filesystem::copy_file(png_, source);
  EXPECT_TRUE(kevda::CompressImageFile(source, out, 0, 80));
  EXPECT_EQ(Identify(out), "JPEG 64 48");
}

TEST_F(ImageCompressorTest, UnreadableSourcesGiveFalseAndLeaveTheDestination) {
  const std::string text = dir_.Path("notes.png");
  // The unnamed stream closes at the end of the statement, so the text is on disk before the file
  // is read.
  std::ofstream(text) << "not a picture";
  const std::string oversized = dir_.Path("oversized.png");
  WriteBytes(oversized, OversizedPngHeader());
  const std::string existing = dir_.Path("existing.jpg");
  std::ofstream(existing) << "keep me";

  struct Case {
    const char* name;
    std::string source;
    std::string destination;
  } cases[] = {
      {"missing source", dir_.Path("missing.png"), dir_.Path("never.jpg")},
      {"text source", text, dir_.Path("never2.jpg")},
      {"oversized picture", oversized, dir_.Path("never3.jpg")},
      {"unwritable destination", png_, dir_.Path("no/such/dir/out.jpg")},
      {"existing destination kept", text, existing},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Noted before the call so that one check serves both kinds of case: a new destination must
    // not appear, and the existing one must not vanish.
    const bool existed = std::filesystem::exists(c.destination);
    EXPECT_FALSE(kevda::CompressImageFile(c.source, c.destination, 0, 80));
    EXPECT_EQ(std::filesystem::exists(c.destination), existed);
  }
  EXPECT_EQ(ReadBytes(existing).size(), std::string("keep me").size());
  // No temporary file stays behind.
  for (const auto& entry : std::filesystem::directory_iterator(dir_.path()))
    EXPECT_EQ(entry.path().string().find(".tmp-"), std::string::npos)
        << entry.path();
}

TEST_F(ImageCompressorTest, DataIsReencodedInMemory) {
  ImageCompress::CompressorBase* compressor = ImageCompress::GetCompressor();
  const std::vector<uint8_t> png = ReadBytes(png_);
  std::vector<uint8_t> output;
  ASSERT_TRUE(compressor->CompressData(png, output, 0, 80));
  const std::string out = dir_.Path("from_data");
  WriteBytes(out, output);
  EXPECT_EQ(Identify(out), "JPEG 64 48");

  // The buffer still holds the JPEG from above. Were the PNG appended instead of replacing it, the
  // file would begin with JPEG bytes and identify would report that format.
  ASSERT_TRUE(compressor->CompressData(ReadBytes(jpeg_), output, 1, 80));
  WriteBytes(out, output);
  EXPECT_EQ(Identify(out), "PNG 40 30");

  // Failures leave the output as it was.
  const std::vector<uint8_t> kept = output;
  const std::string text = "not a picture at all";
  const std::vector<uint8_t> garbage(text.begin(), text.end());
  EXPECT_FALSE(compressor->CompressData(garbage, output, 0, 80));
  EXPECT_FALSE(compressor->CompressData({}, output, 0, 80));
  EXPECT_FALSE(compressor->CompressData(OversizedPngHeader(), output, 0, 80));
  EXPECT_EQ(output, kept);
}

}  // namespace
