#include "util/libav/libav_library.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

namespace util::libav {
namespace {

// Which of the libraries the process has mapped, in the order of Sonames():
// "1100" for the first two.
std::string Mapped() {
  std::ifstream in("/proc/self/maps");
  const std::string maps((std::istreambuf_iterator<char>(in)), {});
  std::string mapped;
  for (const char* const* soname = Sonames(); *soname; ++soname)
    mapped +=
        maps.find(std::string("/") + *soname) != std::string::npos ? '1' : '0';
  return mapped;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// In a process of its own (the test program's other cases may have opened
// the libraries already): nothing is loaded before the first ask, each ask
// loads only its own libraries, and what is loaded decodes.
void FirstUseInAFreshProcess() {
  if (Mapped() != "0000")
    Fail("mapped before any use: " + Mapped());

  std::string error;
  const Codecs* codecs = OpenCodecs(&error);
  if (!codecs)
    Fail("no decoders: " + error);
  // The decoders' library needs the resampler's itself; the file readers'
  // (and the protocol and container libraries behind it) wait.
  const std::string after_codecs = Mapped();
  if (after_codecs[0] != '1' || after_codecs[1] != '1' ||
      after_codecs[3] != '0') {
    Fail("mapped after the decoders: " + after_codecs);
  }
  if (OpenCodecs() != codecs)
    Fail("a second ask made another table");
  const AVCodec* aac = codecs->avcodec_find_decoder_by_name("aac");
  AVCodecContext* context = aac ? codecs->avcodec_alloc_context3(aac) : nullptr;
  if (!context || codecs->avcodec_open2(context, aac, nullptr) < 0)
    Fail("the AAC decoder does not open");
  codecs->avcodec_free_context(&context);

  const Files* files = OpenFiles(&error);
  if (!files)
    Fail("no file readers: " + error);
  if (Mapped() != "1111")
    Fail("mapped after the file readers: " + Mapped());
  if (files->avcodec_open2 != codecs->avcodec_open2)
    Fail("the file readers' decoders are not the decoders'");
  AVFormatContext* format = files->avformat_alloc_context();
  if (!format)
    Fail("no format context");
  files->avformat_close_input(&format);
  SwrContext* resampler = nullptr;
  AVChannelLayout mono;
  files->av_channel_layout_default(&mono, 1);
  if (files->swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_S16, 48000,
                                 &mono, AV_SAMPLE_FMT_FLT, 44100, 0,
                                 nullptr) < 0 ||
      files->swr_init(resampler) < 0) {
    Fail("the resampler does not start");
  }
  files->swr_free(&resampler);
  std::_Exit(0);
}

TEST(LibavLibraryTest, OpensEachLibraryOnItsFirstUseOnly) {
  EXPECT_STREQ(Sonames()[0],
               "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR));
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FirstUseInAFreshProcess(), testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace util::libav
