#include "video/v4l2_camera.h"

#include <fcntl.h>
#include <libv4l2.h>
#include <linux/videodev2.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "layer_log_line.h"

namespace vomrex::video {
namespace {

bool IsCaptureDevice(int fd, std::string* card) {
  v4l2_capability cap{};
  if (v4l2_ioctl(fd, VIDIOC_QUERYCAP, &cap) != 0) {
    return false;
  }
  const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS)
                            ? cap.device_caps
                            : cap.capabilities;
  if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0) {
    return false;  // a metadata or output node of the same camera
  }
  *card = std::string(
      reinterpret_cast<const char*>(cap.card),
      strnlen(reinterpret_cast<const char*>(cap.card), sizeof(cap.card)));
  return true;
}

// The panel sysfs gives for the device, or for the USB device its
// interface belongs to.
bool FacesFront(const std::string& node) {
  const std::filesystem::path device =
      std::filesystem::path("/sys/class/video4linux") / node / "device";
  for (const auto& dir : {device, device / ".."}) {
    std::ifstream in(dir / "physical_location" / "panel");
    std::string panel;
    if (in && std::getline(in, panel)) {
      return panel == "front";
    }
  }
  return false;
}

// A UTF-8 sequence at `at` that is printable: its length, else 0.
size_t PrintableAt(const std::string& s, size_t at) {
  const auto c = static_cast<unsigned char>(s[at]);
  if (c >= 0x20 && c < 0x7f) {
    return 1;
  }
  size_t length = 0;
  uint32_t code = 0;
  if ((c & 0xe0) == 0xc0) {
    length = 2;
    code = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    length = 3;
    code = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    length = 4;
    code = c & 0x07;
  } else {
    return 0;
  }
  if (at + length > s.size()) {
    return 0;
  }
  for (size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(s[at + i]);
    if ((next & 0xc0) != 0x80) {
      return 0;
    }
    code = (code << 6) | (next & 0x3f);
  }
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kLeast[length] || code > 0x10ffff ||
      (code >= 0xd800 && code <= 0xdfff) || (code >= 0x80 && code < 0xa0)) {
    return 0;
  }
  return length;
}

class V4l2Source : public CameraSource {
 public:
  explicit V4l2Source(std::string path) : path_(std::move(path)) {}
  ~V4l2Source() override { Stop(); }

