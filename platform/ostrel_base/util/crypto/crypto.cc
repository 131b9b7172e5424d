/*
 * Turns bytes into digests, text encodings, random values, derived keys and sealed messages, with
 * OpenSSL doing the cryptography. Random values all draw on FillRandom, and those with a bound go
 * through Uniform so that no result is favoured. Binary digests and ids become text through
 * EncodeHex, and sealing and opening share StartGcm, so both set up the cipher in the same order.
 * Failures come back as an empty string or false, except that a failing random generator ends the
 * process. The calls share no changing state; the MD5 algorithm is looked up once and then only
 * read.
 */
#include "util/crypto/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

namespace util::crypto {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kBase64[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Callers get no status to check: either all `size` bytes are filled or the process ends.
void FillRandom(void* out, size_t size) {
  if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(size)) !=
      1) {
    // Without a working system generator nothing random can be trusted.
    std::abort();
  }
}

// Fetched once and kept: with EVP_md5() alone every digest looks the
// algorithm up in the provider tables again.
const EVP_MD* Md5Algorithm() {
  // A function-local static is initialised once even when threads race for it. The fetched object
  // is kept for the life of the process, and EVP_md5() steps in if the fetch gives null.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : EVP_md5();
  }();
  return md;
}

// Uniform value in [0, bound) without modulo bias.
uint64_t Uniform(uint64_t bound) {
  // Also keeps a bound of 0 away from the modulo below; GenerateRandomIndex(0) relies on this.
  if (bound <= 1)
    return 0;
  // The largest multiple of `bound` that fits, so each remainder occurs equally often below it.
  // For bound 10, UINT64_MAX ends in 5 and the limit in 0, so the top six values are drawn again.
  // Fewer than half of all values are ever refused, so the loop ends quickly.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  uint64_t v;
  do {
    FillRandom(&v, sizeof v);
  } while (v >= limit);
  return v % bound;
}

// Gives -1 for '=' and white space as well, so Decode64 has to deal with those before it asks.
int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z')
    return c - 'A';
  if (c >= 'a' && c <= 'z')
    return c - 'a' + 26;
  if (c >= '0' && c <= '9')
    return c - '0' + 52;
  if (c == '+')
    return 62;
  if (c == '/')
    return 63;
  return -1;
}

}  // namespace

std::string Md5(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  // Even empty input has a digest of 32 digits, so an empty result can only mean failure.
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, Md5Algorithm(),
                 nullptr) != 1) {
    return {};
  }
  return EncodeHex(
      std::string_view(reinterpret_cast<const char*>(digest.data()), size));
}

