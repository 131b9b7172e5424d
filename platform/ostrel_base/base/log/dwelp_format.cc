/*
 * Turns log text into blocks and blocks back into text, and measures how much of a file is whole
 * blocks. EncodeBlock compresses, then seals, then adds the two checksums; ReadBlocks undoes those
 * steps in reverse and is the one decode loop behind both ReadFile and DecodeBlocks, which differ
 * only in the Source they pass. WholeBlocksLength shares only the header check with it and does
 * not look at payloads. No state is kept between calls.
 */
#include "base/log/dwelp_format.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace base::log::dwelp {
namespace {

constexpr char kMagic[4] = {'D', 'W', 'L', 'B'};
constexpr uint8_t kVersion = 1;
// The flags and both lengths lie in these bytes, so they must be final before a payload is sealed.
// The checksums at 16 and 20 stay outside, since they are computed from the sealed payload.
constexpr size_t kAuthenticatedHeaderBytes = 16;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// 12 + 16 = 28. GCM does not pad, so 100 bytes of input are stored as 128.
constexpr size_t kCipherOverhead = kNonceSize + kTagSize;

// Written byte by byte, so neither host byte order nor alignment of `p` matters: 0x01020304
// becomes 04 03 02 01.
void Put32(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// Each byte is widened before the shift; otherwise it would promote to int, and a byte of 0x80 or
// more shifted by 24 would not fit.
uint32_t Get32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 |
         uint32_t{p[3]} << 24;
}

uint32_t Crc32(const void* data, size_t length) {
  return static_cast<uint32_t>(
      crc32(0L, static_cast<const Bytef*>(data), static_cast<uInt>(length)));
}

struct Header {
  uint8_t flags = 0;
  uint32_t raw_length = 0;
  uint32_t stored_length = 0;
  uint32_t payload_crc = 0;
};

// Needs kHeaderSize readable bytes at `p`. Fields are stored before the last checks, so `h` means
// something only when this returns true.
bool ParseHeader(const unsigned char* p, Header* h) {
  if (std::memcmp(p, kMagic, sizeof(kMagic)) != 0)
    return false;
  if (p[4] != kVersion)
    return false;
  // Comes before any length is used, so a damaged length is caught here and does not size a
  // buffer. The payload CRC at 16 is covered too.
  if (Get32(p + 20) != Crc32(p, 20))
    return false;
  h->flags = p[5];
  h->raw_length = Get32(p + 8);
  h->stored_length = Get32(p + 12);
  h->payload_crc = Get32(p + 16);
  if (h->flags & ~(kFlagCompressed | kFlagEncrypted))
    return false;
  if (h->raw_length > kMaxBlockLength || h->stored_length > kMaxBlockLength)
    return false;
  const bool encrypted = h->flags & kFlagEncrypted;
  // Decrypt subtracts the overhead from the stored size, which would wrap around if the payload
  // were shorter than 28 bytes.
  if (encrypted && h->stored_length < kCipherOverhead)
    return false;
  // Without compression the raw length fixes the stored one: raw 100 must be stored as 100, or as
  // 128 when encrypted. A compressed size cannot be foretold, so ReadBlocks checks it after
  // inflating.
  if (!(h->flags & kFlagCompressed)) {
    const uint64_t expected =
        uint64_t{h->raw_length} + (encrypted ? kCipherOverhead : 0);
    if (h->stored_length != expected)
      return false;
  }
  return true;
}

// Owns an OpenSSL context for one call, freeing it on every return path. Allocation may fail, so
// `ctx` is tested before use.
struct CipherCtx {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(ctx); }
};

