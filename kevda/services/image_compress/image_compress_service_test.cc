/*
 * Runs compression jobs through a started runtime, with its real main and file loopers, and checks
 * the files they leave. The fixture's Run posts a job from the main looper, blocks the test thread
 * until the answer comes and returns what was seen. Results are judged from outside the service: a
 * separate decoder names the format and size, and a byte comparison tells a copy from a
 * re-encoding. The last test skips Run, because it has to look at the state before the answer
 * arrives.
 */
#include "kevda/services/image_compress/image_compress_service_impl.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/looper.h"
#include "kevda/framework/runtime/runtime.h"
#include "kevda/framework/runtime/runtime_for_test.h"

namespace kevda {
namespace image_compress_service_test {
namespace {

namespace fs = std::filesystem;
using base::threading::LooperThread;
using Config = ImageCompressService::CompressConfig;

// What the imaging library of the system's Python reads from a file:
// "<format> <width>x<height>", or "error".
std::string Inspect(const std::string& path) {
  // Reads the content, not the file name: a PNG stored as out.jpg is reported as PNG. A picture
  // that can't be opened, and equally a missing interpreter or module, ends as "error".
  const std::string command =
      "/usr/bin/python3 -c 'import sys; from PIL import Image; "
      "im = Image.open(sys.argv[1]); print(im.format, \"%dx%d\" % im.size)' '" +
      path + "' 2>/dev/null || echo error";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return "error";
  std::string text;
  char buffer[256];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe))
    text.append(buffer, n);
  pclose(pipe);
  // Drops the newline that print and echo add, so the text can be compared whole, as in "JPEG
  // 64x48".
  while (!text.empty() && text.back() == '\n')
    text.pop_back();
  return text;
}

// A file that doesn't exist reads as an empty string, the same as an empty file.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A noisy picture, so that re-encoding changes its bytes.
void MakePicture(const std::string& path, const char* type, int w, int h) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  // Rows may be padded beyond their w * 3 bytes of RGB, so row starts are computed from the
  // stride.
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < h; ++y) {
    // Counts bytes, not pixels, with three per pixel. For x = 2 and y = 1 the value is (62 + 17) ^
    // 2 = 77.
    for (int x = 0; x < w * 3; ++x)
      pixels[y * stride + x] = static_cast<guchar>((x * 31 + y * 17) ^ (x * y));
  }
  ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), type, nullptr, nullptr));
  g_object_unref(pixbuf);
}

// Each test gets a freshly started runtime and its own picture directory under the log capture's
// temporary directory.
class ImageCompressServiceTest : public ::testing::Test {
 protected:
  ImageCompressServiceTest() : log_(/*start=*/false) {}
  void SetUp() override {
    test::StartRuntimeForTest(log_);
    dir_ = log_.temp().Path("pictures");
    fs::create_directories(dir_);
  }
  void TearDown() override { Runtime::ShutdownRuntime(); }

  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

  struct Outcome {
    bool accepted = false;
    bool result = false;
    bool answered_on_main = false;
    bool job_on_caller = false;
  };
  // Runs one job from the main looper and waits for its answer.
  Outcome Run(Config config) {
    // These locals are captured by reference in the posted task, which works because Run doesn't
    // return before the answer. It must not be called on the main looper, since waiting there
    // would hold up the very answer it waits for.
    std::promise<Outcome> answered;
    Outcome outcome;
    LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
      ImageCompressService* service = QueryImageCompressService();
      ASSERT_NE(service, nullptr);
      // Set in time for the copy made in the callback: the answer is posted to the main looper, so
      // it can't run until this task has ended.
      outcome.accepted =
          service->CompressFile(std::move(config), [&](bool result) {
            outcome.result = result;
            outcome.answered_on_main = LooperThread::MainLooper()->IsCurrent();
            answered.set_value(outcome);
          });
    });
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(20)),
              std::future_status::ready);
    return future.get();
  }

  test::LogCaptureForTest log_;
  std::string dir_;
};

