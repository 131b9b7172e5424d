// The device-identity library. The identifier is derived from the machine's
// own stable id (never the id itself), the token is random per process, and a
// USKey is a keyed digest under a random key of this user, so none of them
// can be forged from outside without that key.
//
// The same source builds the test variants (LORVID_VARIANT_*), which change
// one behaviour each, and which append the name of every entry point called
// to the file named by LORVID_TRACE_FILE so that tests see what was called.
#include "lorvid/lorvid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "util/crypto/crypto.h"
#include "util/deviceinfo/device_info.h"

#define LORVID_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr char kVersion[] = "1.0.0";
constexpr size_t kIdentifierLength = 36;
constexpr size_t kKeyLength = 32;
constexpr char kAlphabet[] =
    "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

void Trace([[maybe_unused]] const char* name) {
#ifdef LORVID_TRACE
  const char* path = std::getenv("LORVID_TRACE_FILE");
  if (!path || !*path)
    return;
  int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  std::string line = std::string(name) + "\n";
  [[maybe_unused]] ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
#endif
}

char* CopyOut(const std::string& text, int32_t* length) {
  char* out = static_cast<char*>(std::malloc(text.size() + 1));
  if (!out)
    return nullptr;
  std::memcpy(out, text.data(), text.size());
  out[text.size()] = '\0';
  if (length)
    *length = static_cast<int32_t>(text.size());
  return out;
}

void FillRecord(LORVID* record) {
  std::memset(record->bytes, 0, sizeof(record->bytes));
#ifdef LORVID_VARIANT_BAD_RECORD
  std::memset(record->bytes, 'x', sizeof(record->bytes));
#else
  static const std::string identifier = [] {
    std::string material =
        util::crypto::HkdfSha256(util::deviceinfo::GetUniqueDeviceId(),
                                 "lorvid", "lorvid36", kIdentifierLength);
    std::string text;
    for (unsigned char byte : material)
      text += kAlphabet[byte % (sizeof(kAlphabet) - 1)];
    return text;
  }();
  std::memcpy(record->bytes, identifier.data(),
              std::min(identifier.size(), kIdentifierLength));
#endif
}

std::string DataFolder() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/')
    return data;
  if (const char* home = std::getenv("HOME"); home && *home == '/')
    return std::string(home) + "/.local/share";
  return std::string();
}

bool ReadKey(const std::string& path, std::string* key) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return false;
  char buffer[kKeyLength];
  ssize_t got = ::read(fd, buffer, sizeof(buffer));
  ::close(fd);
  if (got != static_cast<ssize_t>(kKeyLength))
    return false;
  key->assign(buffer, kKeyLength);
  return true;
}

// The user's USKey key, made on first use. A new key is written to a file of
// this process and linked into place, so that a reader never sees half a key
// and two processes making it at once agree on the one that was linked first.
std::string LoadOrMakeKey() {
  const std::string data = DataFolder();
  if (data.empty())
    return std::string();
  const std::string folder = data + "/lorvid";
  ::mkdir(data.c_str(), 0700);
  ::mkdir(folder.c_str(), 0700);
  const std::string path = folder + "/uskey.key";
  std::string key;
  if (ReadKey(path, &key))
    return key;
  unsigned char fresh[kKeyLength];
  if (RAND_bytes(fresh, sizeof(fresh)) != 1)
    return std::string();
  const std::string temp = path + ".tmp." + std::to_string(::getpid());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0)
    return std::string();
  bool written =
      ::write(fd, fresh, sizeof(fresh)) == static_cast<ssize_t>(sizeof(fresh));
  ::close(fd);
  if (written)
    ::link(temp.c_str(), path.c_str());
  ::unlink(temp.c_str());
  return ReadKey(path, &key) ? key : std::string();
}

const std::string& UserKey() {
  static std::mutex mutex;
  static std::string key;
  std::lock_guard lock(mutex);
  if (key.empty())
    key = LoadOrMakeKey();
  return key;
}

const std::string& ProcessToken() {
  static const std::string token = util::crypto::Random();
  return token;
}

#ifdef LORVID_VARIANT_B_FAILS_TWICE
std::atomic<int> g_record_calls{0};
#endif

}  // namespace

#ifndef LORVID_VARIANT_NO_INIT
LORVID_EXPORT int32_t a1(const char* /*app_key*/,
                         int64_t /*reserved_number*/,
                         const char* /*reserved_text*/,
                         const char* /*properties*/,
                         const char* /*reserved_text2*/,
                         uint8_t /*flag*/) {
  Trace("a1");
#ifdef LORVID_VARIANT_REFUSE
  return 1;
#else
  return 0;
#endif
}

LORVID_EXPORT int32_t a2(const char* /*app_key*/,
                         int64_t /*reserved_number*/,
                         const char* /*reserved_text*/,
                         const char* /*params_json*/,
                         const char* /*reserved_text2*/,
                         uint8_t /*enable_audit*/,
                         const char* /*extra*/) {
  Trace("a2");
#ifdef LORVID_VARIANT_REFUSE
  return 1;
#else
  return 0;
#endif
}
#endif  // LORVID_VARIANT_NO_INIT

LORVID_EXPORT int32_t b(const char* /*app_key*/, LORVID* record, int32_t size) {
  Trace("b");
  if (!record || size < LORVID_RECORD_SIZE)
    return 1;
#ifdef LORVID_VARIANT_B_FAILS_TWICE
  if (g_record_calls.fetch_add(1) < 2)
    return 2;
#endif
  FillRecord(record);
  return 0;
}

LORVID_EXPORT int32_t c(const char* /*app_key*/, LorvidResultFunc on_result) {
  Trace("c");
  if (!on_result)
    return 1;
  std::thread([on_result] {
    LORVID record;
    FillRecord(&record);
    on_result(&record);
  }).detach();
  return 0;
}

LORVID_EXPORT char* d(const char* /*app_key*/, int32_t* length) {
  Trace("d");
  return CopyOut(ProcessToken(), length);
}

LORVID_EXPORT const char* e(void) {
  Trace("e");
  return kVersion;
}

LORVID_EXPORT void m(const char* /*app_key*/, const char* /*app_version*/) {
  Trace("m");
  // Makes the key now, so that the first USKeys do not wait for the disk.
  UserKey();
}

LORVID_EXPORT char* n(const char* business_id,
                      const char* lorvid36,
                      const char* bus_text,
                      int32_t* length) {
  Trace("n");
  if (length)
    *length = 0;
  if (!business_id || !lorvid36 || !bus_text || !length)
    return nullptr;
#ifdef LORVID_VARIANT_N_SLOW
  std::this_thread::sleep_for(std::chrono::seconds(6));
#endif
#ifdef LORVID_VARIANT_N_EMPTY
  return CopyOut(std::string(), length);
#else
  const std::string& key = UserKey();
  if (key.empty())
    return nullptr;
  // Each field is ended by a NUL, so that no two triples give one message.
  std::string message;
  for (const char* part : {business_id, lorvid36, bus_text}) {
    message += part;
    message += '\0';
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
            reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), digest, &digest_length)) {
    return nullptr;
  }
  return CopyOut(util::crypto::EncodeHex(std::string_view(
                     reinterpret_cast<const char*>(digest), digest_length)),
                 length);
#endif
}

LORVID_EXPORT void z(void* pointer) {
  Trace("z");
  std::free(pointer);
}
