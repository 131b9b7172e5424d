/*
 * Builds the encrypted frame of one event and reads the result code out of an answer. PackRequest
 * works outward through the layers: event struct, request package, gzip, padding, AES, socket
 * package, length frame. ParseResponse peels an answer in the opposite order with the same process
 * key, so it needs nothing from the request that was sent. The key is made once per process, and
 * its RSA wrapping is cached beside it under a mutex. Helpers report failure as false, an empty
 * string or -1, and the packing and parsing functions stop at the first one.
 */
#include "vinsora_sdk/transport/envelope.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/utsname.h>
#include <zlib.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <vector>

#include "vinsora_sdk/client/vinsora_client.h"

#ifndef VINSORA_HOST_VERSION
#define VINSORA_HOST_VERSION ""
#endif

namespace vinsora {

namespace {

constexpr char kSdkVersion[] = "1.1.2.3";
constexpr size_t kGzipStep = 16 * 1024;

// The function-local static draws the key on first use, once even when several threads arrive
// together. Frames and answers must share this one text, or ParseResponse could not decrypt what
// the server sends back.
const std::string& ProcessKeyText() {
  static const std::string key = NewSessionKeyText();
  return key;
}

// Both directions share this body. `key` and `iv` must each point at 16 readable bytes, since no
// length comes with them. Cipher padding is switched off: the input must already be whole blocks,
// and decrypted output still carries whatever padding the sender added. `out` is replaced only on
// success.
bool AesCbc(bool encrypt,
            std::string* out,
            std::string_view in,
            const void* key,
            const void* iv) {
  if (!out || in.size() % 16 != 0 || in.size() > INT32_MAX)
    return false;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(
      EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                        static_cast<const unsigned char*>(key),
                        static_cast<const unsigned char*>(iv),
                        encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  // EVP may want room for one block beyond the input, so 16 spare bytes are allotted and cut off
  // again by the resize below.
  std::string result(in.size() + 16, '\0');
  int written = 0;
  int final_written = 0;
  auto* dest = reinterpret_cast<unsigned char*>(result.data());
  if (EVP_CipherUpdate(ctx.get(), dest, &written,
                       reinterpret_cast<const unsigned char*>(in.data()),
                       static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), dest + written, &final_written) != 1)
    return false;
  result.resize(static_cast<size_t>(written + final_written));
  *out = std::move(result);
  return true;
}

std::string ReadPrettyName() {
  std::ifstream in("/etc/os-release");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("PRETTY_NAME=", 0) != 0)
      continue;
    // "PRETTY_NAME=" is 12 characters long. One matching pair of quotes is then dropped, so
    // PRETTY_NAME="Foo 1" yields Foo 1; escapes inside the quotes stay as written.
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    return value;
  }
  return "";
}

}  // namespace

std::string NewSessionKeyText() {
  unsigned char bytes[8];
  if (RAND_bytes(bytes, sizeof(bytes)) != 1)
    return "";
  // Two digits for each of 8 bytes plus the terminating zero. The %02X keeps leading zeros (byte
  // 10 becomes 0A), so the text has 16 characters for any bytes drawn.
  char text[kSessionKeyChars + 1];
  std::snprintf(text, sizeof(text), "%02X%02X%02X%02X%02X%02X%02X%02X",
                bytes[0], bytes[1], bytes[2], bytes[3], bytes[4], bytes[5],
                bytes[6], bytes[7]);
  return text;
}