TEST_F(ImageCompressServiceTest, ReencodesOrCopiesByThreshold) {
  MakePicture(Path("big.png"), "png", 64, 48);
  MakePicture(Path("photo.jpg"), "jpeg", 40, 30);
  // Taken from the written file, as the encoder decides the size; the cases need thresholds
  // exactly at it and one byte above.
  const uint64_t png_size = fs::file_size(Path("big.png"));
  const struct {
    const char* what;
    const char* src;
    int32_t format;
    uint64_t threshold;
    bool copied;
    const char* inspected;
  } cases[] = {
      {"exactly the threshold is re-encoded", "big.png", 0, png_size, false,
       "JPEG 64x48"},
      {"one byte shorter is copied", "big.png", 0, png_size + 1, true,
       "PNG 64x48"},
      {"threshold 0 re-encodes", "photo.jpg", 0, 0, false, "JPEG 40x30"},
      {"format 1 writes PNG", "photo.jpg", 1, 0, false, "PNG 40x30"},
      {"format 7 writes JPEG", "big.png", 7, 0, false, "JPEG 64x48"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = Path("out.jpg");
    // Every case writes to the same destination, so each one also has to replace the previous
    // case's result. The 80 is the quality.
    Outcome outcome = Run({Path(c.src), dst, c.format, 80, c.threshold});
    EXPECT_TRUE(outcome.accepted);
    EXPECT_TRUE(outcome.result);
    EXPECT_TRUE(outcome.answered_on_main);
    EXPECT_EQ(Inspect(dst), c.inspected);
    // Equal bytes mean the source was copied, different bytes that it was encoded again.
    EXPECT_EQ(ReadAll(dst) == ReadAll(Path(c.src)), c.copied);
  }
  // Only the case one byte under its threshold may log this, hence exactly one line.
  EXPECT_EQ(log_.Count("small image not need compress, file_size: " +
                       std::to_string(png_size) +
                       ", threshold_bytes: " + std::to_string(png_size + 1)),
            1u);
}

TEST_F(ImageCompressServiceTest, FailuresAnswerFalse) {
  {
    // With 500 bytes against a threshold of 100, this file gets past the copy branch and fails in
    // the compressor. The empty one, 0 bytes against 1, is copied without being decoded and so
    // succeeds.
    std::ofstream(Path("notes.jpg")) << std::string(500, 'x');
    std::ofstream(Path("empty.png"));
  }
  const struct {
    const char* what;
    const char* src;
    uint64_t threshold;
    bool result;
  } cases[] = {
      {"missing source", "absent.png", 0, false},
      {"not a picture above the threshold", "notes.jpg", 100, false},
      {"empty file below the threshold is copied", "empty.png", 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string dst = Path("stale.jpg");
    // Planted anew for each case, to show that even a failing job removes what was at the
    // destination.
    std::ofstream(dst) << "old result";
    Outcome outcome = Run({Path(c.src), dst, 0, 80, c.threshold});
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_TRUE(outcome.answered_on_main);
    // The old destination never survives a job.
    EXPECT_NE(ReadAll(dst), "old result");
  }
  EXPECT_EQ(
      log_.Count("read src_image failed, file_path: " + Path("absent.png")),
      1u);
}

// The job runs on the file looper, never on the caller's.
TEST_F(ImageCompressServiceTest, JobRunsOnTheFileLooper) {
  // A file looper held by a task of ours: the job cannot start until it ends.
  std::promise<void> release;
  // A shared future can be copied, so the blocking task keeps its own handle to the signal.
  std::shared_future<void> released = release.get_future().share();
  LooperThread::FileLooper()->PostTask(FROM_HERE,
                                       [released] { released.wait(); });
  MakePicture(Path("p.png"), "png", 8, 8);
  std::promise<bool> answered;
  std::promise<void> posted;
  LooperThread::MainLooper()->PostTask(FROM_HERE, [&] {
    QueryImageCompressService()->CompressFile(
        {Path("p.png"), Path("q.jpg"), 0, 80, 0},
        [&](bool result) { answered.set_value(result); });
    // Reached only when CompressFile has returned, which shows that the call doesn't wait for the
    // blocked file looper.
    posted.set_value();
  });
  // Makes sure the job is queued before the 200 ms below start; otherwise the time-out could pass
  // merely because nothing had been asked yet.
  posted.get_future().wait();
  auto answer = answered.get_future();
  EXPECT_EQ(answer.wait_for(std::chrono::milliseconds(200)),
            std::future_status::timeout);
  // The missing file shows that the job itself hasn't run, not just that its answer is late.
  EXPECT_FALSE(fs::exists(Path("q.jpg")));
  // Ends the blocking task, after which the queued job runs and its answer must arrive.
  release.set_value();
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(20)),
            std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

}  // namespace
}  // namespace image_compress_service_test
}  // namespace kevda
