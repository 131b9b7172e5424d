// Digests, encodings and random values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace util::crypto {

// MD5 of the bytes as 32 lower-case hex digits. The form is fixed for ever:
// it names directories on users' disks.
std::string Md5(std::string_view data);

// Standard Base64 (RFC 4648, with padding).
std::string Encode64(std::string_view data);
// Decodes standard Base64; white space is skipped. Text that is not Base64
// gives an empty string.
std::string Decode64(std::string_view text);

// Lower-case hexadecimal of the bytes.
std::string EncodeHex(std::string_view data);

// `length` random characters from [0-9A-Za-z], from the system's
// cryptographic generator: safe to put in headers, ids and UTF-8 texts.
std::string RandomBytes(size_t length);
// A fresh random 32-character hex text, for unique ids and nonces.
std::string Random();
// A uniformly distributed random 32-bit number.
uint32_t RandomNumber();
// A random integer in [low, high], both ends included; low > high swaps.
int64_t GenerateRandomInt(int64_t low, int64_t high);
// A random index in [0, count); 0 when count is 0.
uint32_t GenerateRandomIndex(uint32_t count);

// A stable 64-bit hash of the text (FNV-1a), the same in every process and
// on every machine, so sampling decisions built on it are repeatable.
uint64_t HashString(std::string_view text);

}  // namespace util::crypto