std::string Base64Encode(const void* bytes, size_t length) {
  if (length == 0)
    return "";
  // EVP_EncodeBlock takes and returns int, and its output is a third longer than the input, so the
  // bound keeps both within range.
  if (!bytes || length > INT32_MAX / 2)
    return "";
  // Every started group of 3 bytes becomes 4 characters, and the extra byte takes the zero that
  // EVP_EncodeBlock writes at the end. For 128 bytes: (128 + 2) / 3 = 43 groups, 172 characters,
  // 173 allotted and 172 kept.
  std::string out(4 * ((length + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                static_cast<const unsigned char*>(bytes),
                                static_cast<int>(length));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string WrapSessionKey(std::string_view key_text,
                           std::string_view public_key_pem) {
  if (key_text.empty() || public_key_pem.empty() ||
      public_key_pem.size() > INT32_MAX)
    return "";
  // The BIO reads the caller's PEM text in place, without a copy; the text must stay alive until
  // the key has been parsed.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(public_key_pem.data(),
                      static_cast<int>(public_key_pem.size())),
      &BIO_free);
  if (!bio)
    return "";
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr),
      &EVP_PKEY_free);
  if (!key || EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    return "";
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return "";
  size_t size = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(key_text.data());
  // With a null output this call only states the room needed; the second call encrypts and sets
  // `size` to the length written.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &size, in, key_text.size()) != 1)
    return "";
  std::vector<unsigned char> encrypted(size);
  if (EVP_PKEY_encrypt(ctx.get(), encrypted.data(), &size, in,
                       key_text.size()) != 1)
    return "";
  return Base64Encode(encrypted.data(), size);
}

// Returns copies, so a caller can go on using its record while another thread replaces the cached
// wrapping. A record with a non-empty `wrapped` also has a key text of exactly 16 characters,
// which PackRequest relies on.
SessionKeyRecord SessionKeys() {
  static std::mutex mutex;
  static std::string wrapped_for;  // the public key the wrapping was made with
  static std::string wrapped;
  SessionKeyRecord record;
  record.key_text = ProcessKeyText();
  if (record.key_text.size() != kSessionKeyChars)
    return {};
  const std::string& public_key = VinsoraClient::config().server_public_key;
  std::lock_guard lock(mutex);
  // PKCS #1 v1.5 padding is random, so wrapping again would give a different text each time; the
  // cache spares the RSA work and keeps the header stable. A failed wrapping is stored as empty,
  // which makes the next call try again.
  if (wrapped.empty() || wrapped_for != public_key) {
    std::string made = WrapSessionKey(record.key_text, public_key);
    // A 1024-bit key gives 172 characters, the length the server reads.
    if (made.size() != kWrappedKeyChars)
      made.clear();
    wrapped = std::move(made);
    wrapped_for = public_key;
  }
  record.wrapped = wrapped;
  return record;
}

bool AesCbcEncrypt(std::string* out,
                   std::string_view in,
                   const void* key,
                   const void* iv) {
  return AesCbc(true, out, in, key, iv);
}

bool AesCbcDecrypt(std::string* out,
                   std::string_view in,
                   const void* key,
                   const void* iv) {
  return AesCbc(false, out, in, key, iv);
}

std::string GzipCompress(std::string_view in) {
  z_stream z{};
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return "";
  std::string out;
  // zlib declares next_in without const, but deflate only reads from it.
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  // Under Z_FINISH, deflate returns Z_OK while it still needs output room, so each round adds
  // another 16 KiB. A result of 40000 bytes takes three rounds: 16384, 16384 and 7232.
  while (status == Z_OK) {
    const size_t used = out.size();
    out.resize(used + kGzipStep);
    z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    z.avail_out = kGzipStep;
    status = deflate(&z, Z_FINISH);
    // Drops the part of the step that deflate left unused, so the next round appends right behind
    // the real bytes.
    out.resize(used + kGzipStep - z.avail_out);
  }
  deflateEnd(&z);
  if (status != Z_STREAM_END)
    return "";
  return out;
}

// Grows the output step by step because the inflated size is not known beforehand; `out` is
// written only after the stream has ended within the bound.
int GzipDecompress(std::string_view in, std::string* out, size_t max_out) {
  if (!out)
    return -1;
  z_stream z{};
  if (inflateInit2(&z, 31) != Z_OK)
    return -1;
  std::string result;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int status = Z_OK;
  while (status == Z_OK) {
    // Tested before each step, so the buffer can pass `max_out` by less than one step. With a
    // bound of 20000, a second step may reach 32768 bytes, and the size check after the loop
    // refuses the result.
    if (result.size() >= max_out) {
      status = Z_BUF_ERROR;
      break;
    }
    const size_t used = result.size();
    result.resize(used + kGzipStep);
    z.next_out = reinterpret_cast<Bytef*>(result.data() + used);
    z.avail_out = kGzipStep;
    status = inflate(&z, Z_NO_FLUSH);
    result.resize(used + kGzipStep - z.avail_out);
    // No progress with input left over: a cut-off stream.
    if (status == Z_BUF_ERROR)
      break;
  }
  inflateEnd(&z);
  if (status != Z_STREAM_END || result.size() > max_out)
    return -1;
  *out = std::move(result);
  return 0;
}