// Produces nonce, ciphertext and tag in one string. `out` is assigned only on success.
bool Encrypt(const Key& key,
             const unsigned char* aad,
             std::string_view plain,
             std::string* out) {
  std::string sealed(kNonceSize + plain.size() + kTagSize, '\0');
  auto* base = reinterpret_cast<unsigned char*>(sealed.data());
  // A fresh nonce for each block: GCM loses its protection when a nonce repeats under the same
  // key.
  if (RAND_bytes(base, kNonceSize) != 1)
    return false;
  CipherCtx c;
  int len = 0;
  // The order is fixed by the library: cipher, nonce length, key and nonce, header bytes (a null
  // output marks them as authenticated only), text, final, and only then the tag.
  if (!c.ctx ||
      EVP_EncryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) !=
          1 ||
      EVP_EncryptInit_ex(c.ctx, nullptr, nullptr, key.data(), base) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &len, aad, kAuthenticatedHeaderBytes) !=
          1 ||
      EVP_EncryptUpdate(c.ctx, base + kNonceSize, &len,
                        reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, base + kNonceSize + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_GET_TAG, kTagSize,
                          base + kNonceSize + plain.size()) != 1) {
    return false;
  }
  *out = std::move(sealed);
  return true;
}

// `sealed` must hold at least kCipherOverhead bytes, which ParseHeader has ensured for encrypted
// blocks. `out` is assigned only after the tag has matched.
bool Decrypt(const Key& key,
             const unsigned char* aad,
             std::string_view sealed,
             std::string* out) {
  const auto* base = reinterpret_cast<const unsigned char*>(sealed.data());
  const size_t cipher_length = sealed.size() - kCipherOverhead;
  std::string plain(cipher_length, '\0');
  auto* dst = reinterpret_cast<unsigned char*>(plain.data());
  CipherCtx c;
  int len = 0;
  unsigned char tag[kTagSize];
  std::memcpy(tag, base + kNonceSize + cipher_length, kTagSize);
  // The expected tag has to be set before the final call, which does the comparison. By then the
  // update has already written text to `dst` that nothing has verified yet.
  if (!c.ctx ||
      EVP_DecryptInit_ex(c.ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) !=
          1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) !=
          1 ||
      EVP_DecryptInit_ex(c.ctx, nullptr, nullptr, key.data(), base) != 1 ||
      EVP_DecryptUpdate(c.ctx, nullptr, &len, aad, kAuthenticatedHeaderBytes) !=
          1 ||
      EVP_DecryptUpdate(c.ctx, dst, &len, base + kNonceSize,
                        static_cast<int>(cipher_length)) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1 ||
      EVP_DecryptFinal_ex(c.ctx, dst + len, &len) != 1) {
    OPENSSL_cleanse(plain.data(), plain.size());
    return false;
  }
  *out = std::move(plain);
  return true;
}

// Where blocks come from: a file or memory.
class Source {
 public:
  virtual ~Source() = default;
  // Reads up to `length` bytes; fewer only at the end or on an error.
  virtual size_t Read(char* dst, size_t length) = 0;
  virtual bool failed() const = 0;
};

