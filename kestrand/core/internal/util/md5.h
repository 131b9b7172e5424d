// MD5 (RFC 1321) and its 32-digit lower-case hexadecimal text, shared by the
// pull signature and the resource files' checks. The digest comes from
// OpenSSL, so the text is the same as util::crypto::Md5's.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kestrand {

using Md5Digest = std::array<uint8_t, 16>;

// A running digest for input fed in pieces. Not copyable: it owns the
// library's context.
class MD5Context {
 public:
  MD5Context();
  ~MD5Context();
  MD5Context(const MD5Context&) = delete;
  MD5Context& operator=(const MD5Context&) = delete;

 private:
  friend void md5Init(MD5Context*);
  friend void md5Update(MD5Context*, const void*, size_t);
  friend void md5Final(Md5Digest*, MD5Context*);
  evp_md_ctx_st* ctx_;
};

void md5Init(MD5Context* context);
void md5Update(MD5Context* context, const void* data, size_t length);
// Writes the digest and starts the context afresh.
void md5Final(Md5Digest* digest, MD5Context* context);

void md5(const void* data, size_t length, Md5Digest* digest);
std::string md5HexOfDigest(const Md5Digest& digest);
std::string md5Hex(const void* data, size_t length);
std::string md5HexOfText(std::string_view text);

}  // namespace kestrand
