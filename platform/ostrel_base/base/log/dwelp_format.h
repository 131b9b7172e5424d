// The ".dwelp" log file format: a file is a sequence of self-delimiting
// blocks, each a batch of log text. Appending whole blocks keeps a file valid,
// so a process may append to the file an earlier run left behind.
//
// Block layout (integers little-endian):
//   0  magic "DWLB"
//   4  u8  version (1)
//   5  u8  flags: bit 0 zlib-compressed, bit 1 AES-256-GCM encrypted
//   6  u16 reserved, 0
//   8  u32 raw length: bytes of text the payload decodes to
//   12 u32 stored length: bytes of payload after the header
//   16 u32 CRC-32 of the stored payload
//   20 u32 CRC-32 of header bytes 0..19
//   24 payload. Compressed first, then encrypted. An encrypted payload is
//      12-byte random nonce, ciphertext, 16-byte tag; header bytes 0..15 are
//      authenticated with it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace base::log::dwelp {

inline constexpr size_t kHeaderSize = 24;
// Neither length of a block may exceed this; larger values mean damage.
inline constexpr uint32_t kMaxBlockLength = 64u << 20;

inline constexpr uint8_t kFlagCompressed = 1;
inline constexpr uint8_t kFlagEncrypted = 2;

using Key = std::array<uint8_t, 32>;

// The block key for a key setting: SHA-256 of its text.
Key DeriveKey(std::string_view setting_text);

// Encodes `text` as one block appended to `out`. A null `key` means no
// encryption. False (and `out` unchanged) when a library call failed or the
// text is longer than a block may be.
bool EncodeBlock(std::string_view text,
                 bool compress,
                 const Key* key,
                 std::string* out);

enum class ReadStatus {
  kOk,
  kOpenFailed,   // the file could not be opened or read
  kTruncated,    // the file ends inside a block: a torn write
  kBadHeader,    // not a block header where one must start
  kBadChecksum,  // the payload does not match its CRC
  kNeedKey,      // an encrypted block and no key
  kWrongKey,     // the payload is intact but does not decrypt with the key
  kBadPayload,   // an intact payload that does not decode (should not happen)
};

struct ReadResult {
  ReadStatus status = ReadStatus::kOk;
  uint64_t blocks = 0;       // whole blocks decoded
  uint64_t good_length = 0;  // bytes of the file up to the first damage
  std::string message;       // what went wrong and where; empty when kOk

  bool ok() const { return status == ReadStatus::kOk; }
};

// Decodes the blocks of a file in order, handing the text of each to
// `on_text`. Stops at the first damaged block; the text before it has been
// handed over. `key` may be null.
ReadResult ReadFile(const std::string& path,
                    const Key* key,
                    const std::function<void(std::string_view)>& on_text);

// The same for blocks in memory.
ReadResult DecodeBlocks(std::string_view data,
                        const Key* key,
                        const std::function<void(std::string_view)>& on_text);

// Sets `whole_length` to the length of the longest run of blocks at the start
// of the open file `fd` whose headers are sound and whose payloads lie within
// `file_length`. Reads headers only. False when the file could not be read.
// The writer cuts a file back to this before appending, so that a block torn
// by a crash does not hide the blocks written after it.
bool WholeBlocksLength(int fd, uint64_t file_length, uint64_t* whole_length);

}  // namespace base::log::dwelp