  bool Start(const CaptureFormat& format, FrameSink sink) override {
    Stop();
    const int fd = v4l2_open(path_.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      VOMREX_LOG(3) << "[vomrex video] cannot open " << path_ << ": "
                    << std::strerror(errno);
      return false;
    }
    // I420 whatever the device gives: libv4l2 converts.
    v4l2_format fmt{};
    fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    fmt.fmt.pix.width = static_cast<uint32_t>(format.width);
    fmt.fmt.pix.height = static_cast<uint32_t>(format.height);
    fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUV420;
    fmt.fmt.pix.field = V4L2_FIELD_NONE;
    if (v4l2_ioctl(fd, VIDIOC_S_FMT, &fmt) != 0 ||
        fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUV420) {
      VOMREX_LOG(3) << "[vomrex video] " << path_ << " gives no I420";
      v4l2_close(fd);
      return false;
    }
    v4l2_streamparm parm{};
    parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    parm.parm.capture.timeperframe = {1, static_cast<uint32_t>(format.fps)};
    v4l2_ioctl(fd, VIDIOC_S_PARM, &parm);  // a device may keep its own rate
    const int width = static_cast<int>(fmt.fmt.pix.width);
    const int height = static_cast<int>(fmt.fmt.pix.height);
    const size_t size = std::max<size_t>(fmt.fmt.pix.sizeimage,
                                         VideoFrame::SizeOf(width, height));
    if (fmt.fmt.pix.bytesperline != 0 &&
        fmt.fmt.pix.bytesperline != fmt.fmt.pix.width) {
      VOMREX_LOG(3) << "[vomrex video] " << path_ << ": padded rows";
      v4l2_close(fd);
      return false;
    }
    stop_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_ < 0) {
      v4l2_close(fd);
      return false;
    }
    VOMREX_LOG(6) << "[vomrex video] " << path_ << " captures " << width << "x"
                  << height;
    thread_ = std::thread([this, fd, width, height, size, fps = format.fps,
                           sink = std::move(sink)] {
      Run(fd, width, height, size, fps, sink);
      v4l2_close(fd);
    });
    return true;
  }

  void Stop() override {
    if (stop_ >= 0) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(stop_, &one, sizeof(one));
    }
    if (thread_.joinable()) {
      thread_.join();
    }
    if (stop_ >= 0) {
      close(stop_);
      stop_ = -1;
    }
  }

 private:
  // Reads frames (libv4l2 emulates read() on devices that only stream)
  // until stopped or the device goes.
  void Run(int fd,
           int width,
           int height,
           size_t size,
           int fps,
           const FrameSink& sink) {
    uint64_t number = 0;
    std::vector<uint8_t> buffer(size);
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {stop_, POLLIN, 0}};
      if (poll(fds, 2, 1000) < 0 && errno != EINTR) {
        return;
      }
      if (fds[1].revents != 0) {
        return;
      }
      if ((fds[0].revents & (POLLERR | POLLHUP)) != 0) {
        VOMREX_LOG(4) << "[vomrex video] " << path_ << " went away";
        return;
      }
      if ((fds[0].revents & POLLIN) == 0) {
        continue;
      }
      const ssize_t n = v4l2_read(fd, buffer.data(), buffer.size());
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
        continue;
      }
      if (n < 0) {
        VOMREX_LOG(4) << "[vomrex video] " << path_
                      << " stopped: " << std::strerror(errno);
        return;
      }
      if (static_cast<size_t>(n) < VideoFrame::SizeOf(width, height)) {
        continue;  // a short read: not a whole picture
      }
      auto frame = std::make_shared<VideoFrame>();
      frame->Resize(width, height);
      std::memcpy(frame->data.data(), buffer.data(), frame->data.size());
      frame->number = number++;
      frame->fps = fps;
      frame->capture_us =
          std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count();
      sink(std::move(frame));
    }
  }

  const std::string path_;
  int stop_ = -1;
  std::thread thread_;
};

}  // namespace

std::string CameraNameOfCard(const std::string& card) {
  std::string bytes = card.substr(0, card.find('\0'));
  std::string out;
  for (size_t at = 0; at < bytes.size();) {
    const size_t length = PrintableAt(bytes, at);
    if (length == 0) {
      out.push_back('?');
      ++at;
    } else {
      out.append(bytes, at, length);
      at += length;
    }
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) {
    return "Camera";
  }
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::vector<V4l2Camera> ListV4l2Cameras() {
  std::vector<std::pair<int, V4l2Camera>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev", ec)) {
    const std::string node = entry.path().filename().string();
    if (node.rfind("video", 0) != 0 || node.size() == 5 ||
        !std::all_of(node.begin() + 5, node.end(),
                     [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const int fd =
        v4l2_open(entry.path().c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      continue;  // not ours to open (permissions), or gone already
    }
    V4l2Camera camera;
    std::string card;
    const bool capture = IsCaptureDevice(fd, &card);
    v4l2_close(fd);
    if (!capture) {
      continue;
    }
    camera.path = entry.path().string();
    camera.card = CameraNameOfCard(card);
    camera.front = FacesFront(node);
    found.emplace_back(std::atoi(node.c_str() + 5), std::move(camera));
  }
  std::sort(found.begin(), found.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<V4l2Camera> cameras;
  for (auto& [number, camera] : found) {
    cameras.push_back(std::move(camera));
  }
  return cameras;
}

std::unique_ptr<CameraSource> CreateV4l2Source(const std::string& path) {
  return std::make_unique<V4l2Source>(path);
}

}  // namespace vomrex::video
