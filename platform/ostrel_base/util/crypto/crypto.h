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

// HKDF with SHA-256 (RFC 5869): `length` bytes (at most 8160) of key
// material from the secret `key`, a `salt` (may be empty) and the purpose
// text `info`. Empty on failure.
std::string HkdfSha256(std::string_view key,
                       std::string_view salt,
                       std::string_view info,
                       size_t length);

// AES-256 in GCM mode with a 12-byte nonce and a 16-byte tag. Sealing
// answers the cipher text followed by the tag; empty (and false from the
// opener) for a key that is not 32 bytes, a nonce that is not 12 bytes, or
// a failure of the library. Opening checks the tag: a changed byte of the
// cipher text, tag or `aad`, or another key or nonce, answers false with
// nothing in `plain`. A nonce must never be used twice under one key.
std::string Aes256GcmSeal(std::string_view key,
                          std::string_view nonce,
                          std::string_view plain,
                          std::string_view aad = {});
bool Aes256GcmOpen(std::string_view key,
                   std::string_view nonce,
                   std::string_view sealed,
                   std::string* plain,
                   std::string_view aad = {});

}  // namespace util::crypto
