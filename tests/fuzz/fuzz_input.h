// Splits one fuzz input into the pieces a target needs, so that every byte
// string reaches every piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  // One byte, 0 when none is left.
  uint8_t Byte() {
    if (rest_.empty())
      return 0;
    uint8_t b = static_cast<uint8_t>(rest_[0]);
    rest_.remove_prefix(1);
    return b;
  }

  // The bytes up to the next `separator` (dropped), or all that is left.
  std::string_view Until(char separator) {
    size_t at = rest_.find(separator);
    std::string_view piece = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return piece;
  }

  std::string_view Rest() {
    std::string_view piece = rest_;
    rest_ = {};
    return piece;
  }

  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Cut points for feeding `size` bytes in pieces: each byte of `plan` gives the
// length of the next piece (0 stands for 1), the last piece takes the rest.
template <typename Fn>
void ForEachPiece(std::string_view bytes, std::string_view plan, Fn&& fn) {
  size_t at = 0;
  for (char c : plan) {
    if (at >= bytes.size())
      break;
    size_t len = static_cast<uint8_t>(c) % 16;
    if (len == 0)
      len = 1;
    if (len > bytes.size() - at)
      len = bytes.size() - at;
    fn(bytes.substr(at, len));
    at += len;
  }
  if (at < bytes.size())
    fn(bytes.substr(at));
}

}  // namespace fuzz
