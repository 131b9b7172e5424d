// ".dwelp" log files: read back by the log reader, and cut back by the writer
// before it appends, after a crash or a damaged disk.
//
// Input: one byte of options (bit 0: compress, bit 1: encrypt, bit 2: read
// with the key, bit 3: mend the checksums of the blocks first, so that the
// payload decoding is reached too), then the bytes of a file. Contract: text
// written as a block reads back unchanged; a file read without error takes
// another block and then reads as its old text followed by the new; reading
// stops at damage and says where, within the file; the writer's cut keeps every
// block the reader accepted.

#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/log/dwelp_format.h"
#include "fuzz_check.h"
#include "fuzz_input.h"

namespace dwelp = base::log::dwelp;

namespace {

struct Decoded {
  dwelp::ReadResult result;
  std::string text;
};

Decoded Decode(std::string_view bytes, const dwelp::Key* key) {
  Decoded d;
  d.result =
      dwelp::DecodeBlocks(bytes, key, [&](std::string_view t) { d.text += t; });
  return d;
}

// The writer's cut-back length of a file holding `bytes`.
bool WholeLength(std::string_view bytes, uint64_t* length) {
  int fd = memfd_create("dwelp_fuzz", 0);
  if (fd < 0)
    return false;
  bool ok = static_cast<size_t>(write(fd, bytes.data(), bytes.size())) ==
                bytes.size() &&
            dwelp::WholeBlocksLength(fd, bytes.size(), length);
  close(fd);
  return ok;
}

uint32_t ReadU32(const std::string& s, size_t at) {
  return static_cast<uint32_t>(static_cast<uint8_t>(s[at])) |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}

void WriteU32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>(v >> (8 * i));
}

uint32_t Crc(const std::string& s, size_t at, size_t length) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(s.data() + at),
            static_cast<uInt>(length)));
}

// Sets both checksums of every whole block at the start of `file`.
void MendChecksums(std::string& file) {
  size_t at = 0;
  while (file.size() - at >= dwelp::kHeaderSize &&
         file.compare(at, 4, "DWLB") == 0) {
    const uint32_t stored = ReadU32(file, at + 12);
    if (stored > file.size() - at - dwelp::kHeaderSize)
      break;
    WriteU32(file, at + 16, Crc(file, at + dwelp::kHeaderSize, stored));
    WriteU32(file, at + 20, Crc(file, at, 20));
    at += dwelp::kHeaderSize + stored;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const dwelp::Key kKey = dwelp::DeriveKey("fuzz key setting");
  fuzz::Input input(data, size);
  const uint8_t options = input.Byte();
  const bool compress = options & 1;
  const dwelp::Key* write_key = (options & 2) ? &kKey : nullptr;
  const dwelp::Key* read_key = (options & 4) ? &kKey : nullptr;
  std::string mended;
  std::string_view bytes = input.Rest();
  if (options & 8) {
    mended.assign(bytes);
    MendChecksums(mended);
    bytes = mended;
  }

  // The input as a file.
  Decoded file = Decode(bytes, read_key);
  FUZZ_CHECK(file.result.good_length <= bytes.size(),
             "the reader claims bytes beyond the file");
  FUZZ_CHECK(file.result.ok() == file.result.message.empty(),
             "a read error without a message, or a message without one");
  if (file.result.ok())
    FUZZ_CHECK(file.result.good_length == bytes.size(),
               "a file read without error was not read to its end");
  uint64_t whole = 0;
  if (WholeLength(bytes, &whole)) {
    FUZZ_CHECK(whole <= bytes.size(), "the writer's cut is beyond the file");
    FUZZ_CHECK(whole >= file.result.good_length,
               "the writer's cut drops blocks that read well");
  }

  // The input as text, written as one block.
  std::string block;
  if (dwelp::EncodeBlock(bytes, compress, write_key, &block)) {
    Decoded one = Decode(block, write_key);
    FUZZ_CHECK(one.result.ok() && one.result.blocks == 1,
               "a block written by us does not read");
    FUZZ_CHECK(one.text == bytes, "a block does not read back its text");
    if (write_key) {
      Decoded keyless = Decode(block, nullptr);
      FUZZ_CHECK(!keyless.result.ok() && keyless.text.empty(),
                 "an encrypted block read without the key");
    }
    if (file.result.ok()) {
      std::string appended(bytes);
      appended += block;
      Decoded both = Decode(appended, write_key ? write_key : read_key);
      FUZZ_CHECK(both.result.ok(),
                 "a file read without error broke when a block was added");
      FUZZ_CHECK(both.text == file.text + std::string(bytes),
                 "an appended block changed what the file holds");
    }
  }
  return 0;
}
