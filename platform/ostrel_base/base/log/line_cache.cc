#include "base/log/line_cache.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace base::log {
namespace {

constexpr char kMagic[8] = {'O', 'S', 'L', 'C', 'A', 'C', 'H', 'E'};
constexpr uint32_t kVersion = 3;
constexpr uint64_t kHeaderSize = 64;
constexpr uint64_t kRecordHead = 8;
constexpr uint32_t kSkipRest = 0xFFFFFFFFu;
constexpr uint64_t kMinCapacity = 4096;
constexpr uint64_t kMaxCapacity = uint64_t{256} << 20;

// Header offsets.
constexpr size_t kVersionAt = 8;
constexpr size_t kCapacityAt = 16;
constexpr size_t kHeadAt = 24;
constexpr size_t kTailAt = 32;

template <typename T>
T Load(const unsigned char* at) {
  T value;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

template <typename T>
void Put(unsigned char* at, T value) {
  std::memcpy(at, &value, sizeof(value));
}

uint32_t Crc(const unsigned char* data, size_t length) {
  return static_cast<uint32_t>(
      crc32(crc32(0L, Z_NULL, 0), data, static_cast<uInt>(length)));
}

bool ReadWhole(int fd, std::string* out, uint64_t length) {
  out->resize(length);
  uint64_t done = 0;
  while (done < length) {
    const ssize_t n =
        pread(fd, out->data() + done, length - done, static_cast<off_t>(done));
    if (n <= 0)
      return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// Gives every page of the first `size` bytes of `fd` its blocks (and the
// file that size). A page of a shared map that the file system cannot back
// raises SIGBUS when it is first written, which would end the process on a
// full disk: the ring is only mapped once all of it has room.
bool Reserve(int fd, uint64_t size) {
  int error = 0;
  do {
    error = posix_fallocate(fd, 0, static_cast<off_t>(size));
  } while (error == EINTR);
  return error == 0;
}

bool SizeFits(uint64_t size) {
  return size >= kHeaderSize + kMinCapacity &&
         size <= kHeaderSize + kMaxCapacity;
}

// Checks the header of a file of `size` bytes and gives its positions.
bool ReadHeader(const unsigned char* file,
                uint64_t size,
                uint64_t* head,
                uint64_t* tail) {
  const uint64_t capacity = Load<uint64_t>(file + kCapacityAt);
  *head = Load<uint64_t>(file + kHeadAt);
  *tail = Load<uint64_t>(file + kTailAt);
  return std::memcmp(file, kMagic, sizeof(kMagic)) == 0 &&
         Load<uint32_t>(file + kVersionAt) == kVersion &&
         capacity == size - kHeaderSize && capacity >= kMinCapacity &&
         *head <= *tail && *tail - *head <= capacity;
}

// Copies the whole records from `head` on and returns the position after the
// last one taken: where a damaged record starts, or `tail`.
uint64_t TakeRecords(const unsigned char* ring,
                     uint64_t capacity,
                     uint64_t head,
                     uint64_t tail,
                     std::vector<std::string>* records) {
  uint64_t pos = head;
  while (pos < tail) {
    const uint64_t at = pos % capacity;
    const uint64_t room = capacity - at;
    const uint32_t length =
        room < kRecordHead ? kSkipRest : Load<uint32_t>(ring + at);
    if (length == kSkipRest) {
      // A writer skips only to put a record after the skip: a tail inside
      // the skipped room is damage, and a record put at that tail would be
      // skipped by every reader.
      if (pos + room > tail)
        break;
      pos += room;
      continue;
    }
    if (kRecordHead + length > room || pos + kRecordHead + length > tail)
      break;  // torn or damaged: nothing after it can be trusted
    const unsigned char* data = ring + at + kRecordHead;
    if (Crc(data, length) != Load<uint32_t>(ring + at + 4))
      break;
    records->emplace_back(reinterpret_cast<const char*>(data), length);
    pos += kRecordHead + length;
  }
  return std::min(pos, tail);
}

}  // namespace

LineCache::~LineCache() {
  Close();
}

std::vector<std::string> LineCache::Recover(const std::string& path) {
  std::vector<std::string> records;
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0)
    return records;
  struct stat st {};
  std::string bytes;
  const bool read_ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                       SizeFits(static_cast<uint64_t>(st.st_size)) &&
                       ReadWhole(fd, &bytes, static_cast<uint64_t>(st.st_size));
  close(fd);
  if (!read_ok)
    return records;
  const auto* file = reinterpret_cast<const unsigned char*>(bytes.data());
  uint64_t head = 0;
  uint64_t tail = 0;
  if (ReadHeader(file, bytes.size(), &head, &tail))
    TakeRecords(file + kHeaderSize, bytes.size() - kHeaderSize, head, tail,
                &records);
  return records;
}

LineCache::LineCache(LineCache&& other) noexcept {
  *this = std::move(other);
}

LineCache& LineCache::operator=(LineCache&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    map_ = std::exchange(other.map_, nullptr);
    capacity_ = std::exchange(other.capacity_, 0);
    held_elsewhere_ = std::exchange(other.held_elsewhere_, false);
    head_ = std::exchange(other.head_, 0);
    tail_ = std::exchange(other.tail_, 0);
  }
  return *this;
}

bool LineCache::Open(const std::string& path, uint64_t capacity) {
  Close();
  return OpenFile(path) && StartEmpty(capacity);
}

bool LineCache::Adopt(const std::string& path,
                      uint64_t capacity,
                      std::vector<std::string>* records) {
  Close();
  records->clear();
  if (!OpenFile(path))
    return false;
  struct stat st {};
  const uint64_t size =
      fstat(fd_, &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
  if (SizeFits(size) && !Reserve(fd_, size)) {
    // A ring with holes the disk cannot fill: mapped, it would fault on the
    // first record written there. Its records stay for a start with room.
    close(fd_);
    fd_ = -1;
    return false;
  }
  void* map = MAP_FAILED;
  if (SizeFits(size))
    map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (map != MAP_FAILED) {
    auto* file = static_cast<unsigned char*>(map);
    uint64_t head = 0;
    uint64_t tail = 0;
    if (ReadHeader(file, size, &head, &tail)) {
      const uint64_t end = TakeRecords(file + kHeaderSize, size - kHeaderSize,
                                       head, tail, records);
      if (!records->empty() || size - kHeaderSize == capacity) {
        map_ = file;
        capacity_ = size - kHeaderSize;
        // Only skipped room before the first record: nothing to keep.
        head_ = records->empty() ? end : head;
        // What follows a damaged record is not trusted; new records go there.
        tail_ = end;
        StoreHeader();
        return true;
      }
    }
    munmap(map, size);
  }
  // Nothing in it can be read back, so starting anew loses nothing.
  records->clear();
  return StartEmpty(capacity);
}

bool LineCache::OpenFile(const std::string& path) {
  held_elsewhere_ = false;
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0)
    return false;
  struct stat st {};
  bool ok = fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
  // One writer per ring: a second process on the same folder that started
  // the ring anew or wrote beside the first would lose the first's lines.
  // The lock goes with the descriptor, so a dead holder never keeps it.
  if (ok && flock(fd_, LOCK_EX | LOCK_NB) != 0) {
    held_elsewhere_ = errno == EWOULDBLOCK;
    ok = false;
  }
  if (ok && fchmod(fd_, 0600) == 0)
    return true;
  close(fd_);
  fd_ = -1;
  return false;
}

bool LineCache::StartEmpty(uint64_t capacity) {
  capacity = std::clamp(capacity, kMinCapacity, kMaxCapacity);
  void* map = MAP_FAILED;
  if (ftruncate(fd_, 0) == 0) {
    if (Reserve(fd_, kHeaderSize + capacity)) {
      map = mmap(nullptr, kHeaderSize + capacity, PROT_READ | PROT_WRITE,
                 MAP_SHARED, fd_, 0);
    } else {
      // Gives back what part of the reservation was made.
      [[maybe_unused]] const int ignored = ftruncate(fd_, 0);
    }
  }
  if (map == MAP_FAILED) {
    close(fd_);
    fd_ = -1;
    return false;
  }
  map_ = static_cast<unsigned char*>(map);
  capacity_ = capacity;
  head_ = tail_ = 0;
  std::memcpy(map_, kMagic, sizeof(kMagic));
  Put<uint32_t>(map_ + kVersionAt, kVersion);
  Put<uint64_t>(map_ + kCapacityAt, capacity_);
  StoreHeader();
  return true;
}

void LineCache::Close() {
  if (map_)
    munmap(map_, kHeaderSize + capacity_);
  if (fd_ >= 0)
    close(fd_);
  map_ = nullptr;
  fd_ = -1;
  capacity_ = head_ = tail_ = 0;
}

bool LineCache::Append(const std::string& record) {
  if (!map_ || record.size() + kRecordHead > capacity_ ||
      record.size() >= kSkipRest) {
    return false;
  }
  const uint64_t size = kRecordHead + record.size();
  uint64_t pos = tail_;
  const uint64_t room = capacity_ - pos % capacity_;
  const uint64_t skip = room < size ? room : 0;
  if (pos + skip + size - head_ > capacity_)
    return false;
  unsigned char* ring = map_ + kHeaderSize;
  if (skip >= 4)
    Put<uint32_t>(ring + pos % capacity_, kSkipRest);
  pos += skip;
  unsigned char* at = ring + pos % capacity_;
  const auto* data = reinterpret_cast<const unsigned char*>(record.data());
  Put<uint32_t>(at, static_cast<uint32_t>(record.size()));
  Put<uint32_t>(at + 4, Crc(data, record.size()));
  std::memcpy(at + kRecordHead, data, record.size());
  tail_ = pos + size;
  // The record is in place before the tail that covers it.
  __atomic_store_n(reinterpret_cast<uint64_t*>(map_ + kTailAt), tail_,
                   __ATOMIC_RELEASE);
  return true;
}

void LineCache::ReleaseUpTo(uint64_t position) {
  if (!map_ || position <= head_ || position > tail_)
    return;
  head_ = position;
  StoreHeader();
}

void LineCache::StoreHeader() {
  Put<uint64_t>(map_ + kHeadAt, head_);
  __atomic_store_n(reinterpret_cast<uint64_t*>(map_ + kTailAt), tail_,
                   __ATOMIC_RELEASE);
}

}  // namespace base::log