std::string Encode64(std::string_view data) {
  std::string out;
  // Four symbols for each group of three bytes, rounded up: 1 byte gives (1 + 2) / 3 * 4 = 4.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes make 24 bits, read as four 6-bit indexes from the top. "foo" is 0x666f6f, whose
    // first two indexes are 25 and 38, giving 'Z' and 'm' of "Zm9v". The first index needs no
    // mask, as nothing lies above bit 23.
    const uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(kBase64[(v >> 6) & 63]);
    out.push_back(kBase64[v & 63]);
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    // One byte left over fills two symbols and two bytes fill three; the missing bits are zero and
    // '=' completes the group, so "f" becomes "Zg==".
    uint32_t v = p[i] << 16;
    if (rest == 2)
      v |= p[i + 1] << 8;
    out.push_back(kBase64[v >> 18]);
    out.push_back(kBase64[(v >> 12) & 63]);
    out.push_back(rest == 2 ? kBase64[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string Decode64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int bits = 0;
  size_t symbols = 0;
  size_t padding = 0;
  for (unsigned char c : text) {
    if (c == ' ' || c == '\n' || c == '\r' || c == '\t')
      continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int v = Base64Value(c);
    if (v < 0 || padding > 0)
      return {};  // stray byte, or data after padding
    // Old bits simply fall off the top: at most six bits are still waiting when a symbol arrives,
    // so 32 bits are ample. For "Zm8" the count runs 6, 12 (one byte out, 4 left), 10 (one byte
    // out, 2 left).
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    ++symbols;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // A lone trailing symbol carries no whole byte; padding never exceeds two.
  if (symbols % 4 == 1 || padding > 2 ||
      (padding > 0 && (symbols + padding) % 4 != 0)) {
    return {};
  }
  return out;
}

std::string EncodeHex(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  // The unsigned type matters: a negative char would give an index outside the table.
  for (unsigned char c : data) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

std::string RandomBytes(size_t length) {
  static constexpr char kAlphabet[] =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::string out(length, '\0');
  // The - 1 leaves out the terminating zero of the array, so the index runs over the 62 characters
  // only.
  for (char& c : out)
    c = kAlphabet[Uniform(sizeof kAlphabet - 1)];
  return out;
}

std::string Random() {
  std::array<unsigned char, 16> bytes{};
  FillRandom(bytes.data(), bytes.size());
  return EncodeHex(std::string_view(reinterpret_cast<const char*>(bytes.data()),
                                    bytes.size()));
}

uint32_t RandomNumber() {
  uint32_t v;
  FillRandom(&v, sizeof v);
  return v;
}

int64_t GenerateRandomInt(int64_t low, int64_t high) {
  if (low > high)
    std::swap(low, high);
  // Subtracting as unsigned avoids signed overflow when the ends are far apart: -3 and 4 give 7,
  // hence eight possible values.
  const uint64_t span =
      static_cast<uint64_t>(high) - static_cast<uint64_t>(low);
  // The full 64-bit range. Here span + 1 would wrap to 0 and Uniform would answer 0, giving `low`
  // each time, so raw random bits are used instead.
  if (span == UINT64_MAX) {
    uint64_t v;
    FillRandom(&v, sizeof v);
    return static_cast<int64_t>(v);
  }
  return static_cast<int64_t>(static_cast<uint64_t>(low) + Uniform(span + 1));
}

uint32_t GenerateRandomIndex(uint32_t count) {
  return static_cast<uint32_t>(Uniform(count));
}

uint64_t HashString(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  // Bytes are taken as unsigned; a signed char would extend its sign over the upper bits, and the
  // hash of non-ASCII text would differ between platforms. The multiplication wraps modulo 2^64 by
  // design.
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

namespace {

constexpr size_t kGcmKeySize = 32;
constexpr size_t kGcmNonceSize = 12;
constexpr size_t kGcmTagSize = 16;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const {
    EVP_CIPHER_CTX_free(context);
  }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* Bytes(std::string_view data) {
  return reinterpret_cast<const unsigned char*>(data.data());
}

// Starts AES-256-GCM in `context` and feeds the additional data.
bool StartGcm(EVP_CIPHER_CTX* context,
              bool encrypt,
              std::string_view key,
              std::string_view nonce,
              std::string_view aad) {
  int ignored = 0;
  // The order matters: the cipher is chosen first, then the nonce length, and only then are key
  // and nonce loaded. Additional data follows with a null output, before any text. The key is
  // passed without its length, so callers must have checked that it is 32 bytes.
  return EVP_CipherInit_ex(context, EVP_aes_256_gcm(), nullptr, nullptr,
                           nullptr, encrypt ? 1 : 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_IVLEN,
                             static_cast<int>(nonce.size()), nullptr) == 1 &&
         EVP_CipherInit_ex(context, nullptr, nullptr, Bytes(key), Bytes(nonce),
                           encrypt ? 1 : 0) == 1 &&
         (aad.empty() ||
          EVP_CipherUpdate(context, nullptr, &ignored, Bytes(aad),
                           static_cast<int>(aad.size())) == 1);
}

}  // namespace

std::string HkdfSha256(std::string_view key,
                       std::string_view salt,
                       std::string_view info,
                       size_t length) {
  // HKDF numbers its 32-byte output blocks with a single byte, so 255 blocks are the most it can
  // give.
  if (length == 0 || length > 255 * 32)
    return {};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr)
    return {};
  EVP_KDF_CTX* context = EVP_KDF_CTX_new(kdf);
  // The context holds its own reference to the algorithm, so this one can go at once.
  EVP_KDF_free(kdf);
  if (context == nullptr)
    return {};
  char digest[] = "SHA256";
  // Four settings and the end marker. The entries point at the caller's bytes and at `digest`, so
  // these must stay alive until the derivation is done.
  OSSL_PARAM params[5];
  size_t n = 0;
  params[n++] =
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0);
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_KEY, const_cast<char*>(key.data()), key.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()), salt.size());
  params[n++] = OSSL_PARAM_construct_octet_string(
      OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size());
  params[n++] = OSSL_PARAM_construct_end();
  std::string out(length, '\0');
  const bool ok =
      EVP_KDF_derive(context, reinterpret_cast<unsigned char*>(out.data()),
                     out.size(), params) == 1;
  EVP_KDF_CTX_free(context);
  return ok ? out : std::string();
}

std::string Aes256GcmSeal(std::string_view key,
                          std::string_view nonce,
                          std::string_view plain,
                          std::string_view aad) {
  if (key.size() != kGcmKeySize || nonce.size() != kGcmNonceSize)
    return {};
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || !StartGcm(context.get(), true, key, nonce, aad))
    return {};
  // Cipher text is as long as the plain text and the tag follows it: 6 bytes seal to 22. Empty
  // text still gives the 16-byte tag, so an empty answer means failure.
  std::string out(plain.size() + kGcmTagSize, '\0');
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int final_written = 0;
  // The tag exists only once the final step has run, so it is fetched last, into the space after
  // the text.
  if ((!plain.empty() &&
       EVP_EncryptUpdate(context.get(), bytes, &written, Bytes(plain),
                         static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(context.get(), bytes + written, &final_written) !=
          1 ||
      static_cast<size_t>(written + final_written) != plain.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagSize,
                          bytes + plain.size()) != 1) {
    return {};
  }
  return out;
}

bool Aes256GcmOpen(std::string_view key,
                   std::string_view nonce,
                   std::string_view sealed,
                   std::string* plain,
                   std::string_view aad) {
  // Cleared before any check, so no refusal leaves old text behind. The other arguments must
  // therefore not be views into `*plain`.
  plain->clear();
  if (key.size() != kGcmKeySize || nonce.size() != kGcmNonceSize ||
      sealed.size() < kGcmTagSize) {
    return false;
  }
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || !StartGcm(context.get(), false, key, nonce, aad))
    return false;
  // The length check above keeps this subtraction from wrapping; exactly 16 bytes are a sealed
  // empty text.
  const std::string_view cipher = sealed.substr(0, sealed.size() - kGcmTagSize);
  std::string tag(sealed.substr(cipher.size()));
  std::string out(cipher.size(), '\0');
  unsigned char* bytes = reinterpret_cast<unsigned char*>(out.data());
  int written = 0;
  int final_written = 0;
  // The text is decrypted into the local `out` before it is verified; the final step compares the
  // tag, which must be set by then. Only after that does anything reach the caller.
  if ((!cipher.empty() &&
       EVP_DecryptUpdate(context.get(), bytes, &written, Bytes(cipher),
                         static_cast<int>(cipher.size())) != 1) ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagSize,
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(context.get(), bytes + written, &final_written) !=
          1) {
    return false;  // the tag did not match: nothing is handed out
  }
  out.resize(static_cast<size_t>(written + final_written));
  *plain = std::move(out);
  return true;
}

}  // namespace util::crypto
