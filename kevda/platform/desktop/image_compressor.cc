#include "kevda/platform/desktop/image_compressor.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>

namespace ImageCompress {

namespace {

// Pictures larger than this are refused before they are decoded: a small
// file may declare dimensions whose pixels would not fit in memory.
constexpr int64_t kMaxPixels = 100'000'000;

// The formats a user picture comes in; other decoders are not offered the
// file.
constexpr const char* kReadableFormats[] = {"jpeg", "png",  "gif",
                                            "bmp",  "tiff", "webp"};

struct PixbufDeleter {
  void operator()(GdkPixbuf* pixbuf) const { g_object_unref(pixbuf); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, PixbufDeleter>;

// A loader that is closed exactly once: by Close, or unfinished when it goes.
class Loader {
 public:
  Loader() : loader_(gdk_pixbuf_loader_new()) {}
  ~Loader() {
    if (!closed_)
      gdk_pixbuf_loader_close(loader_, nullptr);
    g_object_unref(loader_);
  }
  Loader(const Loader&) = delete;
  Loader& operator=(const Loader&) = delete;

  GdkPixbufLoader* get() const { return loader_; }
  bool Close() {
    closed_ = true;
    GError* error = nullptr;
    const gboolean closed = gdk_pixbuf_loader_close(loader_, &error);
    g_clear_error(&error);
    return closed;
  }

 private:
  GdkPixbufLoader* loader_;
  bool closed_ = false;
};

bool IsReadableFormat(GdkPixbufFormat* format) {
  if (!format)
    return false;
  gchar* name = gdk_pixbuf_format_get_name(format);
  const bool readable =
      name &&
      std::any_of(
          std::begin(kReadableFormats), std::end(kReadableFormats),
          [name](const char* known) { return g_strcmp0(name, known) == 0; });
  g_free(name);
  return readable;
}

bool IsAcceptableSize(int width, int height) {
  return width > 0 && height > 0 &&
         static_cast<int64_t>(width) * static_cast<int64_t>(height) <=
             kMaxPixels;
}

std::string QualityText(int32_t quality) {
  return std::to_string(std::clamp<int32_t>(quality, 0, 100));
}

// A temporary name beside `path`, so that the final rename stays on one file
// system.
std::string TemporaryPathFor(const std::string& path) {
  static std::atomic<uint64_t> counter{0};
  return path + ".tmp-" + std::to_string(getpid()) + "-" +
         std::to_string(counter.fetch_add(1));
}

bool SaveToFile(GdkPixbuf* pixbuf,
                const std::string& path,
                int32_t format,
                int32_t quality) {
  GError* error = nullptr;
  gboolean saved;
  if (format == 0) {
    const std::string q = QualityText(quality);
    saved = gdk_pixbuf_save(pixbuf, path.c_str(), "jpeg", &error, "quality",
                            q.c_str(), nullptr);
  } else {
    saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", &error, nullptr);
  }
  g_clear_error(&error);
  return saved;
}

bool SaveToBuffer(GdkPixbuf* pixbuf,
                  std::vector<uint8_t>& output,
                  int32_t format,
                  int32_t quality) {
  GError* error = nullptr;
  gchar* buffer = nullptr;
  gsize size = 0;
  gboolean saved;
  if (format == 0) {
    const std::string q = QualityText(quality);
    saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "jpeg", &error,
                                      "quality", q.c_str(), nullptr);
  } else {
    saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error,
                                      nullptr);
  }
  g_clear_error(&error);
  if (saved)
    output.assign(reinterpret_cast<const uint8_t*>(buffer),
                  reinterpret_cast<const uint8_t*>(buffer) + size);
  g_free(buffer);
  return saved;
}

struct LoadGuard {
  bool refused = false;
};

// The decoder announces the picture's size before it decodes pixels; an
// unwanted format or an oversized picture is refused there, and no more bytes
// are fed to it.
void OnSizePrepared(GdkPixbufLoader* loader,
                    int width,
                    int height,
                    gpointer data) {
  auto* guard = static_cast<LoadGuard*>(data);
  if (!IsReadableFormat(gdk_pixbuf_loader_get_format(loader)) ||
      !IsAcceptableSize(width, height)) {
    guard->refused = true;
  }
}

// Bytes handed to the decoder at a time, so that a refusal stops it early.
constexpr size_t kFeedBytes = 16 * 1024;

}  // namespace

CompressorPixbuf::CompressorPixbuf() = default;
CompressorPixbuf::~CompressorPixbuf() = default;

bool CompressorPixbuf::CompressFile(const std::string& src_path,
                                    const std::string& dst_path,
                                    int32_t format,
                                    int32_t quality) {
  if (src_path.empty() || dst_path.empty())
    return false;
  int width = 0;
  int height = 0;
  if (!IsReadableFormat(
          gdk_pixbuf_get_file_info(src_path.c_str(), &width, &height)) ||
      !IsAcceptableSize(width, height)) {
    return false;
  }
  GError* error = nullptr;
  PixbufPtr pixbuf(gdk_pixbuf_new_from_file(src_path.c_str(), &error));
  g_clear_error(&error);
  if (!pixbuf)
    return false;
  // Written aside and renamed over the destination: a failed save leaves no
  // half-written picture behind.
  const std::string temporary = TemporaryPathFor(dst_path);
  if (!SaveToFile(pixbuf.get(), temporary, format, quality)) {
    std::remove(temporary.c_str());
    return false;
  }
  if (std::rename(temporary.c_str(), dst_path.c_str()) != 0) {
    std::remove(temporary.c_str());
    return false;
  }
  return true;
}

bool CompressorPixbuf::CompressData(std::span<const uint8_t> source,
                                    std::vector<uint8_t>& output,
                                    int32_t format,
                                    int32_t quality) {
  if (source.empty())
    return false;
  LoadGuard guard;  // outlives the loader, whose signals point at it
  Loader loader;
  g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(OnSizePrepared),
                   &guard);
  GError* error = nullptr;
  for (size_t offset = 0; offset < source.size() && !guard.refused;
       offset += kFeedBytes) {
    const size_t length = std::min(kFeedBytes, source.size() - offset);
    const gboolean written = gdk_pixbuf_loader_write(
        loader.get(), source.data() + offset, length, &error);
    g_clear_error(&error);
    if (!written)
      return false;
  }
  if (guard.refused)
    return false;
  if (!loader.Close() || guard.refused)
    return false;
  GdkPixbuf* pixbuf =
      gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
  if (!pixbuf)
    return false;
  return SaveToBuffer(pixbuf, output, format, quality);
}

CompressorBase* GetCompressor() {
  static const std::unique_ptr<CompressorBase> compressor =
      std::make_unique<CompressorPixbuf>();
  return compressor.get();
}

}  // namespace ImageCompress

namespace kevda {

bool CompressImageFile(const std::string& src_path,
                       const std::string& dst_path,
                       int32_t format,
                       int32_t quality) {
  // The request says 1 for PNG; the compressor says 0 for JPEG.
  const int32_t compressor_format = format == 1 ? 1 : 0;
  return ImageCompress::GetCompressor()->CompressFile(
      src_path, dst_path, compressor_format, quality);
}

}  // namespace kevda
