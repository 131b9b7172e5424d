// One analytics event as the bytes the collection server reads, and the
// server's answer back to a result code. The event goes into the packages of
// codec/packages.h, is gzip-compressed, padded, encrypted with AES-128-CBC
// under the process's session key, wrapped in a socket package whose headers
// carry that key encrypted with the server's RSA public key, and framed with
// a two-byte length and CR LF.
//
// The session key's form is the server's protocol: 16 upper-case hex
// characters made from 8 random bytes, whose ASCII bytes are both the AES key
// and the IV, one key per process. There is deliberately no built-in
// fallback key: a key shared by every installation would protect nothing,
// so without the server's public key no frame is built.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "vinsora_sdk/codec/packages.h"

namespace vinsora {

using ParamMap = std::map<std::string, std::string>;

inline constexpr size_t kSessionKeyChars = 16;
inline constexpr size_t kWrappedKeyChars = 172;
inline constexpr size_t kMaxFrameBytes = 65535;
// An answer is a few dozen bytes; inflating more than this is refused.
inline constexpr size_t kMaxInflatedResponse = 1024 * 1024;

struct SessionKeyRecord {
  std::string key_text;  // empty when no random key could be made
  std::string wrapped;   // empty when it could not be wrapped
};

// The process's session key, wrapped with the configured public key (the
// wrapping is made once per public key and kept).
SessionKeyRecord SessionKeys();

// 16 upper-case hex characters of 8 random bytes; empty on failure.
std::string NewSessionKeyText();

// `key_text` encrypted with the PEM SubjectPublicKeyInfo key `public_key_pem`
// (PKCS #1 v1.5), in Base64; empty on any failure.
std::string WrapSessionKey(std::string_view key_text,
                           std::string_view public_key_pem);

std::string Base64Encode(const void* bytes, size_t length);

// AES-128-CBC over whole 16-byte blocks; false when `in` is not a whole
// number of blocks or the cipher fails.
bool AesCbcEncrypt(std::string* out,
                   std::string_view in,
                   const void* key,
                   const void* iv);
bool AesCbcDecrypt(std::string* out,
                   std::string_view in,
                   const void* key,
                   const void* iv);

// gzip (window bits 31); empty on failure.
std::string GzipCompress(std::string_view in);
// 0 with the inflated bytes, -1 on a damaged stream or past `max_out`.
// Bytes after the end of the gzip stream are ignored.
int GzipDecompress(std::string_view in,
                   std::string* out,
                   size_t max_out = kMaxInflatedResponse);

// Appends 16 - (length mod 16) bytes of that value.
void PadPkcs7(std::string* bytes);

// The parameter "A34" as strtoll reads it; the current time in milliseconds
// since 1970 when it is missing, holds no number or is out of range.
int64_t GetEventTime(const ParamMap& params);

// The host program's version text and the OS text ("PRETTY_NAME(release)").
std::string GetHostFileVersion();
std::string GetOsVersionText();

// Two bytes of length (encoded size + 4, big-endian), the bytes, CR LF;
// false when the frame would not fit the two-byte length.
bool FrameSocketPackage(std::string_view encoded, std::string* frame);

// Builds the frame of one event; false (the frame left as it was) on an
// empty event code, without a wrapped session key, or on any encoding
// failure.
bool PackRequest(const std::string& event_code,
                 const ParamMap& params,
                 const std::string& app_key,
                 std::string* frame);

// The result code of a framed answer, under the process's session key.
bool ParseResponse(std::string_view response, int32_t* result);
bool ParseResponseWithKey(std::string_view response,
                          std::string_view key_text,
                          int32_t* result);

// Decrypts, inflates and decodes a socket response's body down to its
// ResponsePackage; false when any layer fails.
bool DecodeResponseBody(std::string_view body,
                        std::string_view key_text,
                        ResponsePackage* out);

}  // namespace vinsora
