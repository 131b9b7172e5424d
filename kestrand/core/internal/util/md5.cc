/*
 * Computes MD5 digests through OpenSSL's EVP interface, either piece by piece over an MD5Context
 * or in one call, and renders the 16 bytes as hexadecimal text. The running form goes md5Init,
 * md5Update, md5Final, and the text helpers end in md5HexOfDigest.
 */
#include "kestrand/core/internal/util/md5.h"

#include <openssl/evp.h>

namespace kestrand {
namespace {

const EVP_MD* Md5Algorithm() {
  // Fetched once and kept for the life of the process, so later digests skip the provider lookup.
  static const EVP_MD* const md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched ? fetched : EVP_md5();
  }();
  return md;
}

}  // namespace

MD5Context::MD5Context() : ctx_(EVP_MD_CTX_new()) {
  md5Init(this);
}

MD5Context::~MD5Context() {
  EVP_MD_CTX_free(ctx_);
}

void md5Init(MD5Context* context) {
  if (context && context->ctx_)
    EVP_DigestInit_ex(context->ctx_, Md5Algorithm(), nullptr);
}

void md5Update(MD5Context* context, const void* data, size_t length) {
  // A null pointer with zero length is an empty piece; this byte gives OpenSSL a valid address,
  // though none of it is read.
  static const char kNothing = 0;
  if (!context || !context->ctx_ || (!data && length != 0))
    return;
  EVP_DigestUpdate(context->ctx_, data ? data : &kNothing, length);
}

void md5Final(Md5Digest* digest, MD5Context* context) {
  // Filled first, so a null context yields sixteen zero bytes.
  digest->fill(0);
  if (!context || !context->ctx_)
    return;
  unsigned int size = 0;
  EVP_DigestFinal_ex(context->ctx_, digest->data(), &size);
  md5Init(context);
}

void md5(const void* data, size_t length, Md5Digest* digest) {
  static const char kNothing = 0;
  digest->fill(0);
  if (!data && length != 0)
    return;
  unsigned int size = 0;
  EVP_Digest(data ? data : &kNothing, length, digest->data(), &size,
             Md5Algorithm(), nullptr);
}

std::string md5HexOfDigest(const Md5Digest& digest) {
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t byte : digest) {
    // High half first: 0xd4 becomes "d4".
    text += kHex[byte >> 4];
    text += kHex[byte & 0xf];
  }
  return text;
}

std::string md5Hex(const void* data, size_t length) {
  Md5Digest digest;
  md5(data, length, &digest);
  return md5HexOfDigest(digest);
}

std::string md5HexOfText(std::string_view text) {
  return md5Hex(text.data(), text.size());
}

}  // namespace kestrand
