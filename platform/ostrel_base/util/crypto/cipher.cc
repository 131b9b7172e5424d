#include "util/crypto/cipher.h"

#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>

#include <cstdint>
#include <memory>

#include "base/log/log_writer.h"
#include "util/crypto/crypto.h"
#include "util/crypto/url_encoding.h"

namespace util::crypto {
namespace {

struct CipherCtxDeleter {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxDeleter {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct DecoderCtxDeleter {
  void operator()(OSSL_DECODER_CTX* ctx) const { OSSL_DECODER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxDeleter>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyDeleter>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxDeleter>;

// OpenSSL keeps failures in a per-thread queue; a failure here must not be
// mistaken later for one of the TLS code on the same thread.
template <typename T>
T Fail(T value) {
  ERR_clear_error();
  return value;
}

// Runs a whole-buffer cipher operation; false on any failure.
bool RunCipher(const EVP_CIPHER* cipher,
               bool encrypt,
               const unsigned char* key,
               const unsigned char* iv,
               const unsigned char* in,
               int length,
               unsigned char* out,
               int* out_length,
               bool padding) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  int update = 0;
  int final = 0;
  if (!ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher, key, iv, encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), padding ? 1 : 0) != 1 ||
      EVP_CipherUpdate(ctx.get(), out, &update, in, length) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out + update, &final) != 1) {
    return Fail(false);
  }
  *out_length = update + final;
  return true;
}

int CounterMode(const unsigned char* in,
                int length,
                const unsigned char* key,
                const unsigned char* counter,
                unsigned char* out,
                int cipher_type) {
  if (!in || !key || !counter || !out || length < 0)
    return -1;
  if (cipher_type != kCtrAes128)
    return -1;
  if (length == 0)
    return 0;
  int written = 0;
  if (!RunCipher(EVP_aes_128_ctr(), true, key, counter, in, length, out,
                 &written, false) ||
      written != length) {
    return -1;
  }
  return length;
}

Pkey ReadRsaPublicKey(std::string_view pem) {
  EVP_PKEY* key = nullptr;
  // Decoding from PEM with any structure takes both the SubjectPublicKeyInfo
  // and the PKCS #1 form.
  std::unique_ptr<OSSL_DECODER_CTX, DecoderCtxDeleter> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&key, "PEM", nullptr, "RSA",
                                    EVP_PKEY_PUBLIC_KEY, nullptr, nullptr));
  if (!decoder)
    return Fail(Pkey());
  const auto* data = reinterpret_cast<const unsigned char*>(pem.data());
  size_t size = pem.size();
  if (OSSL_DECODER_from_data(decoder.get(), &data, &size) != 1 || !key) {
    EVP_PKEY_free(key);
    return Fail(Pkey());
  }
  Pkey owned(key);
  if (EVP_PKEY_get_bits(key) < 1024)
    return Pkey();
  return owned;
}

enum class RsaOperation { kEncrypt, kRecover };

std::string RunRsa(RsaOperation operation,
                   std::string_view in,
                   std::string_view pem_key,
                   int padding,
                   bool public_key) {
  if (!public_key || padding != kRsaPkcs1Padding)
    return {};
  Pkey key = ReadRsaPublicKey(pem_key);
  if (!key)
    return {};
  // A block shorter than the modulus would be read as if it had leading zero
  // bytes: only the canonical length is accepted, so one block has one form.
  if (operation == RsaOperation::kRecover &&
      in.size() != static_cast<size_t>(EVP_PKEY_get_size(key.get()))) {
    return {};
  }
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx)
    return Fail(std::string());
  const int init = operation == RsaOperation::kEncrypt
                       ? EVP_PKEY_encrypt_init(ctx.get())
                       : EVP_PKEY_verify_recover_init(ctx.get());
  if (init != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) {
    return Fail(std::string());
  }
  const auto* data = reinterpret_cast<const unsigned char*>(in.data());
  const auto run = [&](unsigned char* out, size_t* out_size) {
    return operation == RsaOperation::kEncrypt
               ? EVP_PKEY_encrypt(ctx.get(), out, out_size, data, in.size())
               : EVP_PKEY_verify_recover(ctx.get(), out, out_size, data,
                                         in.size());
  };
  size_t size = 0;
  if (run(nullptr, &size) != 1)
    return Fail(std::string());
  std::string out(size, '\0');
  if (run(reinterpret_cast<unsigned char*>(out.data()), &size) != 1) {
    return Fail(std::string());
  }
  out.resize(size);
  return out;
}