// Only views the bytes, which must outlive it. `pos_` never passes the end, so the subtraction in
// Read cannot wrap, and at the end Read returns 0 as a file would.
class MemorySource : public Source {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  size_t Read(char* dst, size_t length) override {
    const size_t n = std::min(length, data_.size() - pos_);
    std::memcpy(dst, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  bool failed() const override { return false; }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Borrows the FILE; ReadFile closes it. A short fread alone does not tell end of file from an
// error, hence failed().
class FileSource : public Source {
 public:
  explicit FileSource(std::FILE* file) : file_(file) {}
  size_t Read(char* dst, size_t length) override {
    return std::fread(dst, 1, length, file_);
  }
  bool failed() const override { return std::ferror(file_) != 0; }

 private:
  std::FILE* file_;
};

// Takes the result by value, so the counts reached before the failure go back to the caller. The
// block number starts at one: after two whole blocks the text says "block 3".
ReadResult Fail(ReadResult result,
                ReadStatus status,
                uint64_t offset,
                const char* what) {
  result.status = status;
  char text[160];
  std::snprintf(text, sizeof(text), "block %llu at offset %llu: %s",
                static_cast<unsigned long long>(result.blocks + 1),
                static_cast<unsigned long long>(offset), what);
  result.message = text;
  return result;
}

// Between turns `good_length` is the offset where the next block must start. The strings live
// outside the loop so their storage can be reused.
ReadResult ReadBlocks(Source& source,
                      const Key* key,
                      const std::function<void(std::string_view)>& on_text) {
  ReadResult result;
  unsigned char header[kHeaderSize];
  std::string payload;
  std::string scratch;
  std::string text;
  for (;;) {
    const uint64_t offset = result.good_length;
    const size_t got =
        source.Read(reinterpret_cast<char*>(header), kHeaderSize);
    // Tested before the zero-length case, or a failed read that returned nothing would pass for a
    // normal end.
    if (source.failed())
      return Fail(result, ReadStatus::kOpenFailed, offset, "read error");
    // Ending exactly between blocks is success, so an empty source gives kOk with zero blocks.
    if (got == 0)
      return result;
    if (got < kHeaderSize)
      return Fail(result, ReadStatus::kTruncated, offset,
                  "file ends inside the block header (torn write)");
    Header h;
    if (!ParseHeader(header, &h))
      return Fail(result, ReadStatus::kBadHeader, offset,
                  "damaged block header");

    payload.resize(h.stored_length);
    if (source.Read(payload.data(), payload.size()) != payload.size()) {
      if (source.failed())
        return Fail(result, ReadStatus::kOpenFailed, offset, "read error");
      return Fail(result, ReadStatus::kTruncated, offset,
                  "file ends inside the block payload (torn write)");
    }
    // The checksum covers the stored bytes, so it is tested before decryption. Accidental damage
    // is then reported as kBadChecksum, leaving kWrongKey for an intact payload that fails to
    // decrypt.
    if (Crc32(payload.data(), payload.size()) != h.payload_crc)
      return Fail(result, ReadStatus::kBadChecksum, offset,
                  "payload checksum mismatch");

    // `data` is pointed anew at the output of each stage: `payload`, then `scratch`, then `text`.
    std::string_view data = payload;
    if (h.flags & kFlagEncrypted) {
      if (!key)
        return Fail(result, ReadStatus::kNeedKey, offset,
                    "block is encrypted and no key was given");
      if (!Decrypt(*key, header, data, &scratch))
        return Fail(result, ReadStatus::kWrongKey, offset,
                    "block does not decrypt with the given key");
      data = scratch;
    }
    if (h.flags & kFlagCompressed) {
      text.resize(h.raw_length);
      uLongf length = h.raw_length;
      const int rc = uncompress(reinterpret_cast<Bytef*>(text.data()), &length,
                                reinterpret_cast<const Bytef*>(data.data()),
                                static_cast<uLong>(data.size()));
      // A stream longer than the buffer makes uncompress fail; one that ends early is caught by
      // comparing the length.
      if (rc != Z_OK || length != h.raw_length)
        return Fail(result, ReadStatus::kBadPayload, offset,
                    "compressed payload does not inflate");
      data = text;
    } else if (data.size() != h.raw_length) {
      return Fail(result, ReadStatus::kBadPayload, offset,
                  "payload length does not match the header");
    }
    // The view points into a buffer the next block overwrites, so the callback must copy what it
    // wants to keep.
    on_text(data);
    // Wiped only after the callback returns, since `data` may still point here when the block was
    // not compressed.
    if (!scratch.empty()) {
      OPENSSL_cleanse(scratch.data(), scratch.size());
      scratch.clear();
    }
    ++result.blocks;
    // A first block with 128 stored bytes moves this from 0 to 0 + 24 + 128 = 152.
    result.good_length = offset + kHeaderSize + h.stored_length;
  }
}

}  // namespace

Key DeriveKey(std::string_view setting_text) {
  Key key{};
  unsigned int length = 0;
  EVP_Digest(setting_text.data(), setting_text.size(), key.data(), &length,
             EVP_sha256(), nullptr);
  return key;
}

bool EncodeBlock(std::string_view text,
                 bool compress,
                 const Key* key,
                 std::string* out) {
  if (text.size() > kMaxBlockLength)
    return false;
  uint8_t flags = 0;
  std::string payload;
  if (compress) {
    // `length` goes in as the worst-case capacity and comes back as the real size, to which the
    // payload is then trimmed.
    uLongf length = compressBound(static_cast<uLong>(text.size()));
    payload.resize(length);
    if (compress2(reinterpret_cast<Bytef*>(payload.data()), &length,
                  reinterpret_cast<const Bytef*>(text.data()),
                  static_cast<uLong>(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK)
      return false;
    payload.resize(length);
    flags |= kFlagCompressed;
  } else {
    payload.assign(text);
  }
  // The text limit alone is not enough: 67108864 uncompressed bytes pass it, but with a key they
  // would be stored as 67108892, which readers reject.
  const uint64_t stored = payload.size() + (key ? kCipherOverhead : 0);
  if (stored > kMaxBlockLength)
    return false;
  if (key)
    flags |= kFlagEncrypted;

  // Zeroing also sets the reserved bytes 6 and 7, which are authenticated and checksummed with the
  // rest.
  unsigned char header[kHeaderSize] = {};
  std::memcpy(header, kMagic, sizeof(kMagic));
  header[4] = kVersion;
  header[5] = flags;
  Put32(header + 8, static_cast<uint32_t>(text.size()));
  Put32(header + 12, static_cast<uint32_t>(stored));
  if (key) {
    std::string sealed;
    if (!Encrypt(*key, header, payload, &sealed))
      return false;
    // The compressed text is as telling as the plain text.
    OPENSSL_cleanse(payload.data(), payload.size());
    payload = std::move(sealed);
  }
  // The payload CRC must be written first, because the header CRC covers it. `out` is first
  // touched after this, so earlier failures leave it as it was.
  Put32(header + 16, Crc32(payload.data(), payload.size()));
  Put32(header + 20, Crc32(header, 20));
  out->append(reinterpret_cast<const char*>(header), kHeaderSize);
  out->append(payload);
  return true;
}

ReadResult ReadFile(const std::string& path,
                    const Key* key,
                    const std::function<void(std::string_view)>& on_text) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(
      std::fopen(path.c_str(), "rbe"), &std::fclose);
  // Filled in by hand, because Fail would name a block and no block was reached.
  if (!file) {
    ReadResult result;
    result.status = ReadStatus::kOpenFailed;
    result.message = "cannot open: " + std::string(std::strerror(errno));
    return result;
  }
  FileSource source(file.get());
  return ReadBlocks(source, key, on_text);
}

ReadResult DecodeBlocks(std::string_view data,
                        const Key* key,
                        const std::function<void(std::string_view)>& on_text) {
  MemorySource source(data);
  return ReadBlocks(source, key, on_text);
}

// `offset` never exceeds `file_length`, so the subtraction cannot wrap. With a length of 200, a
// block ending at 100 and a next one claiming to end at 214, the result is 100. pread leaves the
// descriptor's own position alone.
bool WholeBlocksLength(int fd, uint64_t file_length, uint64_t* whole_length) {
  uint64_t offset = 0;
  unsigned char header[kHeaderSize];
  while (file_length - offset >= kHeaderSize) {
    ssize_t got;
    do {
      got = pread(fd, header, kHeaderSize, static_cast<off_t>(offset));
    } while (got < 0 && errno == EINTR);
    // A read error must not look like damage, or a caller would cut off good blocks.
    // `whole_length` is left unset.
    if (got < 0)
      return false;
    Header h;
    if (got != static_cast<ssize_t>(kHeaderSize) || !ParseHeader(header, &h))
      break;
    const uint64_t end = offset + kHeaderSize + h.stored_length;
    if (end > file_length)
      break;
    offset = end;
  }
  *whole_length = offset;
  return true;
}

}  // namespace base::log::dwelp
