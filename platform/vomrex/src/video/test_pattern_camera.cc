// The test-pattern camera: a thread that draws frame after frame on the
// steady clock, as a camera delivers them.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "video/camera_source.h"
#include "video/test_pattern.h"

namespace vomrex::video {
namespace {

using Clock = std::chrono::steady_clock;

class TestPatternSource : public CameraSource {
 public:
  ~TestPatternSource() override { Stop(); }

  bool Start(const CaptureFormat& format, FrameSink sink) override {
    Stop();
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = false;
    }
    thread_ =
        std::thread(&TestPatternSource::Run, this, format, std::move(sink));
    return true;
  }

  void Stop() override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) {
      thread_.join();
    }
  }

 private:
  void Run(CaptureFormat format, FrameSink sink) {
    const auto period = std::chrono::microseconds(1000000 / format.fps);
    const Clock::time_point start = Clock::now();
    uint64_t number = 0;
    Clock::time_point due = start;
    for (;;) {
      {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_until(lock, due, [&] { return stopping_; })) {
          return;
        }
      }
      auto frame = std::make_shared<VideoFrame>();
      frame->Resize(format.width, format.height);
      frame->number = number;
      frame->fps = format.fps;
      frame->capture_us = std::chrono::duration_cast<std::chrono::microseconds>(
                              Clock::now().time_since_epoch())
                              .count();
      DrawTestPattern(number, frame.get());
      sink(std::move(frame));
      ++number;
      due += period;
      // Behind by more than a few frames (a loaded machine): a camera drops
      // what it could not deliver rather than deliver it all at once.
      if (Clock::now() - due > 4 * period) {
        due = Clock::now() + period;
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<CameraSource> CreateTestPatternSource() {
  return std::make_unique<TestPatternSource>();
}

}  // namespace vomrex::video
