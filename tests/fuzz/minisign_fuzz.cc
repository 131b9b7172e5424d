// minisign public keys and signatures, as they arrive in configuration and
// release descriptions.
//
// Input: a public-key file, a NUL, a signature file, a NUL, then the signed
// data. Contract: reading never crashes; a signature that verifies binds its
// data (one byte more and it fails) and its key (another key id fails), and
// the Base64 forms give the same verdict as the files.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_input.h"
#include "webshell/plugins/minisign.h"

namespace plugins = webshell::plugins;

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
  std::string b64_error;
  std::optional<plugins::MinisignPublicKey> b64_key =
      plugins::DecodeMinisignPublicKey(Base64(public_file), &b64_error);
  FUZZ_CHECK(key.has_value() == b64_key.has_value(),
             "a key file and its Base64 read differently");
  if (key) {
    FUZZ_CHECK(key->key == b64_key->key && key->key_id == b64_key->key_id,
               "a key file and its Base64 give different keys");
    (void)key->KeyIdHex();
  }

  // A signature checked against a key of our own when the input has none.
  plugins::MinisignPublicKey any_key;
  const plugins::MinisignPublicKey& checked = key ? *key : any_key;
  error.clear();
  const bool good = plugins::VerifyMinisignSignature(
      signed_data, signature_file, checked, &error);
  FUZZ_CHECK(good == error.empty(), "a verdict and its reason disagree");
  if (key) {
    b64_error.clear();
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