void PadPkcs7(std::string* bytes) {
  // A length that is already a multiple of 16 gains a full block: 32 bytes become 48, while 30
  // bytes gain two bytes of value 2.
  const size_t pad = 16 - bytes->size() % 16;
  bytes->append(pad, static_cast<char>(pad));
}

int64_t GetEventTime(const ParamMap& params) {
  const auto it = params.find("A34");
  if (it != params.end()) {
    const char* start = it->second.c_str();
    char* end = nullptr;
    // strtoll sets errno on overflow but does not clear it on success, so a leftover ERANGE would
    // make a good number look out of range.
    errno = 0;
    const long long value = std::strtoll(start, &end, 10);
    if (end != start && errno != ERANGE)
      return value;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string GetHostFileVersion() {
  return VINSORA_HOST_VERSION;
}

std::string GetOsVersionText() {
  // Computed once per process: the file read and uname run on the first call only.
  static const std::string text = [] {
    utsname names{};
    const std::string release = uname(&names) == 0 ? names.release : "";
    std::string made = ReadPrettyName() + "(" + release + ")";
    // The cut comes after the closing parenthesis is added, so an overlong text loses its end,
    // parenthesis included.
    if (made.size() > 259)
      made.resize(259);
    return made;
  }();
  return text;
}

bool FrameSocketPackage(std::string_view encoded, std::string* frame) {
  const size_t total = encoded.size() + 4;
  if (total > kMaxFrameBytes)
    return false;
  std::string made;
  made.reserve(total);
  // High byte first: 296 encoded bytes give a total of 300, or 0x012C, sent as 01 2C. The total
  // counts these two bytes and the CR LF.
  made.push_back(static_cast<char>(total >> 8));
  made.push_back(static_cast<char>(total & 0xFF));
  made.append(encoded);
  made.append("\r\n");
  *frame = std::move(made);
  return true;
}

bool PackRequest(const std::string& event_code,
                 const ParamMap& params,
                 const std::string& app_key,
                 std::string* frame) {
  if (event_code.empty() || !frame)
    return false;
  // One copy of the record serves the whole call, so the key that encrypts the body is the same
  // one that travels wrapped in the headers.
  const SessionKeyRecord keys = SessionKeys();
  if (keys.wrapped.empty())
    return false;

  EventRecord event;
  if (event.eventCode.Assign(event_code.data(),
                             static_cast<uint32_t>(event_code.size())) != 0)
    return false;
  for (const auto& [key, value] : params) {
    if (event.params.Add(key, value) != kTlvOk)
      return false;
  }
  // An "A34" parameter sets the event time and also stays among the parameters added above.
  event.eventTime = GetEventTime(params);
  TlvStream event_stream;
  if (event_stream.WriteStruct(event, 0) != kTlvOk)
    return false;

  RequestPackage package;
  package.platformCode = 3;
  // An app key passed by the caller wins; an empty one falls back to the configured key.
  const std::string& key =
      app_key.empty() ? VinsoraClient::config().app_key : app_key;
  const std::string version = GetHostFileVersion();
  const std::string os = GetOsVersionText();
  auto assign = [](TlvBuffer& to, std::string_view text) {
    return to.Assign(text.data(), static_cast<uint32_t>(text.size())) == 0;
  };
  if (!assign(package.appKey, key) || !assign(package.appVersion, version) ||
      !assign(package.sdkVersion, kSdkVersion) ||
      !assign(package.osName, "windows") || !assign(package.osVersion, os) ||
      !assign(package.platformName, "win"))
    return false;
  // The package carries the event as already encoded bytes, so the event stream must be complete
  // before the package is written.
  const std::string_view event_bytes = event_stream.bytes();
  if (package.events.Append(event_bytes.data(),
                            static_cast<uint32_t>(event_bytes.size())) != 0)
    return false;
  TlvStream package_stream;
  if (package.Write(package_stream) != kTlvOk)
    return false;

  // Compression has to come before encryption, because ciphertext hardly compresses, and padding
  // after it, because AesCbc refuses a partial block. Even empty input gives a gzip header and
  // trailer, so an empty body means failure.
  std::string body = GzipCompress(package_stream.bytes());
  if (body.empty())
    return false;
  PadPkcs7(&body);
  std::string encrypted;
  if (!AesCbcEncrypt(&encrypted, body, keys.key_text.data(),
                     keys.key_text.data()))
    return false;

  SocketRequestPackage socket_package;
  // The entry for the wrapped key is a view into `keys`, which lives until the function returns.
  // The array's order is the order in which the headers are added.
  const std::pair<const char*, std::string_view> headers[] = {
      {"sdk_platform", "2"},     {"encr_type", "rsapost"},
      {"version", "v2"},         {"cmd", "request_v2"},
      {"vqx_key", keys.wrapped}, {"kelto_version", "3.0"},
      {"TYPE_COMPRESS", "2"}};
  for (const auto& [name, value] : headers) {
    if (socket_package.headers.Add(name, value) != kTlvOk)
      return false;
  }
  if (!assign(socket_package.body, encrypted))
    return false;
  TlvStream socket_stream;
  if (socket_package.Write(socket_stream) != kTlvOk)
    return false;
  return FrameSocketPackage(socket_stream.bytes(), frame);
}

bool DecodeResponseBody(std::string_view body,
                        std::string_view key_text,
                        ResponsePackage* out) {
  // AES reads 16 bytes through the bare pointer, so a shorter key text would be read past its end.
  if (key_text.size() != kSessionKeyChars || !out)
    return false;
  std::string plain;
  if (!AesCbcDecrypt(&plain, body, key_text.data(), key_text.data()))
    return false;
  std::string inflated;
  // The padding is still attached to `plain`; it needs no stripping because inflating stops at the
  // end of the gzip stream.
  if (GzipDecompress(plain, &inflated) != 0)
    return false;
  ResponseEnvelope envelope;
  if (envelope.Decode(inflated.data(),
                      static_cast<uint32_t>(inflated.size())) != kTlvOk)
    return false;
  std::string_view detail;
  // The verdict is an encoded struct nested as bytes under "detail", so it takes a second stream
  // to read it.
  if (envelope.data.Find("detail", &detail) != kTlvOk)
    return false;
  TlvStream stream;
  if (stream.Load(detail) != kTlvOk)
    return false;
  return stream.ReadStruct(out, 0, true) == kTlvOk;
}

bool ParseResponseWithKey(std::string_view response,
                          std::string_view key_text,
                          int32_t* result) {
  // Four bytes are the length prefix and the CR LF alone. Anything longer is stripped by position:
  // a response of 104 bytes leaves the 100 starting at offset 2.
  if (!result || response.size() <= 4 || response.size() > UINT32_MAX)
    return false;
  TlvStream stream;
  if (stream.Load(response.substr(2, response.size() - 4)) != kTlvOk)
    return false;
  SocketResponsePackage package;
  if (package.Read(stream) != kTlvOk)
    return false;
  // Decoded into a local first, so `result` keeps its value when any layer fails.
  ResponsePackage verdict;
  if (!DecodeResponseBody(package.body.view(), key_text, &verdict))
    return false;
  *result = verdict.result;
  return true;
}

// Reads only answers encrypted under this process's key; the configured public key plays no part
// here.
bool ParseResponse(std::string_view response, int32_t* result) {
  return ParseResponseWithKey(response, ProcessKeyText(), result);
}

}  // namespace vinsora
