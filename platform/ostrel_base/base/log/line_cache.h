// A ring of records in a memory-mapped file: what the logger has accepted but
// not yet written to its hourly file. A process that dies keeps the pages in
// the kernel's cache, so the next start finds every record that was appended.
// Records are released only once their batch is in the hourly file, so a
// death between the two writes that batch again at the next start: a line is
// never lost, and at worst written twice.
//
// File layout (little-endian, as the machine writes it): a 64-byte header
// (magic, version, capacity, head, tail), then `capacity` bytes of ring.
// Head and tail are ever-growing positions; a record sits at position %
// capacity as [length u32][crc32 u32][bytes] and never wraps: the rest of the
// ring is skipped instead. Records are written before the tail moves past them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace base::log {

class LineCache {
 public:
  static constexpr uint64_t kDefaultCapacity = 8u << 20;

  LineCache() = default;
  LineCache(const LineCache&) = delete;
  LineCache& operator=(const LineCache&) = delete;
  LineCache(LineCache&& other) noexcept;
  LineCache& operator=(LineCache&& other) noexcept;
  ~LineCache();

  // Reads the records a previous run left in `path`, in order. A damaged
  // header gives none; a damaged record ends the list. Never changes the file.
  static std::vector<std::string> Recover(const std::string& path);

  // Starts an empty ring in `path` (made 0600, a symbolic link refused).
  // The ring is locked while open: false, with the file untouched, when
  // another holder (another process) has it.
  bool Open(const std::string& path, uint64_t capacity = kDefaultCapacity);
  // Opens `path` as Open does, but keeps the ring a previous run left there:
  // its records (what Recover would give) come back in `records` and stay in
  // the ring, ahead of everything appended now, until released. So a death
  // before they are safely elsewhere loses neither them nor the new ones. An
  // unreadable ring is started anew; an empty one of another capacity too.
  bool Adopt(const std::string& path,
             uint64_t capacity,
             std::vector<std::string>* records);
  void Close();
  bool is_open() const { return map_ != nullptr; }
  // The last Open or Adopt failed because another holder has the ring.
  bool held_elsewhere() const { return held_elsewhere_; }

  // Appends a record; false when it does not fit (the ring is full).
  bool Append(const std::string& record);
  // The position after the last record appended.
  uint64_t tail() const { return tail_; }
  // Everything before `position` is safely elsewhere now.
  void ReleaseUpTo(uint64_t position);

 private:
  bool OpenFile(const std::string& path);
  bool StartEmpty(uint64_t capacity);
  void StoreHeader();

  int fd_ = -1;
  bool held_elsewhere_ = false;
  unsigned char* map_ = nullptr;
  uint64_t capacity_ = 0;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
};

}  // namespace base::log
