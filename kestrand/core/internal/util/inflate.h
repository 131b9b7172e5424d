// Decompression of a pull answer (gzip or zlib framing, told apart by the
// header).
#pragma once

#include <cstddef>
#include <string>

namespace kestrand {

// The most an answer may inflate to.
inline constexpr size_t kMaxInflatedBytes = size_t{64} << 20;

// Inflates `length` bytes into `out`. Only a stream that reaches its end is
// an answer: a cut or broken stream, output beyond `limit` bytes, or bytes
// after the end fail with the reason in `error`.
bool InflateText(const unsigned char* data,
                 size_t length,
                 size_t limit,
                 std::string* out,
                 std::string* error);

}  // namespace kestrand
