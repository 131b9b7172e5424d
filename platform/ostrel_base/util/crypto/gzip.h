// Gzip (RFC 1952) compression of whole texts, for request bodies sent with
// "Content-Encoding: gzip".
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace util::stringhelp {

class StringCompressor {
 public:
  virtual ~StringCompressor() = default;
  // Compresses all of `input` into `output` (replacing its content). False
  // on failure, with `output` left empty. Safe to call from several threads.
  virtual bool Compress(std::string_view input, std::string* output) = 0;
};

// A gzip compressor; `level` is zlib's 0 (store) to 9 (smallest), -1 for its
// default.
std::unique_ptr<StringCompressor> CreateStringGzipCompressor(int level = -1);

}  // namespace util::stringhelp
