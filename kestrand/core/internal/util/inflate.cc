#include "kestrand/core/internal/util/inflate.h"

#include <zlib.h>

#include <climits>

namespace kestrand {

bool InflateText(const unsigned char* data,
                 size_t length,
                 size_t limit,
                 std::string* out,
                 std::string* error) {
  std::string ignored;
  if (!error)
    error = &ignored;
  if (!out || (!data && length != 0) || length > UINT_MAX) {
    *error = "bad argument";
    return false;
  }
  z_stream stream{};
  // 15 + 32: the largest window, with a gzip or zlib header detected.
  if (inflateInit2(&stream, 15 + 32) != Z_OK) {
    *error = "inflate init failed";
    return false;
  }
  // The output grows in steps of twice the input; an input whose first step
  // already passes the bound is refused before anything is inflated.
  if (length > limit || length > limit / 2) {
    *error = "size may use more memory than intended when decompressing";
    inflateEnd(&stream);
    return false;
  }
  stream.next_in = const_cast<Bytef*>(data);
  stream.avail_in = static_cast<uInt>(length);
  std::string text;
  unsigned char chunk[16384];
  int result = Z_OK;
  while (result != Z_STREAM_END) {
    stream.next_out = chunk;
    stream.avail_out = sizeof chunk;
    result = inflate(&stream, Z_NO_FLUSH);
    if (result != Z_OK && result != Z_STREAM_END) {
      // Z_BUF_ERROR with input used up: the stream was cut short.
      *error = result == Z_BUF_ERROR
                   ? "stream cut short"
                   : (stream.msg ? stream.msg : "inflate error");
      inflateEnd(&stream);
      return false;
    }
    const size_t produced = sizeof chunk - stream.avail_out;
    if (text.size() + produced > limit) {
      *error =
          "size of output string will use more memory then intended when "
          "decompressing";
      inflateEnd(&stream);
      return false;
    }
    text.append(reinterpret_cast<const char*>(chunk), produced);
    if (result == Z_OK && produced == 0 && stream.avail_in == 0) {
      *error = "stream cut short";
      inflateEnd(&stream);
      return false;
    }
  }
  const bool trailing = stream.avail_in != 0;
  inflateEnd(&stream);
  if (trailing) {
    *error = "bytes after the end of the stream";
    return false;
  }
  *out = std::move(text);
  return true;
}

}  // namespace kestrand