// Single DES exists only in the legacy provider. It is loaded into a library
// context of our own, so the rest of the process keeps OpenSSL's default
// algorithms only. Made once and kept for the life of the process.
const EVP_CIPHER* DesEcb() {
  static const EVP_CIPHER* const cipher = []() -> const EVP_CIPHER* {
    OSSL_LIB_CTX* context = OSSL_LIB_CTX_new();
    if (!context)
      return Fail(nullptr);
    if (!OSSL_PROVIDER_load(context, "legacy")) {
      KLOG(1) << "des: OpenSSL legacy provider unavailable";
      OSSL_LIB_CTX_free(context);
      return Fail(nullptr);
    }
    EVP_CIPHER* des = EVP_CIPHER_fetch(context, "DES-ECB", nullptr);
    if (!des) {
      OSSL_LIB_CTX_free(context);
      return Fail(nullptr);
    }
    return des;
  }();
  return cipher;
}

}  // namespace

int EncryptCTR(const unsigned char* in,
               int length,
               const unsigned char* key,
               const unsigned char* counter,
               unsigned char* out,
               int cipher_type) {
  return CounterMode(in, length, key, counter, out, cipher_type);
}

int DecryptCTR(const unsigned char* in,
               int length,
               const unsigned char* key,
               const unsigned char* counter,
               unsigned char* out,
               int cipher_type) {
  return CounterMode(in, length, key, counter, out, cipher_type);
}

std::string EncryptRsa1024(std::string_view data,
                           std::string_view pem_key,
                           int padding,
                           bool public_key) {
  return RunRsa(RsaOperation::kEncrypt, data, pem_key, padding, public_key);
}

std::string DecryptRsa1024(std::string_view cipher,
                           std::string_view pem_key,
                           int padding,
                           bool public_key) {
  return RunRsa(RsaOperation::kRecover, cipher, pem_key, padding, public_key);
}

bool DesPkscs5Encrypt(std::string_view plain,
                      std::string_view key,
                      std::string* cipher_hex) {
  const EVP_CIPHER* des = DesEcb();
  if (!des || key.size() != 8 || !cipher_hex ||
      plain.size() > static_cast<size_t>(INT32_MAX - 8)) {
    return false;
  }
  std::string cipher(plain.size() + 8, '\0');
  int length = 0;
  if (!RunCipher(des, true, reinterpret_cast<const unsigned char*>(key.data()),
                 nullptr, reinterpret_cast<const unsigned char*>(plain.data()),
                 static_cast<int>(plain.size()),
                 reinterpret_cast<unsigned char*>(cipher.data()), &length,
                 true)) {
    return false;
  }
  cipher.resize(length);
  *cipher_hex = EncodeHex(cipher);
  return true;
}

bool DesPkscs5Decrypt(std::string_view cipher_hex,
                      std::string_view key,
                      std::string* plain) {
  const EVP_CIPHER* des = DesEcb();
  if (!des || key.size() != 8 || !plain || cipher_hex.empty() ||
      cipher_hex.size() % 16 != 0 ||
      cipher_hex.size() > static_cast<size_t>(INT32_MAX)) {
    return false;
  }
  std::string cipher(cipher_hex.size() / 2, '\0');
  for (size_t i = 0; i < cipher.size(); ++i) {
    const int high = util::crypto::HexDigitValue(cipher_hex[2 * i]);
    const int low = util::crypto::HexDigitValue(cipher_hex[2 * i + 1]);
    if (high < 0 || low < 0)
      return false;
    cipher[i] = static_cast<char>(high << 4 | low);
  }
  std::string out(cipher.size() + 8, '\0');
  int length = 0;
  if (!RunCipher(des, false, reinterpret_cast<const unsigned char*>(key.data()),
                 nullptr, reinterpret_cast<const unsigned char*>(cipher.data()),
                 static_cast<int>(cipher.size()),
                 reinterpret_cast<unsigned char*>(out.data()), &length, true)) {
    return false;
  }
  out.resize(length);
  *plain = std::move(out);
  return true;
}

}  // namespace util::crypto
