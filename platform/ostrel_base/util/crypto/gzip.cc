/*
 * Turns a whole text into one gzip stream in memory with zlib's deflate. The factory settles the
 * level, and the object it returns keeps only that level, so each call builds its own zlib stream
 * and calls can overlap. Input goes in by slices while the output buffer grows, until zlib reports
 * the end of the stream.
 */
#include "util/crypto/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <limits>

namespace util::stringhelp {
namespace {

// zlib's window bits plus 16 selects the gzip wrapper instead of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;

class GzipCompressor : public StringCompressor {
 public:
  explicit GzipCompressor(int level) : level_(level) {}

  bool Compress(std::string_view input, std::string* output) override {
    if (!output)
      return false;
    output->clear();
    z_stream stream{};
    if (deflateInit2(&stream, level_, Z_DEFLATED, kGzipWindowBits, kMemoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    // zlib counts in uInt; larger inputs go in slices.
    constexpr size_t kSlice = std::numeric_limits<uInt>::max();
    std::string out;
    out.resize(deflateBound(&stream, static_cast<uLong>(
                                         std::min(input.size(), kSlice))) +
               64);
    size_t consumed = 0;
    size_t produced = 0;
    int rc = Z_OK;
    do {
      // A new slice is handed over only once zlib has used up the last one. With a 32-bit uInt, 5
      // GiB goes in as 4294967295 bytes, then 1073741825.
      if (stream.avail_in == 0 && consumed < input.size()) {
        const size_t slice = std::min(input.size() - consumed, kSlice);
        stream.next_in = reinterpret_cast<Bytef*>(
            const_cast<char*>(input.data() + consumed));
        stream.avail_in = static_cast<uInt>(slice);
        consumed += slice;
      }
      if (produced == out.size())
        out.resize(out.size() * 2);
      const size_t room = std::min(out.size() - produced, kSlice);
      stream.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
      stream.avail_out = static_cast<uInt>(room);
      // Z_FINISH starts with the last slice and then stays set, as deflate requires; empty input
      // gets it on the first call and still yields a full gzip stream.
      const int flush = consumed == input.size() ? Z_FINISH : Z_NO_FLUSH;
      rc = deflate(&stream, flush);
      produced += room - stream.avail_out;
    } while (rc == Z_OK || rc == Z_BUF_ERROR);
    deflateEnd(&stream);
    if (rc != Z_STREAM_END)
      return false;
    out.resize(produced);
    *output = std::move(out);
    return true;
  }

 private:
  const int level_;
};

}  // namespace

std::unique_ptr<StringCompressor> CreateStringGzipCompressor(int level) {
  // 12 or -5 becomes -1, so deflateInit2 gets a level it accepts.
  if (level < -1 || level > 9)
    level = -1;
  return std::make_unique<GzipCompressor>(level);
}

}  // namespace util::stringhelp
