// Digests of byte ranges, as lower-case hexadecimal text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "util/crypto/crypto.h"  // Md5 of a text

namespace util::crypto {

// MD5 of `size` bytes at `data`; the same text as Md5 of a string_view.
std::string Md5(const void* data, size_t size);

// SHA-256 (FIPS 180-4) as 64 lower-case hex digits.
std::string Sha256(const void* data, size_t size);
std::string Sha256(std::string_view data);

}  // namespace util::crypto
