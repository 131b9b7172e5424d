// Re-encoding of pictures before upload: a file or a buffer is decoded and
// written again as JPEG at a given quality, or as PNG. One compressor serves
// the process (GetCompressor); it holds no per-call state and may be used
// from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace ImageCompress {

class CompressorBase {
 public:
  virtual ~CompressorBase() = default;

  // `format` 0 writes JPEG with `quality` (percent, clamped to 0..100); any
  // other value writes PNG. Paths are UTF-8. False when the source cannot be
  // read as a picture or the destination cannot be written; the destination
  // is then left as it was.
  virtual bool CompressFile(const std::string& src_path,
                            const std::string& dst_path,
                            int32_t format,
                            int32_t quality) = 0;
  // The same for encoded bytes in memory. `output` is replaced on success
  // only.
  virtual bool CompressData(std::span<const uint8_t> source,
                            std::vector<uint8_t>& output,
                            int32_t format,
                            int32_t quality) = 0;
};

// The desktop compressor (gdk-pixbuf).
class CompressorPixbuf : public CompressorBase {
 public:
  CompressorPixbuf();
  ~CompressorPixbuf() override;

  bool CompressFile(const std::string& src_path,
                    const std::string& dst_path,
                    int32_t format,
                    int32_t quality) override;
  bool CompressData(std::span<const uint8_t> source,
                    std::vector<uint8_t>& output,
                    int32_t format,
                    int32_t quality) override;
};

// The process-wide compressor, made on first use; never null.
CompressorBase* GetCompressor();

}  // namespace ImageCompress

namespace kevda {

// Re-encodes one file with the process-wide compressor. Here, as in the
// compression request, `format` 1 means PNG and every other value JPEG.
bool CompressImageFile(const std::string& src_path,
                       const std::string& dst_path,
                       int32_t format,
                       int32_t quality);

// The same for a compression request: any record with src_path, dst_path,
// format and quality (the image compression service's CompressConfig).
template <typename Config>
bool CompressImageFile(const Config& config) {
  return CompressImageFile(config.src_path, config.dst_path, config.format,
                           config.quality);
}

}  // namespace kevda
