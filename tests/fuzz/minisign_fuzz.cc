// minisign public keys and signatures, as they arrive in configuration and
// release descriptions.
//
// Input: a public-key file, a NUL, a signature file, a NUL, then the signed
// data. Contract: reading never crashes; a signature that verifies binds its
// data (one byte more and it fails) and its key (another key id fails), and
// the Base64 forms of texts give the same verdict as the files (the Base64
// forms must decode to UTF-8 text, so other bytes are left out there).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "util/crypto/minisign.h"

namespace plugins = util::crypto;

namespace {

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (i + 1 == bytes.size()) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Strict UTF-8: shortest forms, no surrogates, nothing above U+10FFFF.
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      n = 1;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 2;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size())
      return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF)
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view public_file = input.Until('\0');
  const std::string_view signature_file = input.Until('\0');
  const std::string_view signed_data = input.Rest();

  std::string error;
  std::optional<plugins::MinisignPublicKey> key =
      plugins::ParseMinisignPublicKey(public_file, &error);
  if (!key)
    FUZZ_CHECK(!error.empty(), "a refused key without a reason");
  const bool texts = IsUtf8(public_file) && IsUtf8(signature_file);
  if (IsUtf8(public_file)) {
    std::string b64_error;
    std::optional<plugins::MinisignPublicKey> b64_key =
        plugins::DecodeMinisignPublicKey(Base64(public_file), &b64_error);
    FUZZ_CHECK(key.has_value() == b64_key.has_value(),
               "a key file and its Base64 read differently");
    if (key)
      FUZZ_CHECK(key->key == b64_key->key && key->key_id == b64_key->key_id,
                 "a key file and its Base64 give different keys");
  }
  if (key)
    (void)key->KeyIdHex();

  // A signature checked against a key of our own when the input has none.
  plugins::MinisignPublicKey any_key;
  const plugins::MinisignPublicKey& checked = key ? *key : any_key;
  error.clear();
  const bool good = plugins::VerifyMinisignSignature(
      signed_data, signature_file, checked, &error);
  FUZZ_CHECK(good == error.empty(), "a verdict and its reason disagree");
  if (key && texts) {
    std::string b64_error;
    const bool b64_good = plugins::VerifyMinisignBase64(
        signed_data, Base64(signature_file), Base64(public_file), &b64_error);
    FUZZ_CHECK(good == b64_good, "the Base64 forms give another verdict");
  }
  if (!good)
    return 0;

  std::string longer(signed_data);
  longer.push_back('x');
  FUZZ_CHECK(!plugins::VerifyMinisignSignature(longer, signature_file, checked,
                                               &error),
             "a signature verified data it was not made for");
  plugins::MinisignPublicKey other = checked;
  other.key_id[0] ^= 1;
  FUZZ_CHECK(!plugins::VerifyMinisignSignature(signed_data, signature_file,
                                               other, &error),
             "a signature verified under another key id");
  return 0;
}
